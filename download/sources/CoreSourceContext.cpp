/*
 * Carries out what a download's sources ask for by passing it on to the program's shared objects
 * or to the one download given at construction. Slot requests and remembered users go to
 * g_sourceList, connections to g_clientPool and transfer counts to g_dlPool, while ranges and
 * crumb maps go to the download's progress table or partial file. The object itself keeps just two
 * pointers, the queue and the download.
 */
#include "download/sources/CoreSourceContext.h"

#include "common/bits/BoolArray.h"
#include "common/records/UserMeta.h"
#include "core/CoreOptions.h"
#include "net/CoreThread.h"
#include "core/MessageQ.h"
#include "download/DLPool.h"
#include "download/Download.h"
#include "download/partial/PartialFile.h"
#include "download/sources/PartnerManager.h"
#include "download/peer/ClientPool.h"
#include "download/peer/Peer.h"
#include "download/sources/SourceList.h"

namespace {

constexpr uint32_t CRUMB_SIZE = 486400;

}  // namespace

void CoreSourceContext::askForSlot(Peer* peer) {
    if (download) g_sourceList.askForSlot(peer, download->getFileHash());
}

void CoreSourceContext::removeUser(UserMeta* user) { g_sourceList.removeUser(user); }

void CoreSourceContext::removeConnection(Peer* peer) { g_sourceList.removeConnection(peer); }

void CoreSourceContext::removeAddress(uint32_t ip, uint16_t port) { g_sourceList.removeAddress(ip, port); }

void CoreSourceContext::removeIdServer(uint32_t serverIp, uint32_t clientId) {
    g_sourceList.removeIdServer(serverIp, clientId);
}

bool CoreSourceContext::findRecent(UserMeta* user, UserMeta& record, int& rank) {
    SourceRecord* recent = g_sourceList.findRecent(user);
    // On false, record and rank keep what the caller had in them.
    if (!recent) return false;
    record.assign(&recent->user);
    rank = static_cast<int>(recent->queueRank);
    return true;
}

bool CoreSourceContext::roomToConnect() {
    // With a maximum of 50, 51 connections still leave room and 52 do not.
    return roomFor(g_coreThread.getConnectionCount(), g_coreOptions.getMaxConnections());
}

void CoreSourceContext::noteConnectStart() { g_dlPool.noteConnectStart(); }

ConnectResult CoreSourceContext::connectToUser(UserMeta* user, Peer** out) {
    // A connection a source opens closes once no state holds it.
    return g_clientPool.connectToUser(user, out, false);
}

void CoreSourceContext::transferStarted() { g_dlPool.transferStarted(); }

void CoreSourceContext::transferEnded() { g_dlPool.transferEnded(); }

void CoreSourceContext::offerSlot(Peer* peer) {
    if (!peer) return;
    // The offer names the connection by its serial number: by the time it is
    // handled the connection may be gone and its address another's.
    void* token = ClientPool::messageToken(peer);
    // Without a token no handler could find the connection again, so no offer is posted and the
    // peer is released here instead.
    if (token)
        (queue ? queue : &g_messageQ)->post(MSG_SLOT_OFFER, token);
    else
        peer->release("offerSlot");
}

PartnerManager* CoreSourceContext::partners() { return &g_partnerManager; }

// The download is passed on without a test, as in sendRequestParts(), because the peer's method
// checks it for null.
bool CoreSourceContext::sendSetRequestedFile(Peer* peer) { return peer && peer->sendSetRequestedFile(download); }

void CoreSourceContext::sendRequestParts(Peer* peer, const uint32_t starts[3], const uint32_t ends[3]) {
    if (peer) peer->sendRequestParts(download, starts, ends);
}

void CoreSourceContext::sendAskPartner(Peer* peer) {
    // The hash is read from the download here, so this call and the two after it must test the
    // download themselves.
    if (peer && download) peer->sendAskPartner(download->getFileHash());
}

void CoreSourceContext::sendRequestFileName(Peer* peer) {
    if (peer && download) peer->sendRequestFileName(download->getFileHash());
}

void CoreSourceContext::sendHashSetRequest(Peer* peer) {
    // The peer also notes the question, which is what lets the answer be accepted later.
    if (peer && download) peer->sendHashSetRequest(download->getFileHash());
}

void CoreSourceContext::changeWeight(BoolArray* map, int delta) {
    if (download) download->getProgress().changeWeight(map, delta);
}

void CoreSourceContext::changeCrumbs(BoolArray* oldMap, BoolArray* newMap, int delta) {
    if (download) download->getProgress().changeCrumbs(oldMap, newMap, delta);
}

void CoreSourceContext::refreshRange(uint32_t start, uint32_t end) {
    if (!download) return;
    // Given back crumb by crumb, each piece within one crumb.
    while (start < end) {
        // The end of the crumb that holds start. For 500000 to 1000000 the first piece ends at
        // 972800; that start then belongs to the next crumb, and the second piece ends at 1000000.
        uint32_t crumbEnd = (start / CRUMB_SIZE + 1) * CRUMB_SIZE;
        uint32_t pieceEnd = crumbEnd < end ? crumbEnd : end;
        download->getProgress().refreshCrumb(start, pieceEnd);
        start = pieceEnd;
    }
}

uint32_t CoreSourceContext::crumbCount() { return download ? download->getCrumbCount() : 0; }

void CoreSourceContext::mapChanged() {
    if (download) download->updateLastSeenComplete();
}

bool CoreSourceContext::isWanted(BoolArray* map) {
    // A download without a partial file wants nothing, so the answer is false.
    PartialFile* partial = download ? download->getPartialFile() : nullptr;
    return partial && partial->lacksAnyOf(map);
}

bool CoreSourceContext::pickRange(BoolArray* map, int, uint32_t limit, uint32_t& start, uint32_t& end) {
    // The slot number plays no part in the choice. Note the order: limit comes before start and
    // end in this method, but last in the progress table's.
    return download && download->getProgress().pickRange(map, start, end, limit);
}

bool CoreSourceContext::gapOverlaps(uint32_t start, uint32_t end) {
    PartialFile* partial = download ? download->getPartialFile() : nullptr;
    return partial && partial->overlaps(start, end);
}

std::vector<FileSourceInterface*> CoreSourceContext::sources() {
    std::vector<FileSourceInterface*> list;
    if (!download) return list;
    // Collects the pointers into a separate vector, so sources added to the download later don't
    // appear in it. The sources themselves are not duplicated.
    for (LLNode* cursor = nullptr; void* element = LL::nextElement(download->getSources(), cursor);)
        list.push_back(static_cast<FileSourceInterface*>(element));
    return list;
}

bool CoreSourceContext::holdsRequest(UserMeta* user) { return g_sourceList.holds(user); }
