// The core folder's global objects, each at its place in the program's order.
#include "core/CoreOptions.h"
#include "core/MessageQ.h"
#include "core/NetworkGateway.h"
#include "zqmin/init/zq_global_order.h"

MessageQ g_messageQ __attribute__((init_priority(ZQ_ORDER_MESSAGE_Q)));
CoreOptions g_coreOptions __attribute__((init_priority(ZQ_ORDER_CORE_OPTIONS)));
// Set by the start-up to the server side's gateway; null until then.
NetworkGateway* g_networkGateway = nullptr;
