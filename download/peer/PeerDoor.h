#pragma once
#include "net/TCPDoor.h"

// The listening door of the client-to-client protocol: turns each accepted
// socket into a Peer while the socket pool has room, within the configured
// maximum and the descriptor limit's cap (ClientPool::connectionCap). Who may
// come in is the client pool's PeerDoorPolicy: a bound for each address, and
// when the door is full the oldest connection that has not said hello makes
// room.
class PeerDoor : public TCPDoor {
public:
    // Records itself as the program's peer door.
    explicit PeerDoor(int port);
    ~PeerDoor() override;

    bool mayAccept() override;
    Connection* newConnection(zq_socket* socket) override;
    Connection* admit(zq_socket* accepted) override;

    // Whether a pool holding that many connections may take one more, with
    // maxConnections the configured maximum: below min(2 x max, max + 10).
    static bool admits(int connections, int maxConnections);
};

// The open peer door, or null.
extern PeerDoor* g_peerDoor;
