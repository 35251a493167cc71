/*
 * Supplies the default reactions that source states share, and a base that keeps a reference on
 * the connection. The source passes an event in; the reaction works through the source and its
 * context and often ends in setState. That call deletes the running state, so whatever is needed
 * afterwards is read into locals first.
 */
#include "download/sources/FileSourceState.h"

#include "common/records/UserMeta.h"
#include "download/sources/FileSource.h"
#include "download/peer/Peer.h"
#include "download/sources/SourceContext.h"
#include "download/sources/SourceStates.h"

void FileSourceState::enter() { source->releaseAllRequests(); }

void FileSourceState::noNeededParts() { source->setState(new FSS_NoNeededParts(source)); }

void FileSourceState::cancel() {
    FileSource* s = source;
    s->getContext()->removeUser(s->getUser());
    s->setState(new FSS_BadSource(s));
}

void FileSourceState::resetRetries() { source->setRetryCount(0); }

void FileSourceState::queueIfWanted(Peer* peer) {
    FileSource* s = source;
    SourceContext* context = s->getContext();
    if (context->isWanted(s->getPartMap())) {
        context->askForSlot(peer);
        s->setState(new FSS_OnQueue(s));
    } else {
        noNeededParts();
    }
}

void FileSourceState::newPeer(Peer* peer) {
    if (!peer) return;
    FileSource* s = source;
    if (s->isMapFresh()) {
        queueIfWanted(peer);
    } else if (s->getContext()->sendSetRequestedFile(peer)) {
        s->setState(new FSS_WaitForChunksBQ(s));
    } else {
        // Small enough that the user must have all of it.
        s->assumeFullPartMap();
        queueIfWanted(peer);
    }
}

bool FileSourceState::uploadAccepted() {
    source->setState(new FSS_Transfering(source));
    return true;
}

void FileSourceState::peerLost() { source->setState(new FSS_Gone(source)); }

void FileSourceState::placeInQueue(Peer* peer, int rank) {
    if (!peer) return;
    Peer* own = source->getConnection();
    // With a connection of its own the source takes the rank from that peer alone; without one, a
    // peer that matches the user is enough.
    if (own ? own == peer : peer->isUser(source->getUser())) source->setQueueRank(static_cast<uint32_t>(rank));
}

bool FileSourceState::connectFailed(uint32_t ip, uint16_t port) {
    FileSource* s = source;
    UserMeta* user = s->getUser();
    // clientId is compared as an address, and the port must match too; false leaves the event to
    // the next source.
    if (ip != user->clientId || port != user->port) return false;
    s->getContext()->removeAddress(ip, port);
    s->setState(new FSS_Gone(s));
    return true;
}

// Called before a transition, because the state being left may release its own reference on the
// same connection.
Peer* FileSourceState::takeOfferRef(FileSource* source, const char* label) {
    Peer* peer = source->getConnection();
    if (peer) peer->addRef(label);
    return peer;
}

void FileSourceState::offerSlot(FileSource* source, Peer* peer) {
    if (peer) source->getContext()->offerSlot(peer);
}

PeerInterestedFSS::PeerInterestedFSS(FileSource* source, int status) : FileSourceState(source, status) {
    // setState receives a state that is already built, so this reference is taken before the old
    // state drops its own: with no other holders the count goes 1, 2, 1 and does not reach 0.
    hold(source->getConnection(), "PeerInterestedFSS");
}

PeerInterestedFSS::~PeerInterestedFSS() {
    // A connection the source has forgotten is being deleted: nothing to release.
    if (held && held == source->getConnection()) held->release("~PeerInterestedFSS");
}

void PeerInterestedFSS::hold(Peer* peer, const char* label) {
    // One reference per state: a second report of the same connection adds none.
    if (!peer || peer == held) return;
    if (held && held == source->getConnection()) held->release("~PeerInterestedFSS");
    held = peer;
    held->addRef(label);
}

void PeerInterestedFSS::refPeer(Peer* peer) { hold(peer, "PeerInterestedFSS::refPeer"); }

void PeerInterestedFSS::newPeer(Peer* peer) {
    // Taken first, since the base reaction may replace and delete this state.
    hold(peer, "PeerInterestedFSS::newPeer");
    FileSourceState::newPeer(peer);
}
