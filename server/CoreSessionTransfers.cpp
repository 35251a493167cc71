/*
 * Passes requests on to the global download, upload and client pools and the friend list, keeping
 * no state of its own. A download found by its hash is released again before the method returns.
 */
#include "server/CoreSessionTransfers.h"

#include "download/peer/ClientPool.h"
#include "download/DLPool.h"
#include "download/Download.h"
#include "download/peer/Peer.h"
#include "net/TCPPacket.h"
#include "transfer/FriendList.h"
#include "transfer/UploadPool.h"

void CoreSessionTransfers::callbackFailed(uint32_t serverIp, uint32_t clientId) {
    g_dlPool.callbackFailed(serverIp, clientId);
    g_uploadPool.callbackFailed(serverIp, clientId);
}

void CoreSessionTransfers::datagramCallbackFailed(uint32_t serverIp, uint32_t clientId) {
    g_dlPool.callbackFailed(serverIp, clientId);
    // The friend list is told by client id alone, without the server.
    g_friendList.callbackFailed(clientId);
    g_uploadPool.callbackFailed(serverIp, clientId);
}

int CoreSessionTransfers::connectToUser(UserMeta* user, bool lingers, TCPConnection** connection) {
    Peer* peer = nullptr;
    ConnectResult result = g_clientPool.connectToUser(user, &peer, lingers);
    // Written on failure too, so the caller gets null unless the pool set a peer.
    if (connection) *connection = peer;
    return static_cast<int>(result);
}

// The connection is the peer connectToUser handed back.
void CoreSessionTransfers::sendChangeId(TCPConnection* connection) {
    // The cast is unchecked, so the connection must really be a Peer; null is skipped.
    if (Peer* peer = static_cast<Peer*>(connection)) peer->sendChangeId();
}

void CoreSessionTransfers::broadcast(TCPPacket* packet) { g_clientPool.broadcast(packet); }

bool CoreSessionTransfers::addSources(const UniqueID& fileHash, const std::vector<UserMeta*>& users) {
    Download* download = g_dlPool.findDownload(fileHash);
    // False means that no download has this hash; an empty user list still gives true.
    if (!download) return false;
    for (UserMeta* user : users) download->addSource(user, nullptr);
    download->release();
    return true;
}

bool CoreSessionTransfers::isDownloading(const UniqueID& fileHash) {
    Download* download = g_dlPool.findDownload(fileHash);
    if (!download) return false;
    // Only its existence matters here, but the found download must still be released.
    download->release();
    return true;
}
