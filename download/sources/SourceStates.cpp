#include "download/sources/SourceStates.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/bits/BoolArray.h"
#include "common/records/UserMeta.h"
#include "download/sources/FileSource.h"
#include "download/peer/Peer.h"
#include "download/sources/SourceContext.h"

// ---- FSS_Unasked

bool FSS_Unasked::tryConnect() {
    FileSource* s = source;
    SourceContext* context = s->getContext();
    // Reported as tried even when the limit stops it: one start per pass.
    if (!context->roomToConnect()) return true;
    if (backToRecentQueue()) return true;

    context->noteConnectStart();
    Peer* out = nullptr;
    switch (context->connectToUser(s->getUser(), &out)) {
    case CONNECT_REFUSED:
        s->setState(new FSS_BadSource(s));
        break;
    case CONNECT_BOTH_LOW:
        s->setState(new FSS_Gone(s));
        break;
    case CONNECT_STARTED:
        s->setState(new FSS_WaitForConnection(s));
        break;
    case CONNECT_ALREADY:
        s->newPeer(out);
        break;
    case CONNECT_NO_ROOM:
        break;
    }
    return true;
}

bool FSS_Unasked::useOwnConnection() {
    FileSource* s = source;
    Peer* peer = s->getConnection();
    if (!peer) return false;
    if (backToRecentQueue()) return true;
    s->newPeer(peer);
    return true;
}

bool FSS_Unasked::backToRecentQueue() {
    FileSource* s = source;
    UserMeta recent;
    int rank = 0;
    if (!s->getContext()->findRecent(s->getUser(), recent, rank)) return false;
    // Without a place in the user's queue (rank 0) there is nothing to wait
    // for without a connection: the source reaches the user instead, and
    // waits on the queue only while connected.
    if (rank == 0 && !s->getConnection()) return false;
    s->setUser(&recent);
    s->setQueueRank(static_cast<uint32_t>(rank));
    s->setState(new FSS_OnQueue(s));
    return true;
}

void FSS_Unasked::placeInQueue(Peer* peer, int rank) {
    FileSource* s = source;
    if (!peer || !peer->isUser(s->getUser())) return;
    s->setQueueRank(static_cast<uint32_t>(rank));
    s->setState(new FSS_OnQueue(s));
}

// ---- FSS_WaitForConnection

bool FSS_WaitForConnection::tick(int elapsed) {
    waited += elapsed;
    if (waited > LIMIT) source->setState(new FSS_Gone(source));
    return true;
}

bool FSS_WaitForConnection::callbackFailed(uint32_t serverIp, uint32_t clientId) {
    FileSource* s = source;
    UserMeta* user = s->getUser();
    if (serverIp != user->serverIp || clientId != user->clientId) return false;
    s->getContext()->removeIdServer(serverIp, clientId);
    s->setState(new FSS_BadSource(s));
    return true;
}

// ---- FSS_WaitForChunksBQ

void FSS_WaitForChunksBQ::partMapChanged() {
    FileSource* s = source;
    SourceContext* context = s->getContext();
    if (context->isWanted(s->getPartMap())) {
        context->askForSlot(s->getConnection());
        s->setState(new FSS_OnQueue(s));
    } else {
        s->setState(new FSS_NoNeededParts(s));
    }
}

bool FSS_WaitForChunksBQ::noFile(Peer* peer) {
    if (!peer || peer != source->getConnection()) return false;
    source->setState(new FSS_BadSource(source));
    return true;
}

bool FSS_WaitForChunksBQ::tick(int elapsed) {
    if (elapsed > 0) waited += elapsed;
    if (waited > LIMIT) source->setState(new FSS_Gone(source));
    return true;
}

// ---- FSS_OnQueue

FSS_OnQueue::FSS_OnQueue(FileSource* source) : FileSourceState(source, SS_ON_QUEUE) {
    remembered = source->getConnection();
    if (remembered) remembered->addRef("FSS_OnQueue");
}

FSS_OnQueue::~FSS_OnQueue() {
    if (remembered && remembered == source->getConnection()) remembered->release("~FSS_OnQueue");
}

void FSS_OnQueue::placeInQueue(Peer* peer, int rank) {
    if (!peer) return;
    Peer* own = source->getConnection();
    if (!own) {
        if (peer->isUser(source->getUser())) source->setQueueRank(static_cast<uint32_t>(rank));
        return;
    }
    if (peer != own) return;
    source->setQueueRank(static_cast<uint32_t>(rank));
    if (remembered == own) ranked = true;
}

void FSS_OnQueue::letGo() {
    if (remembered && remembered == source->getConnection()) remembered->release("FSS_OnQueue::placeInQueue");
    remembered = nullptr;
    ranked = false;
}

