// The transfer folder's global objects, each at its place in the program's order.
#include "transfer/FriendList.h"
#include "transfer/HashThread.h"
#include "transfer/MessagePool.h"
#include "transfer/TransferGateway.h"
#include "transfer/TransferHandler.h"
#include "transfer/TransferOptions.h"
#include "transfer/UploadPool.h"
#include "transfer/import/ImportMaster.h"
#include "zqmin/init/zq_global_order.h"

// Defines global objects that are constructed in ascending order of their ZQ_ORDER_ values, across
// all source files, and destroyed in reverse; the order of the lines here counts only between
// equal values.
ImportMaster g_importMaster __attribute__((init_priority(ZQ_ORDER_IMPORT_MASTER)));
// An UploadSlot made with a null pool falls back to this object, even in its destructor, so it
// must outlive such slots.
UploadPool g_uploadPool __attribute__((init_priority(ZQ_ORDER_UPLOAD_POOL)));
TransferOptions g_transferOptions __attribute__((init_priority(ZQ_ORDER_TRANSFER_OPTIONS)));
TransferGateway g_transferGateway __attribute__((init_priority(ZQ_ORDER_TRANSFER_GATEWAY)));
TransferHandler g_transferHandler __attribute__((init_priority(ZQ_ORDER_TRANSFER_HANDLER)));
MessagePool g_messagePool __attribute__((init_priority(ZQ_ORDER_MESSAGE_POOL)));
HashThread g_hashThread __attribute__((init_priority(ZQ_ORDER_HASH_THREAD)));
FriendList g_friendList __attribute__((init_priority(ZQ_ORDER_FRIEND_LIST)));
