#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "zqmin/threads/linux/zq_threads.h"

class TCPConnection;

// The memory held by packets waiting to be sent, summed over every connection
// of a socket pool (peers and controller alike): whoever is on the other end,
// all of them together can make the program hold at most MAX_HELD_BYTES (plus
// one packet) for them.
//
// Each connection counts what its own queue holds (TCPConnection::queuedBytes);
// the budget only adds those counts up when a connection asks to queue more.
// When a packet would take the sum over the limit, the connections holding the
// most are closed first until it fits; when the asker itself holds the most, it
// is the one refused. An honest transfer keeps a few blocks in its queue, so
// the connections that pile up answers without reading them go first. What a
// closing connection still holds no longer counts: it is freed as it goes.
//
// Any thread. Lock order: a connection's send-queue lock before this budget's
// lock; nothing takes a queue lock while holding this one.
class SendBudget {
public:
    // What every connection together may hold in packets waiting to be sent.
    static constexpr int64_t MAX_HELD_BYTES = 32 * 1024 * 1024;
    // Once this much was given back since the last trim, the heap is trimmed
    // again, so that the memory an attack took returns to the system.
    static constexpr int64_t TRIM_AFTER_FREED_BYTES = 4 * 1024 * 1024;

    explicit SendBudget(int64_t limit = MAX_HELD_BYTES);
    SendBudget(const SendBudget&) = delete;
    SendBudget& operator=(const SendBudget&) = delete;

    // A connection of the pool; it leaves before it is deleted.
    void join(TCPConnection* connection);
    void leave(TCPConnection* connection);

    // Room for `bytes` more in asker's queue. True: they fit (perhaps after
    // closing others, which are appended to closed with their closeNow called).
    // False: the asker holds the most and is refused.
    bool reserve(TCPConnection* asker, int64_t bytes, std::vector<TCPConnection*>& closed);
    // What the joined connections that are not closing hold together.
    int64_t held();
    int64_t limit() const { return maxBytes; }

    // Memory given back (packets deleted, a large receive buffer freed).
    void noteFreed(int64_t bytes);
    // True once TRIM_AFTER_FREED_BYTES were given back since the last true and
    // that was at least TRIM_SPACING_MS ago (a trim is not free: a fast honest
    // upload frees its blocks all the time).
    bool takeTrimDue();
    static constexpr int TRIM_SPACING_MS = 1000;

    // The thread that serves the pool (the core thread): only there may the
    // packets of a connection closed for room be freed at once.
    void noteServingThread() { serving.store(std::this_thread::get_id(), std::memory_order_relaxed); }
    bool onServingThread() const { return serving.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

private:
    int64_t sumLocked();
    // The joined connection other than the asker, not closing, that holds the
    // most and more than the asker; null when there is none.
    TCPConnection* largestOther(TCPConnection* asker);

    zq_mutex mutex;
    const int64_t maxBytes;
    std::vector<TCPConnection*> members;
    std::atomic<int64_t> freedSinceTrim{0};
    std::chrono::steady_clock::time_point lastTrim{};
    std::atomic<std::thread::id> serving{};
};
