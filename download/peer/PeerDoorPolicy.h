#pragma once
#include <cstdint>
#include <mutex>
#include <vector>

// Who holds the peer door: the connections it accepted, in the order they
// came, with the address each came from and whether it has said hello yet. A
// stranger must not be able to shut the door on honest peers from one
// address: one address holds at most MAX_CONNECTIONS_PER_ADDRESS of them, and
// when the door is full, the oldest connection that has not said hello makes
// room for a new one (a connection has Peer::HELLO_TIME_LIMIT_MS to say it).
// Connections are named by an opaque pointer; the caller tells when each goes.
// Any thread (connections are deleted on the core thread, looked up from any).
class PeerDoorPolicy {
public:
    // Peers behind one shared address (a household, a small network) stay well
    // within it; one stranger can hold no more than this of the door's room.
    static constexpr int MAX_CONNECTIONS_PER_ADDRESS = 16;

    enum Verdict {
        ADMIT,                 // there is room
        ADMIT_EVICTING,        // the door is full: the connection named makes room
        REFUSE_ADDRESS_FULL,   // the address holds its most already
        REFUSE_DOOR_FULL,      // the door is full and every connection has said hello
    };
    struct Decision {
        Verdict verdict;
        void* evicted;  // ADMIT_EVICTING: the connection to close; it no longer counts
    };

    // What to do with a connection from the address (u32 in memory order);
    // doorFull: the door has no room left for it.
    Decision decide(uint32_t ip, bool doorFull);
    // The door took the connection.
    void admitted(void* connection, uint32_t ip);
    // Its first packet arrived: it is never evicted for room.
    void saidHello(void* connection);
    // It is being deleted (unknown ones are ignored).
    void gone(void* connection);
    // The oldest connection that has not said hello and is not leaving yet,
    // now counted as leaving; null when there is none.
    void* evictOldestSilent();

    // Connections from the address that are not leaving.
    int heldBy(uint32_t ip);
    // Connections told to leave and not yet gone: the socket pool still counts them.
    int leavingCount();
    int count();

private:
    struct Entry {
        void* connection;
        uint32_t ip;
        bool hello;
        bool leaving;
    };
    int heldByLocked(uint32_t ip) const;
    void* evictLocked();

    std::mutex mutex;
    // In the order they were admitted; one per connection the door holds.
    std::vector<Entry> entries;
};
