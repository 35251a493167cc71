// The download folder's global objects, each at its place in the program's order.
#include "download/peer/ClientPool.h"
#include "download/DLPool.h"
#include "download/sources/PartnerManager.h"
#include "download/sources/SourceList.h"
#include "download/partial/TempName.h"
#include "zqmin/init/zq_global_order.h"

SourceList g_sourceList __attribute__((init_priority(ZQ_ORDER_SOURCE_LIST)));
PartnerManager g_partnerManager __attribute__((init_priority(ZQ_ORDER_PARTNER_MANAGER)));
TempName g_tempName __attribute__((init_priority(ZQ_ORDER_TEMP_NAME)));
DLPool g_dlPool __attribute__((init_priority(ZQ_ORDER_DL_POOL)));
ClientPool g_clientPool __attribute__((init_priority(ZQ_ORDER_CLIENT_POOL)));
