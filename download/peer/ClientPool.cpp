#include "download/peer/ClientPool.h"

#include <algorithm>
#include <vector>

#include "common/records/UserMeta.h"
#include "core/CoreOptions.h"
#include "net/CoreThread.h"
#include "core/NetworkGateway.h"
#include "common/output/UIGateway.h"
#include "download/peer/Peer.h"
#include "net/ConnectPool.h"
#include "net/SocketPool.h"
#include "net/TCPPacket.h"
#include "zqmin/file/zq_descriptors.h"

namespace {

// Listeners run without any lock held, so they are called on a copy of the list.
std::vector<PeerEventHandler*> snapshot(LLsafe& list) {
    std::vector<PeerEventHandler*> out;
    LLsafe::Guard guard(list);
    for (LLNode* n = nullptr; void* p = guard.next(n);) out.push_back(static_cast<PeerEventHandler*>(p));
    return out;
}

}  // namespace

ClientPool::ClientPool() : socketPool(nullptr), connector(nullptr) {}

ClientPool::~ClientPool() {
    listeners.clear();
    peers.clear();
    dialing.clear();
}

void ClientPool::addListener(PeerEventHandler* handler) {
    if (handler) listeners.append(handler);
}

void ClientPool::removeListener(PeerEventHandler* handler) { listeners.remove(handler); }

void ClientPool::setPools(SocketPool* sockets, ConnectPool* connectPool) {
    socketPool = sockets;
    connector = connectPool;
}

int ClientPool::connectionCount() {
    if (socketPool) return socketPool->getConnectionCount();
    return g_coreThread.getConnectionCount();
}

ConnectPool* ClientPool::connectPool() { return connector ? connector : g_coreThread.getConnectPool(); }

bool ClientPool::isSelf(UserMeta* user) {
    if (!user) return false;
    uint32_t ownId = g_coreOptions.getOwnId();
    if (ownId > UserMeta::HIGHEST_LOW_ID)
        return user->clientId == ownId && user->port == g_coreOptions.getOwnPort();
    return user->clientId == ownId && user->serverIp == g_coreOptions.getServerIp();
}

int ClientPool::connectionCap(int descriptorLimit) {
    if (descriptorLimit <= 0) return 0;
    int reserve = descriptorLimit / 2 < FILE_DESCRIPTOR_RESERVE ? descriptorLimit / 2 : FILE_DESCRIPTOR_RESERVE;
    return descriptorLimit - reserve;
}

int ClientPool::connectionCap() { return connectionCap(zq_descriptor_limit()); }

bool ClientPool::makeRoom() {
    // Connections still being dialled take their place as soon as they connect;
    // the descriptor limit bounds a configured maximum that would exhaust it.
    int cap = connectionCap();
    int maximum = g_coreOptions.getMaxConnections();
    // Accepted connections told to leave are gone by the next pass.
    return makeRoom(connectionCount() + dialingCount() - arrivals.leavingCount(), maximum < cap ? maximum : cap);
}

bool ClientPool::makeRoom(int connections, int maxConnections) {
    if (connections < maxConnections) return true;
    int64_t excess = static_cast<int64_t>(connections) - maxConnections;
    // A connection that has not said hello is a stranger's until it does: it
    // goes before any peer that did, so that silent connections never keep
    // the owner's own downloads from dialling out.
    for (; excess > 0; excess--) {
        void* silent = arrivals.evictOldestSilent();
        if (!silent) break;
        static_cast<Peer*>(silent)->closeNow();
    }
    if (excess <= 0) return true;
    LLsafe::Guard guard(peers);
    for (LLNode* n = nullptr; excess > 0;) {
        Peer* peer = static_cast<Peer*>(guard.next(n));
        if (!peer) break;
        // A peer told to close before is counted until it is gone; closing it
        // again makes no new room.
        if (!peer->isDroppable() || peer->isDropped()) continue;
        if (g_uiGateway) {
            zq_str name;
            peer->displayName(name);
            g_uiGateway->verbosePrint("Too many peers dropping: %s\n", name.c_str());
        }
        // Still counted by the socket pool until it removes it.
        peer->markDropped();
        peer->closeAfterSend();
        excess--;
    }
    return excess <= 0;
}

