#pragma once
#include <cstdint>

class Peer;
class UserMeta;

// The one registry of peer connections that completed their handshake, shared by
// every transfer component. Declared here only with the operations a peer
// connection uses; the registry itself (listeners, connecting to users, making
// room) implements them.
class ClientPool {
public:
    // The first registered peer of that user (Peer::isUser), or null; no
    // reference is added.
    virtual Peer* findPeer(UserMeta* user) = 0;
    // Registers a connection whose handshake is done and tells every listener;
    // a second registration only reports "Peer already on list\n" (verbose).
    virtual void addPeer(Peer* peer) = 0;
    // Forgets a connection that is being deleted; the listeners hear peerGone
    // when it was registered.
    virtual void removePeer(Peer* peer) = 0;

protected:
    ~ClientPool() {}
};

// The program's client pool; null until the transfer side sets it.
extern ClientPool* g_clientPool;
