#include "download/peer/PeerDoor.h"

#include <algorithm>

#include "core/CoreOptions.h"
#include "download/peer/ClientPool.h"
#include "download/peer/Peer.h"
#include "net/SocketPool.h"

PeerDoor* g_peerDoor = nullptr;

PeerDoor::PeerDoor(int port) : TCPDoor(port) { g_peerDoor = this; }

// A door that is gone must not stay reachable through the global pointer.
PeerDoor::~PeerDoor() {
    if (g_peerDoor == this) g_peerDoor = nullptr;
}

bool PeerDoor::admits(int connections, int maxConnections) {
    // 64-bit so that a huge configured maximum cannot wrap.
    int64_t max = maxConnections;
    return connections < std::min<int64_t>(2 * max, max + 10);
}

bool PeerDoor::mayAccept() {
    int connections = pool ? pool->getConnectionCount() : 0;
    // Past the descriptor limit's cap a connection would take the descriptors
    // that the downloads' files need.
    return admits(connections, g_coreOptions.getMaxConnections()) && connections < ClientPool::connectionCap();
}

Connection* PeerDoor::newConnection(zq_socket* socket) { return new Peer(socket); }