ConnectResult ClientPool::connectToUser(UserMeta* user, Peer** out, bool lingers) {
    if (out) *out = nullptr;
    if (!user || isSelf(user)) return CONNECT_REFUSED;
    if (Peer* known = getConnection(user)) {
        if (out) *out = known;
        return CONNECT_ALREADY;
    }
    if (!makeRoom()) {
        if (g_uiGateway) g_uiGateway->verbosePrint("Can't make new connection.\n");
        return CONNECT_NO_ROOM;
    }
    Route how = route(user->clientId, g_coreOptions.getOwnId());
    if (how == ROUTE_NONE) return CONNECT_BOTH_LOW;
    if (how == ROUTE_CALLBACK) {
        bool asked = g_networkGateway && g_networkGateway->callbackRequest(user);
        return asked ? CONNECT_STARTED : CONNECT_REFUSED;
    }
    // Without a running core there is nothing to dial with; reporting a started
    // attempt would leave the caller waiting for an answer that never comes.
    ConnectPool* pool = connectPool();
    if (!pool) return CONNECT_NO_ROOM;
    Peer* peer = new Peer(user->clientId, user->port, lingers);
    // Counted until it connects or fails (the pool may delete it at once).
    dialing.append(peer);
    pool->connect(peer);
    return CONNECT_STARTED;
}

ClientPool::Route ClientPool::route(uint32_t userId, uint32_t ownId) {
    if (userId > HIGHEST_CALLBACK_ID) return ROUTE_DIAL;
    return ownId > HIGHEST_CALLBACK_ID ? ROUTE_CALLBACK : ROUTE_NONE;
}

void ClientPool::addPeer(Peer* peer) {
    if (!peer) return;
    if (!peers.addUnique(peer)) {
        if (g_uiGateway) g_uiGateway->verbosePrint("Peer already on list\n");
        return;
    }
    // The registration's own reference keeps an unheld connection open until
    // every listener had its chance to take one.
    peer->setSerial(++lastSerial);
    peer->addRef("ClientPool::addPeer");
    for (PeerEventHandler* h : snapshot(listeners)) h->newPeer(peer);
    peer->release("ClientPool::addPeer");
}

void ClientPool::removePeer(Peer* peer) {
    dialEnded(peer);
    arrivals.gone(peer);
    if (!peer || !peers.remove(peer)) return;
    for (PeerEventHandler* h : snapshot(listeners)) h->peerGone(peer);
}

Peer* ClientPool::findPeer(UserMeta* user) {
    if (!user) return nullptr;
    LLsafe::Guard guard(peers);
    for (LLNode* n = nullptr; void* p = guard.next(n);)
        if (static_cast<Peer*>(p)->isUser(user)) return static_cast<Peer*>(p);
    return nullptr;
}

Peer* ClientPool::findPeerByHash(const unsigned char hash[16]) {
    if (!hash) return nullptr;
    LLsafe::Guard guard(peers);
    for (LLNode* n = nullptr; void* p = guard.next(n);) {
        Peer* peer = static_cast<Peer*>(p);
        if (std::equal(hash, hash + 16, peer->getUser()->userHash.data)) return peer;
    }
    return nullptr;
}

bool ClientPool::contains(Peer* peer) {
    LLsafe::Guard guard(peers);
    return peer && guard.contains(peer);
}

int ClientPool::peerCount() { return peers.count(); }

Peer* ClientPool::findBySerial(uint64_t serial) {
    if (serial == 0) return nullptr;
    LLsafe::Guard guard(peers);
    for (LLNode* n = nullptr; void* p = guard.next(n);)
        if (static_cast<Peer*>(p)->getSerial() == serial) return static_cast<Peer*>(p);
    return nullptr;
}

void* ClientPool::messageToken(Peer* peer) {
    return peer ? reinterpret_cast<void*>(static_cast<uintptr_t>(peer->getSerial())) : nullptr;
}

Peer* ClientPool::fromMessageToken(void* token) {
    return findBySerial(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(token)));
}

int ClientPool::dialingCount() { return dialing.count(); }

bool ClientPool::isDialing(uint32_t ip, uint16_t port) {
    LLsafe::Guard guard(dialing);
    for (LLNode* n = nullptr; void* p = guard.next(n);) {
        Peer* peer = static_cast<Peer*>(p);
        if (peer->getIP() == ip && peer->getPort() == port) return true;
    }
    return false;
}

void ClientPool::dialEnded(Peer* peer) {
    if (peer) dialing.remove(peer);
}

void ClientPool::broadcast(TCPPacket* packet) {
    if (!packet) return;
    {
        LLsafe::Guard guard(peers);
        for (LLNode* n = nullptr; void* p = guard.next(n);)
            static_cast<Peer*>(p)->sendPacket(static_cast<TCPPacket*>(packet->clone()));
    }
    delete packet;
}

void ClientPool::connectFailed(uint32_t ip, uint16_t port) {
    for (PeerEventHandler* h : snapshot(listeners)) h->connectFailed(ip, port);
}