void FSS_OnQueue::pause() {
    FileSource* s = source;
    s->getContext()->removeUser(s->getUser());
    s->setState(new FSS_Unasked(s));
}

bool FSS_OnQueue::tick(int elapsed) {
    if (elapsed > 0) waited += static_cast<uint32_t>(elapsed);
    if (ranked && elapsed > 0) {
        heldSinceRank += static_cast<uint32_t>(elapsed);
        // The release may close the connection: nothing of it is used after.
        if (heldSinceRank >= HOLD_AFTER_RANK_MS) letGo();
    }
    // Rank 0 is no place in the user's queue: the user serves us already (a
    // slot held for another of our downloads: one per user) or never queued
    // us, so no grant will come from that queue. The source asks for its
    // ranges on the connection: the user serves them on the slot we hold (or
    // a free one), or refuses them and queues us with a real place.
    if (source->getQueueRank() == 0) {
        // Not connected, there is not even that to wait on: the source
        // reaches the user again.
        if (!source->getConnection()) {
            source->setState(new FSS_Unasked(source));
            return true;
        }
        if (elapsed > 0) unranked += static_cast<uint32_t>(elapsed);
        if (unranked > UNRANKED_WAIT_MS) {
            uploadAccepted();
            return true;
        }
    } else {
        unranked = 0;
    }
    uint32_t limit = source->getUser()->verified == 1 ? VERIFIED_LIMIT : LIMIT;
    // A source may wait here on a request sent for another download of the
    // same user. Once that request is forgotten (its source took the slot and
    // ended, paused, or lost the user), nobody waits in the user's queue for
    // this file: the source asks afresh in its next turn instead of waiting out
    // its time for a slot that will never come.
    if (waited > limit || !source->getContext()->holdsRequest(source->getUser()))
        source->setState(new FSS_Unasked(source));
    return true;
}

// ---- FSS_WaitForChunks

void FSS_WaitForChunks::cancel() {
    FileSource* s = source;
    // Taken before the state lets go of the connection, so that it stays open
    // until the offer is handled.
    Peer* peer = takeOfferRef(s, "FSS_WaitForChunks::cancel");
    FileSourceState::cancel();
    offerSlot(s, peer);
}

void FSS_WaitForChunks::partMapChanged() {
    FileSource* s = source;
    SourceContext* context = s->getContext();
    if (context->isWanted(s->getPartMap())) {
        context->askForSlot(s->getConnection());
        s->setState(new FSS_Transfering(s));
    } else {
        // The granted slot is of no use to this download: the others may take it.
        Peer* peer = takeOfferRef(s, "FSS_WaitForChunks::partMapChanged");
        s->setState(new FSS_NoNeededParts(s));
        offerSlot(s, peer);
    }
}

bool FSS_WaitForChunks::queued(Peer* peer) {
    if (!peer || peer != source->getConnection()) return false;
    source->setState(new FSS_OnQueue(source));
    return true;
}

bool FSS_WaitForChunks::noFile(Peer* peer) {
    if (!peer || peer != source->getConnection()) return false;
    FileSource* s = source;
    peer->addRef("FSS_WaitForChunks::noFile");
    s->setState(new FSS_BadSource(s));
    offerSlot(s, peer);
    return true;
}

bool FSS_WaitForChunks::tick(int elapsed) {
    if (elapsed > 0) waited += elapsed;
    if (waited <= LIMIT) return true;
    FileSource* s = source;
    s->getContext()->removeConnection(s->getConnection());
    Peer* peer = takeOfferRef(s, "FSS_WaitForChunks::tick");
    s->setState(new FSS_Gone(s));
    offerSlot(s, peer);
    return true;
}

// ---- FSS_Transfering

FSS_Transfering::FSS_Transfering(FileSource* source, int idle)
    : PeerInterestedFSS(source, SS_TRANSFERRING), idle(idle) {
    source->getContext()->transferStarted();
}

FSS_Transfering::~FSS_Transfering() { source->getContext()->transferEnded(); }

double FSS_Transfering::speed() {
    Peer* peer = source->getConnection();
    return peer ? peer->getReceiveAverage() : 0.0;
}

bool FSS_Transfering::holdsRequests() {
    uint32_t starts[3], ends[3];
    source->getRequests(starts, ends);
    return ends[0] != 0 || ends[1] != 0 || ends[2] != 0;
}

int FSS_Transfering::waitingMs() { return holdsRequests() ? waiting : 0; }

