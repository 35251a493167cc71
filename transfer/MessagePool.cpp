/*
 * Keeps the private-message sessions and passes messages and connection events to them. An
 * incoming message goes through gotMessage, which applies the option, opens or reconnects the
 * session and shows the text. Connection events are offered to the sessions in turn, and a session
 * decides for itself whether the event concerns it.
 */
#include "transfer/MessagePool.h"

#include "common/records/UserMeta.h"
#include "download/peer/Peer.h"
#include "transfer/FriendList.h"
#include "transfer/TransferOptions.h"
#include "transfer/TransferUI.h"

MessagePool::MessagePool() {}

MessagePool::~MessagePool() {}

// The pointers stay good after the lock is released: nothing here removes a session, and growth of
// the vector moves only the unique_ptrs.
std::vector<MessageSession*> MessagePool::snapshot() {
    zq_mutex_guard guard(mutex);
    std::vector<MessageSession*> out;
    out.reserve(sessions.size());
    for (auto& session : sessions) out.push_back(session.get());
    return out;
}

MessageSession* MessagePool::findSession(UserMeta* record) {
    if (!record) return nullptr;
    zq_mutex_guard guard(mutex);
    // A zero hash is no identity: compared as a hash it would match any partner whose hash is also
    // unknown.
    bool byAddress = record->userHash.isZero();
    for (auto& session : sessions) {
        UserMeta* partner = session->getUser();
        if (byAddress ? partner->clientId == record->clientId && partner->port == record->port
                      : partner->userHash == record->userHash)
            return session.get();
    }
    return nullptr;
}

// findSession locks for itself, so the lock is taken anew just for the append, and startSession
// runs without it.
MessageSession* MessagePool::openSession(UserMeta* record) {
    if (!record) return nullptr;
    MessageSession* session = findSession(record);
    if (!session) {
        zq_mutex_guard guard(mutex);
        sessions.push_back(std::make_unique<MessageSession>(record));
        session = sessions.back().get();
    }
    session->startSession();
    return session;
}

// The option is asked only when the sender has no session; one in any state, even disconnected,
// lets the message in. With ALLOW_FRIENDS a stranger is refused, but not once openSession has made
// a session for him.
bool MessagePool::gotMessage(UserMeta* sender, const char* text) {
    if (!sender) return false;
    int allow = g_transferOptions.getPmAllow();
    if (!findSession(sender)) {
        if (allow == ALLOW_SESSIONS) return false;
        if (allow == ALLOW_FRIENDS && !g_friendList.findByHash(sender->userHash)) return false;
    }
    MessageSession* session = openSession(sender);
    if (g_transferUI) g_transferUI->privateMessage(session, text ? text : "");
    return true;
}

void MessagePool::refusedCall(UserMeta* sender) {
    for (MessageSession* session : snapshot()) session->refused(sender);
}

void MessagePool::callbackFailed(uint32_t serverIp, uint32_t clientId) {
    for (MessageSession* session : snapshot()) session->callbackFailed(serverIp, clientId);
}

void MessagePool::newPeer(Peer* peer) {
    for (MessageSession* session : snapshot()) session->gotCall(peer);
}

void MessagePool::peerGone(Peer* peer) {
    for (MessageSession* session : snapshot()) session->connectionGone(peer);
}

void MessagePool::connectFailed(uint32_t ip, uint16_t port) {
    for (MessageSession* session : snapshot()) session->connectFailed(ip, port);
}

int MessagePool::count() {
    zq_mutex_guard guard(mutex);
    return static_cast<int>(sessions.size());
}

// Session 1 is sessions[0]; 0, a negative number or one above the count gives null.
MessageSession* MessagePool::sessionAt(int n) {
    zq_mutex_guard guard(mutex);
    if (n < 1 || n > static_cast<int>(sessions.size())) return nullptr;
    return sessions[static_cast<size_t>(n - 1)].get();
}
