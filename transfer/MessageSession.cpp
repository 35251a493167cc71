/*
 * Follows one conversation through its connection states and holds a reference on the peer while
 * it is connected. startSession either adopts a live connection or waits in CONNECTING until
 * gotCall recognises the partner; the failure and loss events then move the state on. The lock
 * guards the state changes, and the interface is told after it is released, since a handler that
 * calls send needs the same lock.
 */
#include "transfer/MessageSession.h"

#include "download/peer/ClientPool.h"
#include "download/peer/Peer.h"
#include "transfer/TransferUI.h"

MessageSession::MessageSession(UserMeta* partner) { user.assign(partner); }

MessageSession::~MessageSession() {}

// The caller holds the lock. Returning early for the same peer avoids releasing what may be the
// last reference just before taking it again.
void MessageSession::hold(Peer* peer, const char* label) {
    if (connection == peer) return;
    if (connection) connection->release(label);
    connection = peer;
    if (connection) connection->addRef(label);
}

void MessageSession::startSession() {
    Peer* live = nullptr;
    // CONNECT_ALREADY counts only with a live peer; without one the session ends in
    // CANNOT_CONNECT, like a failed attempt.
    ConnectResult result = g_clientPool.connectToUser(&user, &live, false);
    zq_mutex_guard guard(lock);
    if (result == CONNECT_ALREADY && live) {
        hold(live, "MessageSession::startSession");
        state = CONNECTED;
    } else if (result == CONNECT_STARTED) {
        state = CONNECTING;
    } else {
        state = CANNOT_CONNECT;
    }
}

bool MessageSession::isPartner(UserMeta* other) {
    if (!other) return false;
    // A high ID identifies a client by itself. A low ID is given out by a server and can recur on
    // another, so the next test compares the server too.
    if (!user.hasLowId() && user.clientId == other->clientId) return true;
    if (user.clientId == other->clientId && user.serverIp == other->serverIp && user.serverPort == other->serverPort)
        return true;
    // An unknown (all zero) hash names nobody.
    return !user.userHash.isZero() && user.userHash == other->userHash;
}

bool MessageSession::gotCall(Peer* peer) {
    if (!peer) return false;
    {
        zq_mutex_guard guard(lock);
        // Only a session waiting for its partner takes a peer, so a further connection can't
        // displace the current one.
        if (state != CONNECTING) return false;
        UserMeta* caller = peer->getUser();
        bool partner = (!user.hasLowId() && caller->clientId == user.clientId && caller->port == user.port) ||
                       (caller->clientId == user.clientId && caller->serverIp == user.serverIp &&
                        caller->serverPort == user.serverPort) ||
                       (!user.userHash.isZero() && caller->userHash == user.userHash);
        if (!partner) return false;
        hold(peer, "MessageSession::gotCall");
        state = CONNECTED;
        // Later matching, by findSession too, uses what the caller's record says, such as a hash
        // not known before.
        user.copyFrom(caller);
    }
    if (g_transferUI) g_transferUI->sessionChanged(this);
    return true;
}

// Nothing is queued: outside CONNECTED the text is dropped and the result is false.
bool MessageSession::send(const char* text) {
    zq_mutex_guard guard(lock);
    if (state != CONNECTED || !connection) return false;
    connection->sendMessage(text ? text : "");
    return true;
}

bool MessageSession::refused(UserMeta* sender) {
    {
        zq_mutex_guard guard(lock);
        if (!isPartner(sender)) return false;
        // The peer is still held, but send refuses from here on because it checks the state as
        // well.
        state = CANNOT_CONNECT;
    }
    if (g_transferUI) {
        g_transferUI->privateMessage(this, "Is not accepting calls.");
        g_transferUI->sessionChanged(this);
    }
    return true;
}

bool MessageSession::connectionGone(Peer* peer) {
    {
        zq_mutex_guard guard(lock);
        // Without the null test a null peer would match a session that has no connection.
        if (!peer || connection != peer) return false;
        // The connection is being deleted: its reference goes with it.
        connection = nullptr;
        state = DISCONNECTED;
    }
    if (g_transferUI) g_transferUI->sessionChanged(this);
    return true;
}

bool MessageSession::connectFailed(uint32_t ip, uint16_t port) {
    {
        zq_mutex_guard guard(lock);
        // A live conversation outlasts a failed attempt by someone else.
        if (connection || user.clientId != ip || user.port != port) return false;
        state = CANNOT_CONNECT;
    }
    if (g_transferUI) g_transferUI->sessionChanged(this);
    return true;
}

bool MessageSession::callbackFailed(uint32_t serverIp, uint32_t clientId) {
    {
        zq_mutex_guard guard(lock);
        // The server is compared as well, because the same low ID can belong to another client
        // elsewhere. A session with a connection ignores the failure.
        if (connection || user.clientId != clientId || user.serverIp != serverIp) return false;
        state = CANNOT_CONNECT;
    }
    if (g_transferUI) g_transferUI->sessionChanged(this);
    return true;
}