void FSS_Transfering::requestChunks() {
    FileSource* s = source;
    SourceContext* context = s->getContext();
    BoolArray* map = s->getPartMap();
    uint32_t limit = s->getUser()->verified == 1 ? 0 : UNVERIFIED_LIMIT;

    uint32_t starts[3], ends[3];
    s->getRequests(starts, ends);
    bool allFree = ends[0] == 0 && ends[1] == 0 && ends[2] == 0;
    // The wait for blocks starts with the first request outstanding.
    if (allFree) waiting = 0;
    bool filled = false;
    for (int i = 0; i < 3; i++) {
        if (ends[i] != 0) continue;
        uint32_t start = 0, end = 0;
        if (pick(i, limit, start, end)) {
            s->setRequest(i, start, end);
            filled = true;
        } else if (takeOver(i, limit)) {
            filled = true;
        }
    }
    if (filled) {
        starved = false;
        quiet = 0;
        Peer* peer = s->getConnection();
        s->getRequests(starts, ends);
        if (peer) context->sendRequestParts(peer, starts, ends);
        return;
    }
    if (!allFree) return;
    // A map that holds data still missing, all of it asked of other sources
    // meanwhile: the source keeps its slot and asks again at its next tick,
    // when ranges may have come back or a stalled source may give them up.
    starved = s->isMapFresh() && context->isWanted(map);
    if (!starved) noNeededParts();
}

bool FSS_Transfering::pick(int slot, uint32_t limit, uint32_t& start, uint32_t& end) {
    FileSource* s = source;
    SourceContext* context = s->getContext();
    if (!context->pickRange(s->getPartMap(), slot, limit, start, end) || end <= start) return false;
    if (s->repeatsLastSent(start, end) && end - start > 1) {
        uint32_t middle = start + (end - start) / 2;
        context->refreshRange(middle, end);
        end = middle;
    }
    return true;
}

bool FSS_Transfering::dropCompleteRequests() {
    FileSource* s = source;
    uint32_t starts[3], ends[3];
    s->getRequests(starts, ends);
    int held = 0, kept = 0;
    for (int i = 0; i < 3; i++) {
        if (ends[i] == 0) continue;
        held++;
        if (!s->getContext()->gapOverlaps(starts[i], ends[i])) continue;
        starts[kept] = starts[i];
        ends[kept] = ends[i];
        kept++;
    }
    if (kept == held) return false;
    // The ranges that leave are remembered as released: their blocks may still come.
    for (int i = 0; i < 3; i++) s->setRequest(i, i < kept ? starts[i] : 0, i < kept ? ends[i] : 0);
    return true;
}

void FSS_Transfering::reask() {
    FileSource* s = source;
    quiet = 0;
    dropCompleteRequests();
    for (int i = 2; i >= 0; i--) {
        uint32_t starts[3], ends[3];
        s->getRequests(starts, ends);
        if (s->repeatsLastSent(starts[i], ends[i])) s->releaseRequest(i);
    }
    uint32_t starts[3], ends[3];
    s->getRequests(starts, ends);
    Peer* peer = s->getConnection();
    if (ends[0] != 0 && peer) s->getContext()->sendRequestParts(peer, starts, ends);
    // Free slots are filled and asked for (this may end the state: nothing
    // follows it).
    if (ends[2] == 0) requestChunks();
}

bool FSS_Transfering::takeOver(int slot, uint32_t limit) {
    FileSource* s = source;
    SourceContext* context = s->getContext();
    BoolArray* map = s->getPartMap();
    std::vector<FileSourceInterface*> others = context->sources();
    std::stable_sort(others.begin(), others.end(),
                     [](FileSourceInterface* a, FileSourceInterface* b) { return a->speed() < b->speed(); });
    double mine = speed();
    for (FileSourceInterface* other : others) {
        int otherStatus = other->getStatus();
        if (otherStatus != SS_TRANSFERRING && otherStatus != SS_PARTNER) continue;
        // Requests that bring nothing (a peer that stopped serving them) would
        // hold their ranges until the source's idle limit: anyone may take them.
        bool stalled = other != source && other->waitingMs() >= STALLED_REQUEST_MS;
        if (!stalled && mine <= TAKE_OVER_FACTOR * other->speed()) continue;
        uint32_t starts[3], ends[3];
        other->getRequests(starts, ends);
        for (int k = 2; k >= 0; k--) {
            if (ends[k] == 0 || ends[k] <= starts[k] || !map) continue;
            uint32_t first = starts[k] / CRUMB_SIZE;
            uint32_t last = (ends[k] - 1) / CRUMB_SIZE;
            if (last >= map->getCount() || !map->get(first) || !map->get(last)) continue;
            other->releaseRequest(k);
            uint32_t start = 0, end = 0;
            bool picked = pick(slot, limit, start, end);
            if (picked) s->setRequest(slot, start, end);
            other->requestChunks();
            return picked;
        }
    }
    return false;
}

