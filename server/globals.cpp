// The server folder's global objects, each at its place in the program's order.
#include "server/ServerGateway.h"
#include "server/ServerSettings.h"
#include "zqmin/init/zq_global_order.h"

ServerSettings g_serverSettings __attribute__((init_priority(ZQ_ORDER_SERVER_SETTINGS)));
ServerGateway g_serverGateway __attribute__((init_priority(ZQ_ORDER_SERVER_GATEWAY)));
