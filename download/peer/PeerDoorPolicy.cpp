/*
 * Keeps one list of the accepted connections in order of arrival, guarded by one mutex. The door
 * calls decide before it builds a connection and admitted once it has one; saidHello and gone then
 * update or remove that entry. An evicted entry stays listed as leaving until gone is called for
 * it.
 */
#include "download/peer/PeerDoorPolicy.h"

#include <algorithm>

// The caller holds the mutex. It is not recursive, so this and evictLocked must not lock it again.
int PeerDoorPolicy::heldByLocked(uint32_t ip) const {
    return static_cast<int>(
        std::count_if(entries.begin(), entries.end(), [ip](const Entry& e) { return e.ip == ip && !e.leaving; }));
}

void* PeerDoorPolicy::evictLocked() {
    for (Entry& e : entries) {
        if (e.hello || e.leaving) continue;
        // Marked at once, so a second call before this connection is gone picks the next silent
        // one.
        e.leaving = true;
        return e.connection;
    }
    return nullptr;
}

PeerDoorPolicy::Decision PeerDoorPolicy::decide(uint32_t ip, bool doorFull) {
    std::lock_guard<std::mutex> guard(mutex);
    // Checked before the eviction, so an address that already holds 16 is refused without costing
    // another connection its place.
    if (heldByLocked(ip) >= MAX_CONNECTIONS_PER_ADDRESS) return {REFUSE_ADDRESS_FULL, nullptr};
    if (!doorFull) return {ADMIT, nullptr};
    void* evicted = evictLocked();
    return evicted ? Decision{ADMIT_EVICTING, evicted} : Decision{REFUSE_DOOR_FULL, nullptr};
}

void PeerDoorPolicy::admitted(void* connection, uint32_t ip) {
    if (!connection) return;
    std::lock_guard<std::mutex> guard(mutex);
    entries.push_back(Entry{connection, ip, false, false});
}

void PeerDoorPolicy::saidHello(void* connection) {
    std::lock_guard<std::mutex> guard(mutex);
    for (Entry& e : entries)
        if (e.connection == connection) e.hello = true;
}

void PeerDoorPolicy::gone(void* connection) {
    std::lock_guard<std::mutex> guard(mutex);
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [connection](const Entry& e) { return e.connection == connection; }),
                  entries.end());
}

void* PeerDoorPolicy::evictOldestSilent() {
    std::lock_guard<std::mutex> guard(mutex);
    return evictLocked();
}

int PeerDoorPolicy::heldBy(uint32_t ip) {
    std::lock_guard<std::mutex> guard(mutex);
    return heldByLocked(ip);
}

int PeerDoorPolicy::leavingCount() {
    std::lock_guard<std::mutex> guard(mutex);
    return static_cast<int>(std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return e.leaving; }));
}

int PeerDoorPolicy::count() {
    std::lock_guard<std::mutex> guard(mutex);
    return static_cast<int>(entries.size());
}
