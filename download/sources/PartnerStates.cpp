/*
 * Carries a download source through asking its user to partner, the trial and the partnership, and
 * back to ordinary states when one of these ends. The next state is built before setState replaces
 * the current one, so a constructor that takes a place runs while the old state still exists. The
 * `registered` flag then tells the old destructor what to do: left set, it frees the place and
 * writes the short back-off; cleared, it leaves alone a place that was handed on or already taken
 * back by the manager.
 */
#include "download/sources/PartnerStates.h"

#include "common/records/UserMeta.h"
#include "download/sources/FileSource.h"
#include "download/sources/PartnerManager.h"
#include "download/peer/Peer.h"
#include "download/sources/SourceContext.h"

namespace {

// The back-off after an asking or partnership ends without a rejection.
constexpr int BACKOFF = 1;
// The back-off after the partner manager rejected the source.
constexpr int REJECTED_BACKOFF = 600000;

PartnerManager* partnersOf(FileSource* source) { return source->getContext()->partners(); }

// Called from the destructors, so a handler that wants another back-off has to write it after
// setState, or this value replaces it.
void leavePlace(FileSource* source) {
    source->setPartnerBackoff(BACKOFF);
    if (PartnerManager* partners = partnersOf(source)) partners->removePartner(source);
}

void takePlace(FileSource* source) {
    if (PartnerManager* partners = partnersOf(source)) partners->addPartner(source);
}

void askOn(FileSource* source, Peer* peer) {
    if (peer) source->getContext()->sendAskPartner(peer);
}

// A null peer never matches, even while the source has no connection and both pointers are null.
bool isOwn(FileSource* source, Peer* peer) { return peer && peer == source->getConnection(); }

}  // namespace

// ---- FSS_AskingPartner

FSS_AskingPartner::FSS_AskingPartner(FileSource* source) : PeerInterestedFSS(source, SS_ASKING_PARTNER) {
    takePlace(source);
    registered = true;
    askOn(source, source->getConnection());
}

FSS_AskingPartner::~FSS_AskingPartner() {
    if (registered) leavePlace(source);
}

void FSS_AskingPartner::newPeer(Peer* peer) {
    if (!peer) return;
    refPeer(peer);
    FileSource* s = source;
    if (peer->getPr() == 1) {
        if (!s->getRemoteFileName()) s->getContext()->sendRequestFileName(peer);
        askOn(s, peer);
        // Time spent without a connection must not count against the shorter answer limit: 100000
        // ms of connecting would already exceed its 60000.
        waited = 0;
        return;
    }
    // It can't partner: the ordinary course applies to the new connection.
    if (PartnerManager* partners = partnersOf(s)) partners->removePartner(s);
    s->setState(new FSS_WaitForConnection(s));
    // Goes through the source rather than this object, so that the state just installed handles
    // the peer.
    s->newPeer(peer);
}

bool FSS_AskingPartner::partnerAccepted(Peer* peer) {
    if (!isOwn(source, peer)) return false;
    // The trial state claims the place for the same source in its constructor; with the flag still
    // set, this destructor would remove it again and overwrite the back-off of 0 set there.
    registered = false;
    source->setState(new FSS_TestPartner(source));
    return true;
}

bool FSS_AskingPartner::partnerDeclined(Peer* peer) {
    if (!isOwn(source, peer)) return false;
    // The qualified call skips this class's own newPeer, which could ask the same peer again.
    FileSourceState::newPeer(peer);
    return true;
}

void FSS_AskingPartner::partnerRejected() {
    FileSource* s = source;
    registered = false;
    s->setState(new FSS_Unasked(s));
    s->setPartnerBackoff(REJECTED_BACKOFF);
}

// The place is kept, but the new state asks once more over the current connection and counts its
// answer limit from 0.
bool FSS_AskingPartner::uploadAccepted() {
    registered = false;
    source->setState(new FSS_TransferingAskingPartner(source, 0));
    return true;
}

// One counter serves both limits, and the connection decides which applies. With a connection,
// 60000 ms still waits and 60001 gives up the asking; without one, the source is gone after more
// than 240000.
bool FSS_AskingPartner::tick(int elapsed) {
    waited += elapsed;
    FileSource* s = source;
    if (s->getConnection()) {
        if (waited > ANSWER_LIMIT) s->setState(new FSS_Unasked(s));
    } else if (waited > CONNECT_LIMIT) {
        s->setState(new FSS_Gone(s));
    }
    return true;
}

void FSS_AskingPartner::pause() {
    FileSource* s = source;
    s->setState(new FSS_Unasked(s));
    s->setPartnerBackoff(0);
}

void FSS_AskingPartner::peerLost() {
    FileSource* s = source;
    s->setState(new FSS_Gone(s));
    s->setPartnerBackoff(0);
}

bool FSS_AskingPartner::callbackFailed(uint32_t serverIp, uint32_t clientId) {
    FileSource* s = source;
    UserMeta* user = s->getUser();
    // A failure that names another server or client id, or arrives once a connection exists, is
    // not about this source's pending callback and is left unhandled.
    if (s->getConnection() || serverIp != user->serverIp || clientId != user->clientId) return false;
    s->getContext()->removeIdServer(serverIp, clientId);
    s->setState(new FSS_BadSource(s));
    return true;
}

// ---- FSS_TransferingAskingPartner

FSS_TransferingAskingPartner::FSS_TransferingAskingPartner(FileSource* source, int idle)
    : FSS_Transfering(source, idle) {
    registered = true;
    takePlace(source);
    askOn(source, source->getConnection());
}

FSS_TransferingAskingPartner::~FSS_TransferingAskingPartner() {
    if (registered) leavePlace(source);
}

