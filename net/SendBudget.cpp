/*
 * Limits the bytes queued for sending over all joined connections. The sum is computed afresh from
 * the members at each request, so no running total can drift; reserve makes room by closing the
 * largest holders. Separately, freed bytes are counted to decide when a heap trim is worthwhile.
 */
#include "net/SendBudget.h"

#include <algorithm>

#include "net/TCPConnection.h"

SendBudget::SendBudget(int64_t limit) : maxBytes(limit) {}

void SendBudget::join(TCPConnection* connection) {
    if (!connection) return;
    zq_mutex_guard guard(mutex);
    // A connection listed twice would have its queue counted twice.
    if (std::find(members.begin(), members.end(), connection) == members.end()) members.push_back(connection);
}

void SendBudget::leave(TCPConnection* connection) {
    zq_mutex_guard guard(mutex);
    members.erase(std::remove(members.begin(), members.end(), connection), members.end());
}

int64_t SendBudget::sumLocked() {
    int64_t sum = 0;
    for (TCPConnection* member : members)
        if (!member->isClosing()) sum += member->queuedBytes();
    return sum;
}

int64_t SendBudget::held() {
    zq_mutex_guard guard(mutex);
    return sumLocked();
}

TCPConnection* SendBudget::largestOther(TCPConnection* asker) {
    TCPConnection* largest = nullptr;
    // Starting from the asker's own bytes with a strict comparison means that on a tie the asker
    // is refused and nobody else is closed.
    int64_t most = asker ? asker->queuedBytes() : 0;
    for (TCPConnection* member : members) {
        if (member == asker || member->isClosing()) continue;
        int64_t held = member->queuedBytes();
        if (held > most) {
            most = held;
            largest = member;
        }
    }
    return largest;
}

bool SendBudget::reserve(TCPConnection* asker, int64_t bytes, std::vector<TCPConnection*>& closed) {
    zq_mutex_guard guard(mutex);
    int64_t sum = sumLocked();
    // With a limit of 32 MB, 30 MB held and 4 MB asked, closing a member that holds 20 MB brings
    // the sum to 10 MB and the request fits. Members closed before a refusal stay closed and
    // listed.
    while (sum + bytes > maxBytes) {
        TCPConnection* largest = largestOther(asker);
        if (!largest) return false;
        sum -= largest->queuedBytes();
        // Only a flag and a wake-up: safe under this lock, and the connection
        // can't be deleted before it has left (under this lock too).
        largest->closeNow();
        closed.push_back(largest);
    }
    return true;
}

void SendBudget::noteFreed(int64_t bytes) {
    if (bytes > 0) freedSinceTrim.fetch_add(bytes, std::memory_order_relaxed);
}

bool SendBudget::takeTrimDue() {
    if (freedSinceTrim.load(std::memory_order_relaxed) < TRIM_AFTER_FREED_BYTES) return false;
    auto now = std::chrono::steady_clock::now();
    // A call that comes too early leaves the freed count alone, so a later one can still return
    // true.
    if (now - lastTrim < std::chrono::milliseconds(TRIM_SPACING_MS)) return false;
    lastTrim = now;
    freedSinceTrim.store(0, std::memory_order_relaxed);
    return true;
}
