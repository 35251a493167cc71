// The ui folder's global objects, each at its place in the program's order.
#include "ui/console/ConClientApp.h"
#include "ui/remote/AdminSettings.h"
#include "zqmin/init/zq_global_order.h"

ConClientApp g_conClientApp __attribute__((init_priority(ZQ_ORDER_CON_CLIENT_APP)));
AdminSettings g_adminSettings __attribute__((init_priority(ZQ_ORDER_ADMIN_SETTINGS)));
