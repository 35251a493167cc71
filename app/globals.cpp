// The app folder's global object, at its place in the program's order. The
// other folders define their own (see zqmin/init/zq_global_order.h).
#include "app/ClcHandler.h"
#include "zqmin/init/zq_global_order.h"

ClcHandler g_clcHandler __attribute__((init_priority(ZQ_ORDER_CLC_HANDLER)));