bool FSS_TransferingAskingPartner::tick(int elapsed) {
    waited += elapsed;
    if (waited <= ANSWER_LIMIT) return FSS_Transfering::tick(elapsed);
    // `registered` stays set here, so the place is freed when the asking times out, while the idle
    // time and request wait continue in the plain transfer.
    FSS_Transfering* next = new FSS_Transfering(source, getIdle());
    next->carryWait(waitingMs());
    source->setState(next);
    return true;
}

bool FSS_TransferingAskingPartner::partnerAccepted(Peer* peer) {
    if (!isOwn(source, peer)) return false;
    registered = false;
    FSS_TestPartner* next = new FSS_TestPartner(source);
    next->carryWait(waitingMs());
    source->setState(next);
    return true;
}

bool FSS_TransferingAskingPartner::partnerRequested(Peer* peer) {
    // The same user on any connection is enough here, whereas an acceptance or refusal must come
    // over the source's own connection.
    if (!peer || !peer->isUser(source->getUser())) return false;
    registered = false;
    source->setState(new FSS_TestPartner(source));
    return true;
}

bool FSS_TransferingAskingPartner::partnerDeclined(Peer* peer) {
    if (!isOwn(source, peer)) return false;
    source->setState(new FSS_Transfering(source, getIdle()));
    return true;
}

void FSS_TransferingAskingPartner::partnerRejected() {
    registered = false;
    source->setState(new FSS_Transfering(source, getIdle()));
}

bool FSS_TransferingAskingPartner::queued(Peer* peer) {
    if (!isOwn(source, peer)) return false;
    registered = false;
    source->setState(new FSS_AskingPartner(source));
    return true;
}

void FSS_TransferingAskingPartner::noNeededParts() {
    FileSource* s = source;
    if (s->isMapFresh()) {
        // The place is freed on the way out: the next state holds none, and a
        // place kept here would stay taken until the source itself goes.
        Peer* peer = takeOfferRef(s, "FSS_TransferingAskingPartner::noNeededParts");
        s->setState(new FSS_NoNeededParts(s));
        offerSlot(s, peer);
        return;
    }
    Peer* peer = s->getConnection();
    if (peer && s->getContext()->sendSetRequestedFile(peer)) return;
    s->assumeFullPartMap();
    requestChunks();
}

void FSS_TransferingAskingPartner::pause() {
    FileSource* s = source;
    FSS_Transfering::pause();
    // Written last so that it replaces the back-off left by the destructor if the base call ended
    // this state.
    s->setPartnerBackoff(0);
}

void FSS_TransferingAskingPartner::peerLost() {
    FileSource* s = source;
    FSS_Transfering::peerLost();
    s->setPartnerBackoff(0);
}

// ---- FSS_Partner

FSS_Partner::FSS_Partner(FileSource* source) : FSS_Transfering(source, 0) {
    status = SS_PARTNER;
    // Set although enter() takes the place, because the destructor must free it.
    registered = true;
    source->setPartnerBackoff(0);
}

FSS_Partner::~FSS_Partner() {
    source->setLastPartnerSpeed(speed());
    // Takes back exactly what enter() added, and only if it ran: the map already counts 1, enter()
    // adds 9 to reach 10, and this subtracts 9.
    if (weighted) source->getContext()->changeWeight(source->getPartMap(), 1 - WEIGHT);
    if (registered) leavePlace(source);
}

void FSS_Partner::enter() {
    takePlace(source);
    source->getContext()->changeWeight(source->getPartMap(), WEIGHT - 1);
    weighted = true;
    requestChunks();
}

void FSS_Partner::noNeededParts() {
    FileSource* s = source;
    // A fresh map without wanted parts does not end a partnership: the place and connection are
    // kept, unlike in the asking state above.
    if (s->isMapFresh()) return;
    Peer* peer = s->getConnection();
    if (peer && s->getContext()->sendSetRequestedFile(peer)) return;
    s->assumeFullPartMap();
    requestChunks();
}

void FSS_Partner::partnerRejected() {
    FileSource* s = source;
    registered = false;
    s->setState(new FSS_Transfering(s, 0));
    s->setPartnerBackoff(REJECTED_BACKOFF);
}

// A request over the source's own connection is confirmed without a state change, since the
// partnership already stands.
bool FSS_Partner::partnerRequested(Peer* peer) { return isOwn(source, peer); }

void FSS_Partner::pause() {
    FileSource* s = source;
    FSS_Transfering::pause();
    s->setPartnerBackoff(0);
}

void FSS_Partner::peerLost() {
    FileSource* s = source;
    FSS_Transfering::peerLost();
    s->setPartnerBackoff(0);
}

// ---- FSS_TestPartner

FSS_TestPartner::FSS_TestPartner(FileSource* source) : FSS_Partner(source) { takePlace(source); }

bool FSS_TestPartner::tick(int elapsed) {
    countWait(elapsed);
    trial += elapsed;
    if (trial <= TRIAL) return true;
    trial = 0;
    FileSource* s = source;
    PartnerManager* partners = partnersOf(s);
    // The requests made during the trial stay, and so does their wait.
    int waited = waitingMs();
    if (partners && partners->mayReplace(s)) {
        registered = false;
        FSS_Partner* next = new FSS_Partner(s);
        next->carryWait(waited);
        s->setState(next);
        // Runs after the change, so the kept source already stands as a full partner when the
        // slowest is chosen; passing it names the download whose lock is already held.
        partners->evictLowest(s);
    } else {
        // Also taken when there is no manager. The flag stays set, so the destructor gives up the
        // place.
        FSS_Transfering* next = new FSS_Transfering(s, 0);
        next->carryWait(waited);
        s->setState(next);
    }
    return true;
}
