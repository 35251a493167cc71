#pragma once
#include <cstdint>

class Peer;

// A listener of the client pool: hears when a peer completed its handshake, when
// a registered peer goes and when an outgoing peer connection failed. Every
// operation does nothing unless overridden.
class PeerEventHandler {
public:
    // A registered peer left the pool (its connection is being deleted).
    virtual void peerGone(Peer* peer) { (void)peer; }
    // An outgoing peer connection to that address (memory order) failed.
    virtual void connectFailed(uint32_t ip, uint16_t port) { (void)ip; (void)port; }
    // A peer completed its handshake and was registered.
    virtual void newPeer(Peer* peer) { (void)peer; }

protected:
    ~PeerEventHandler() {}
};