void FSS_Transfering::dataReceived(Peer* peer) {
    if (!peer || peer != source->getConnection()) return;
    idle = 0;
    waiting = 0;
    quiet = 0;
    // Every request whose bytes are all here is done, wherever it stands: a
    // range filled by a block asked for before (or by another source) brings
    // nothing more, and must not hold its slot while the peer waits.
    if (dropCompleteRequests()) requestChunks();
}

bool FSS_Transfering::uploadAccepted() {
    // The requests go out again on a new slot: their wait starts afresh.
    waiting = 0;
    quiet = 0;
    uint32_t starts[3], ends[3];
    source->getRequests(starts, ends);
    Peer* peer = source->getConnection();
    if (ends[0] != 0 && peer)
        source->getContext()->sendRequestParts(peer, starts, ends);
    else
        requestChunks();
    return true;
}

void FSS_Transfering::noNeededParts() {
    FileSource* s = source;
    Peer* peer = s->getConnection();
    if (s->isMapFresh()) {
        peer = takeOfferRef(s, "FSS_Transfering::noNeededParts");
        s->setState(new FSS_NoNeededParts(s));
        offerSlot(s, peer);
    } else if (peer && s->getContext()->sendSetRequestedFile(peer)) {
        s->setState(new FSS_WaitForChunks(s));
    } else {
        s->assumeFullPartMap();
        requestChunks();
    }
}

bool FSS_Transfering::queued(Peer* peer) {
    if (!peer || peer != source->getConnection()) return false;
    source->setState(new FSS_OnQueue(source));
    return true;
}

bool FSS_Transfering::noFile(Peer* peer) {
    if (!peer || peer != source->getConnection()) return false;
    FileSource* s = source;
    peer->addRef("FSS_Transfering::noFile");
    s->setState(new FSS_BadSource(s));
    offerSlot(s, peer);
    return true;
}

void FSS_Transfering::peerLost() {
    FileSource* s = source;
    s->getContext()->removeConnection(s->getConnection());
    s->setState(new FSS_Gone(s));
}

void FSS_Transfering::cancel() {
    FileSource* s = source;
    Peer* peer = takeOfferRef(s, "FSS_Transfering::cancel");
    FileSourceState::cancel();
    offerSlot(s, peer);
}

void FSS_Transfering::pause() {
    FileSource* s = source;
    s->getContext()->removeConnection(s->getConnection());
    Peer* peer = takeOfferRef(s, "FSS_Transfering::pause");
    s->setState(new FSS_Unasked(s));
    offerSlot(s, peer);
}

bool FSS_Transfering::tick(int elapsed) {
    idle += elapsed;
    countWait(elapsed);
    if (idle > IDLE_LIMIT) {
        source->setState(new FSS_Unasked(source));
        return true;
    }
    // Nothing asked (every missing range was asked of others): asked again.
    // (requestChunks may end this state: nothing follows it.)
    if (starved && !holdsRequests()) {
        requestChunks();
        return true;
    }
    if (elapsed > 0 && holdsRequests()) quiet += elapsed;
    if (quiet >= REASK_MS) reask();
    return true;
}

// ---- FSS_Gone

uint32_t FSS_Gone::waitFor(int retries) {
    // Kept well inside the counter's range for any count a source may carry.
    double wait = std::pow(2.4, std::clamp(retries, 0, 20)) * 600000.0;
    if (wait > 2147483647.0) wait = 2147483647.0;
    return static_cast<uint32_t>(wait);
}

FSS_Gone::FSS_Gone(FileSource* source) : FileSourceState(source, SS_GONE), wait(waitFor(source->getRetryCount())) {}

bool FSS_Gone::tick(int elapsed) {
    if (elapsed > 0) waited += static_cast<uint32_t>(elapsed);
    if (waited <= wait) return true;
    FileSource* s = source;
    int retries = s->getRetryCount() + 1;
    s->setRetryCount(retries);
    if (retries > MAX_RETRIES)
        s->setState(new FSS_BadSource(s));
    else
        s->setState(new FSS_Unasked(s));
    return true;
}

void FSS_Gone::resetRetries() {
    source->setRetryCount(0);
    source->setState(new FSS_Unasked(source));
}

void FSS_Gone::newPeer(Peer* peer) {
    (void)peer;
    resetRetries();
}

// ---- FSS_NoNeededParts

bool FSS_NoNeededParts::tick(int elapsed) {
    (void)elapsed;
    if (!source->isMapFresh()) source->setState(new FSS_Unasked(source));
    return true;
}

void FSS_NoNeededParts::partMapChanged() {
    if (source->getContext()->isWanted(source->getPartMap())) source->setState(new FSS_Unasked(source));
}
