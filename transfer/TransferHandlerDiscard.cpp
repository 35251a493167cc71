// What the transfer messages own when the program stops before they are handled.
#include "common/records/FileMeta.h"
#include "common/records/UserMeta.h"
#include "download/Download.h"
#include "download/peer/Peer.h"
#include "transfer/TransferHandler.h"
#include "transfer/TransferMessages.h"
#include "zqmin/proxy/zq_proxy_settings.h"
#include "zqmin/string/zq_str.h"

// Each case casts back to the type that was posted, because deleting through a void pointer would
// run no destructor. A message that owns its data needs a case here; types left to the default
// free nothing.
void TransferHandler::discard(Message* message) {
    void* data = message->data;
    switch (message->type) {
    case MSG_DOWNLOAD_START:
    case MSG_SHARED_ADD:
    case MSG_SHARED_RETIRE:
        delete static_cast<FileMeta*>(data);
        break;
    case MSG_MESSAGE_SESSION:
        delete static_cast<UserMeta*>(data);
        break;
    case MSG_OPEN_DOOR:
        delete static_cast<zq_proxy_settings*>(data);
        break;
    case MSG_TEMP_CHANGED:
        delete static_cast<zq_str*>(data);
        break;
    case MSG_SOURCE_ADD:
        if (SourceAddMessage* source = static_cast<SourceAddMessage*>(data)) {
            // The record holds the user as a raw pointer, so deleting the record alone would leak
            // it; the user goes first because its pointer is read from the record.
            delete source->user;
            delete source;
        }
        break;
    case MSG_SOURCE_URL:
        delete static_cast<SourceUrlMessage*>(data);
        break;
    case MSG_CONNECT_FAILED:
        delete static_cast<PeerAddress*>(data);
        break;
    case MSG_ANNOUNCE_CRUMB:
        delete static_cast<CrumbAnnouncement*>(data);
        break;
    // A download is reference counted, so it is released rather than deleted: other holders may
    // remain.
    case MSG_DOWNLOAD_PAUSE:
    case MSG_DOWNLOAD_RESUME:
    case MSG_DOWNLOAD_CANCEL:
        // The poster's reference on the download.
        if (data) static_cast<Download*>(data)->release();
        break;
    default:
        // The ended download, peers and the rest are owned elsewhere.
        break;
    }
}
