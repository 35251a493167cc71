#include "download/peer/PeerDoor.h"

#include <algorithm>
#include <memory>

#include "core/CoreOptions.h"
#include "download/peer/ClientPool.h"
#include "download/peer/Peer.h"
#include "net/IPUtil.h"
#include "net/SocketPool.h"
#include "zqmin/net/zq_socket.h"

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
    // Connections told to leave for room are still in the pool until its next pass.
    int connections = (pool ? pool->getConnectionCount() : 0) - g_clientPool.getArrivals().leavingCount();
    // Past the descriptor limit's cap a connection would take the descriptors
    // that the downloads' files need.
    return admits(connections, g_coreOptions.getMaxConnections()) && connections < ClientPool::connectionCap();
}

Connection* PeerDoor::newConnection(zq_socket* socket) { return new Peer(socket); }

Connection* PeerDoor::admit(zq_socket* accepted) {
    std::unique_ptr<zq_address> from(accepted->peer_address());
    uint32_t ip = addressToIP(from.get());
    PeerDoorPolicy& arrivals = g_clientPool.getArrivals();
    PeerDoorPolicy::Decision decision = arrivals.decide(ip, !mayAccept());
    if (decision.verdict == PeerDoorPolicy::REFUSE_ADDRESS_FULL || decision.verdict == PeerDoorPolicy::REFUSE_DOOR_FULL)
        return nullptr;
    if (decision.evicted) static_cast<Peer*>(decision.evicted)->closeNow();
    Connection* connection = newConnection(accepted);
    if (Peer* peer = dynamic_cast<Peer*>(connection)) arrivals.admitted(peer, ip);
    return connection;
}
