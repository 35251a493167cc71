#include "download/sources/FileSource.h"

#include "download/peer/ClientPool.h"
#include "download/sources/FileSourceState.h"
#include "download/sources/PartnerManager.h"
#include "download/peer/Peer.h"
#include "download/sources/SourceStates.h"

FileSource::FileSource() : context(&ownContext) {}

FileSource::FileSource(UserMeta* given, Download* owner, Peer* peer, SourceContext* sourceContext)
    : connection(peer), download(owner), ownContext(owner, nullptr),
      context(sourceContext ? sourceContext : &ownContext) {
    user.assignKept(given);
    partMap = BoolArray(context->crumbCount());
    // Built without its entry: nothing to release yet.
    state = new FSS_Unasked(this);
    if (!connection) connection = g_clientPool.findPeer(&user);
    if (connection) {
        user.assignKept(connection->getUser());
        context->sendRequestFileName(connection);
    }
    if (partMap.getCount() == 1) {
        // A file of one crumb: whoever has it has all of it.
        BoolArray whole(1);
        whole.setAll(true);
        gotPartMap(connection, &whole);
    }
}

FileSource::~FileSource() {
    // A stand-in has no state and nothing to give back.
    if (!state) return;
    if (PartnerManager* partners = context->partners()) partners->removePartner(this);
    FileSourceState* last = state;
    delete last;
    state = nullptr;
    context->changeWeight(&partMap, -1);
    releaseAllRequests();
}

void FileSource::setState(FileSourceState* next) {
    FileSourceState* old = state;
    // The next state is current while the old one's destructor runs, so that
    // whatever it calls sees a whole state.
    state = next;
    delete old;
    next->enter();
}

void FileSource::markFresh() {
    mapAge = 0;
    mapFresh = true;
}

void FileSource::assumeFullPartMap() {
    markFresh();
    BoolArray whole(context->crumbCount());
    whole.setAll(true);
    context->changeCrumbs(&partMap, &whole, state ? state->availabilityWeight() : 1);
    partMap = whole;
}

void FileSource::releaseAllRequests() {
    for (int i = 0; i < 3; i++) {
        if (ends[i] != 0) context->refreshRange(starts[i], ends[i]);
        dropRequest(i);
    }
}

void FileSource::dropRequest(int index) {
    if (ends[index] != 0) rememberReleased(starts[index], ends[index]);
    starts[index] = ends[index] = 0;
}

void FileSource::rememberReleased(uint32_t start, uint32_t end) {
    releasedStarts[releasedNext] = start;
    releasedEnds[releasedNext] = end;
    releasedNext = (releasedNext + 1) % RELEASED_KEPT;
}

void FileSource::compactRequests() {
    // One pass from the back would leave a hole when the first of three goes.
    int used = 0;
    for (int j = 0; j < 3; j++) {
        if (ends[j] == 0) continue;
        starts[used] = starts[j];
        ends[used] = ends[j];
        used++;
    }
    for (int j = used; j < 3; j++) starts[j] = ends[j] = 0;
}

bool FileSource::acceptBlock(Peer* peer, uint32_t start, uint32_t end) {
    if (!peer || peer != connection || start >= end) return false;
    auto accepted = [&](uint32_t from, uint32_t to) {
        if (to == 0 || start < from || to < end) return false;
        // The block that ends a range: the peer has sent that range whole.
        if (end == to) {
            lastSentStart = from;
            lastSentEnd = to;
        }
        return true;
    };
    for (int i = 0; i < 3; i++)
        if (accepted(starts[i], ends[i])) return true;
    for (int i = 0; i < RELEASED_KEPT; i++)
        if (accepted(releasedStarts[i], releasedEnds[i])) return true;
    return false;
}

void FileSource::rangeReset(uint32_t start, uint32_t end) {
    if (start >= end) return;
    bool dropped = false;
    for (int i = 0; i < 3; i++) {
        if (ends[i] == 0 || ends[i] <= start || end <= starts[i]) continue;
        // The whole request goes back: the reset bytes may have been picked
        // again (by this source, while it took in an earlier reset) since the
        // crumb table got them back, and the table keeps each byte once.
        context->refreshRange(starts[i], ends[i]);
        dropRequest(i);
        dropped = true;
    }
    if (!dropped || !state) return;
    compactRequests();
    // The peer has sent (or is sending) the old ranges and will not send them
    // again: the free slots are asked for now, not after the next block.
    uint32_t before[3];
    for (int i = 0; i < 3; i++) before[i] = ends[i];
    state->requestChunks();
    bool asked = false;
    for (int i = 0; i < 3; i++) asked = asked || ends[i] != before[i];
    // Nothing new to ask for: the peer still learns which ranges are left, so
    // that it stops sending the dropped ones.
    int status = state->getStatus();
    if (!asked && connection && ends[0] != 0 && (status == SS_TRANSFERRING || status == SS_PARTNER))
        context->sendRequestParts(connection, starts, ends);
}

void FileSource::setRequest(int index, uint32_t start, uint32_t end) {
    if (index < 0 || index > 2) return;
    // A range that leaves the slots (received whole, or moved) may still come
    // again from an honest peer that had queued it once more.
    if (ends[index] != 0 && !holdsRequest(starts[index], ends[index], index))
        rememberReleased(starts[index], ends[index]);
    starts[index] = start;
    ends[index] = end;
}

