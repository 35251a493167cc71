#pragma once
#include <atomic>
#include <cstdint>

#include "common/list/LL.h"
#include "download/peer/PeerDoorPolicy.h"
#include "download/peer/PeerEventHandler.h"

class BrowseResults;
class ConnectPool;
class Peer;
class PrivateMessages;
class SocketPool;
class TCPPacket;
class UserMeta;

// What ClientPool::connectToUser did.
enum ConnectResult {
    CONNECT_ALREADY = 0,    // the user's registered connection is handed back (no reference added)
    CONNECT_STARTED = 1,    // an attempt was started, or a callback asked for a low-ID user
    CONNECT_BOTH_LOW = 2,   // the user and this client both have low IDs: unreachable
    CONNECT_REFUSED = 3,    // the user is this client, or the callback request was refused
    CONNECT_NO_ROOM = 4,    // no room for another connection
};

// The one registry of peer connections that completed their handshake, shared by
// every transfer component. It opens connections to users, keeps the number of
// connections within the configured maximum by dropping idle accepted ones, and
// tells its listeners when a peer arrives, leaves or could not be reached.
//
// Neither list owns its elements: connections are deleted by the socket pool (and
// leave the list from their destructor), listeners live as long as the program.
class ClientPool {
public:
    // IDs up to this one are reached through a callback rather than dialled.
    static constexpr uint32_t HIGHEST_CALLBACK_ID = 0xFFFFFE;
    // File descriptors kept from connections for the files the client must
    // open (part files, records, the log, shared files being read or hashed,
    // its doors): this many, or half of a smaller descriptor limit.
    static constexpr int FILE_DESCRIPTOR_RESERVE = 48;

    // The most connections the socket pool may hold under that descriptor
    // limit: the limit less the reserve.
    static int connectionCap(int descriptorLimit);
    // The same for the process's limit now.
    static int connectionCap();

    ClientPool();
    ~ClientPool();
    ClientPool(const ClientPool&) = delete;
    ClientPool& operator=(const ClientPool&) = delete;

    // Start-up only; listeners hear events in the order they were added.
    void addListener(PeerEventHandler* handler);
    // For drivers and tests that add a short-lived listener.
    void removeListener(PeerEventHandler* handler);
    // Start-up only: where browse answers and private messages from peers go.
    void setBrowseResults(BrowseResults* results) { browseResults = results; }
    void setPrivateMessages(PrivateMessages* messages) { privateMessages = messages; }
    BrowseResults* getBrowseResults() { return browseResults; }
    PrivateMessages* getPrivateMessages() { return privateMessages; }

    ConnectResult connectToUser(UserMeta* user, Peer** out, bool lingers);
    // How a user with that client ID is reached from a client with the own ID:
    // dialled, through a callback request, or not at all (both low).
    enum Route { ROUTE_DIAL, ROUTE_CALLBACK, ROUTE_NONE };
    static Route route(uint32_t userId, uint32_t ownId);
    // Registers a connection whose handshake is done and tells every listener; a
    // second registration only reports "Peer already on list\n" (verbose).
    void addPeer(Peer* peer);
    // Forgets a connection that is being deleted (any thread), also as one the
    // door accepted; the listeners hear peerGone when it was registered.
    void removePeer(Peer* peer);
    // The first registered peer of that user (Peer::isUser), or null; no
    // reference is added.
    Peer* findPeer(UserMeta* user);
    Peer* getConnection(UserMeta* user) { return findPeer(user); }
    Peer* findPeerByHash(const unsigned char hash[16]);
    bool contains(Peer* peer);
    // The registered connection with that serial number (Peer::getSerial), or null.
    Peer* findBySerial(uint64_t serial);
    // A registered connection as a message carries it across the queue: its
    // serial number, which no later connection shares, in place of an address
    // that a new connection may take once this one is gone. Null for a
    // connection that never registered.
    static void* messageToken(Peer* peer);
    // The connection a token names while it is still registered, else null.
    Peer* fromMessageToken(void* token);
    // The outgoing peer connections started and not yet connected or failed.
    int dialingCount();
    bool isDialing(uint32_t ip, uint16_t port);
    // The outgoing connection joined the socket pool (core thread), or is being
    // deleted (any thread): it is no longer being dialled.
    void dialEnded(Peer* peer);
    int peerCount();
    // The registered peers in order of arrival; lock the list while walking it.
    LLsafe* getPeerList() { return &peers; }
    // Queues a copy of the packet on every registered peer, then deletes it.
    void broadcast(TCPPacket* packet);
    // Every listener hears connectFailed (ip in memory order).
    void connectFailed(uint32_t ip, uint16_t port);
    bool isSelf(UserMeta* user);
    // Whether another connection fits, dropping accepted connections that
    // have not said hello (oldest first), then lingering peers nobody holds,
    // when the socket pool and the connections being dialled are over the
    // configured maximum.
    bool makeRoom();
    // The same decision for a given connection count and maximum. Peers it
    // told to close before are still counted and not counted off again.
    bool makeRoom(int connections, int maxConnections);
    // The connections the peer door accepted; they leave it when deleted
    // (removePeer).
    PeerDoorPolicy& getArrivals() { return arrivals; }
    void stop() {}

    // The socket pool counted by makeRoom and the connect pool new connections go
    // to; by default (null) the core thread's.
    void setPools(SocketPool* sockets, ConnectPool* connector);

private:
    int connectionCount();
    ConnectPool* connectPool();

    LLsafe listeners;
    LLsafe peers;
    LLsafe dialing;
    PeerDoorPolicy arrivals;
    std::atomic<uint64_t> lastSerial{0};
    SocketPool* socketPool;
    ConnectPool* connector;
    BrowseResults* browseResults = nullptr;
    PrivateMessages* privateMessages = nullptr;
};

extern ClientPool g_clientPool;
