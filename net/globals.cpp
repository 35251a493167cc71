// The net folder's global objects, each at its place in the program's order.
#include "net/CoreThread.h"
#include "net/ProtocolHolder.h"
#include "zqmin/init/zq_global_order.h"

ProtocolHolder g_protocolHolder __attribute__((init_priority(ZQ_ORDER_PROTOCOL_HOLDER)));
CoreThread g_coreThread __attribute__((init_priority(ZQ_ORDER_CORE_THREAD)));
CoreHandler g_coreHandler __attribute__((init_priority(ZQ_ORDER_CORE_HANDLER)));