bool FileSource::holdsRequest(uint32_t start, uint32_t end, int except) {
    for (int i = 0; i < 3; i++)
        if (i != except && starts[i] == start && ends[i] == end) return true;
    return false;
}

void FileSource::getRequests(uint32_t outStarts[3], uint32_t outEnds[3]) {
    for (int i = 0; i < 3; i++) {
        outStarts[i] = starts[i];
        outEnds[i] = ends[i];
    }
}

void FileSource::releaseRequest(int index) {
    if (index < 0 || index > 2) return;
    if (ends[index] != 0) context->refreshRange(starts[index], ends[index]);
    dropRequest(index);
    // Used requests stay at the front, in their order.
    compactRequests();
}

double FileSource::speed() { return state->speed(); }

int FileSource::waitingMs() { return state ? state->waitingMs() : 0; }

int FileSource::getStatus() { return state->getStatus(); }

void FileSource::pause() { state->pause(); }

void FileSource::cancel() { state->cancel(); }

void FileSource::downloadDone() { state->downloadDone(); }

void FileSource::diskFull() { state->diskFull(); }

void FileSource::shutdown() { state->shutdown(); }

void FileSource::resetRetries() { state->resetRetries(); }

void FileSource::peerGone(Peer* peer) {
    if (!peer || peer != connection) return;
    state->peerLost();
    connection = nullptr;
    forgetReleased();
}

void FileSource::forgetReleased() {
    for (int i = 0; i < RELEASED_KEPT; i++) releasedStarts[i] = releasedEnds[i] = 0;
    releasedNext = 0;
    lastSentStart = lastSentEnd = 0;
}

bool FileSource::gotPartMap(Peer* peer, BoolArray* map) {
    if (peer != connection || !map) return false;
    // Only a map of the file's crumbs describes it; another one is taken and dropped.
    if (map->getCount() != partMap.getCount()) return true;
    markFresh();
    context->changeCrumbs(&partMap, map, state->availabilityWeight());
    partMap = *map;
    state->partMapChanged();
    context->mapChanged();
    return true;
}

bool FileSource::partAvailable(Peer* peer, uint32_t crumb) {
    if (!peer || peer != connection) return false;
    if (crumb >= partMap.getCount()) return true;
    int weight = state->availabilityWeight();
    context->changeWeight(&partMap, -weight);
    partMap.set(crumb, true);
    context->changeWeight(&partMap, weight);
    state->partMapChanged();
    return true;
}

void FileSource::newPeer(Peer* peer) {
    if (!peer) return;
    if (connection) {
        if (peer == connection) state->newPeer(peer);
        return;
    }
    if (!user.isSameUser(peer->getUser())) return;
    adoptConnection(peer);
    state->newPeer(peer);
}

void FileSource::adoptConnection(Peer* peer) {
    if (!peer) return;
    connection = peer;
    // Ranges asked of an earlier connection are not this one's to send.
    forgetReleased();
    retryCount = 0;
    mapFresh = false;
    mapAge = 0;
    user.assignKept(peer->getUser());
    if (!remoteFileName.c_str()[0]) context->sendRequestFileName(peer);
}

bool FileSource::queued(Peer* peer) { return state->queued(peer); }

void FileSource::placeInQueue(Peer* peer, int rank) { state->placeInQueue(peer, rank); }

bool FileSource::noFile(Peer* peer) { return state->noFile(peer); }

bool FileSource::tryConnect() { return state->tryConnect(); }

bool FileSource::useOwnConnection() { return state->useOwnConnection(); }

bool FileSource::requestHashSet() {
    if (!connection) return false;
    context->sendHashSetRequest(connection);
    return true;
}

void FileSource::dataReceived(Peer* peer) { state->dataReceived(peer); }

bool FileSource::uploadAccepted(Peer* peer) {
    if (!peer || peer != connection) return false;
    return state->uploadAccepted();
}

void FileSource::gotFileName(const char* name, Peer* peer) {
    if (!peer || !name || !user.isSameUser(peer->getUser())) return;
    remoteFileName = name;
}

bool FileSource::callbackFailed(uint32_t serverIp, uint32_t clientId) {
    return state->callbackFailed(serverIp, clientId);
}

bool FileSource::connectFailed(uint32_t ip, uint16_t port) { return state->connectFailed(ip, port); }

void FileSource::requestChunks() { state->requestChunks(); }

double FileSource::partnerScore() { return state->partnerScore(); }

void FileSource::askPartner() { state->askPartner(); }

void FileSource::partnerRejected() { state->partnerRejected(); }

bool FileSource::partnerAccepted(Peer* peer) { return state->partnerAccepted(peer); }

bool FileSource::partnerDeclined(Peer* peer) { return state->partnerDeclined(peer); }

bool FileSource::partnerRequested(Peer* peer) { return state->partnerRequested(peer); }

bool FileSource::tick(int elapsed) {
    if (partnerBackoff > 0) {
        partnerBackoff += elapsed;
        if (partnerBackoff > PARTNER_BACKOFF_MS) partnerBackoff = 0;
    }
    mapAge += elapsed;
    if (mapAge > MAP_FRESH_MS) {
        mapAge = 0;
        mapFresh = false;
    }
    return state->tick(elapsed);
}
