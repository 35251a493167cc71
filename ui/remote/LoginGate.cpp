/*
 * Tracks waiting controller connections in arrival order and rations refusal messages by kind,
 * with one mutex over both.
 */
#include "ui/remote/LoginGate.h"

#include <algorithm>

#include "ui/remote/GUIController.h"

void LoginGate::arrived(GUIController* controller, bool trusted) {
    if (!controller) return;
    std::lock_guard<std::mutex> guard(mutex);
    // Room is made before the newcomer is added, so it counts towards the bound.
    while (static_cast<int>(pending.size()) >= MAX_PENDING) {
        auto oldest = std::find_if(pending.begin(), pending.end(), [](const Pending& p) { return !p.trusted; });
        if (oldest == pending.end()) oldest = pending.begin();
        // Leaves the pool at its next service step; its destructor finds it gone.
        oldest->controller->closeNow();
        pending.erase(oldest);
    }
    pending.push_back(Pending{controller, trusted});
}

void LoginGate::left(GUIController* controller) {
    std::lock_guard<std::mutex> guard(mutex);
    // The stored pointers are not owned; one left behind could later be closed by arrived after
    // its controller is gone.
    pending.erase(std::remove_if(pending.begin(), pending.end(),
                                 [controller](const Pending& p) { return p.controller == controller; }),
                  pending.end());
}

bool LoginGate::mayComplain(Complaint kind, int64_t nowMs) {
    if (kind < 0 || kind >= COMPLAINT_KINDS) return false;
    std::lock_guard<std::mutex> guard(mutex);
    // The flag lets a first complaint through even at nowMs 100, which is less than an interval
    // from the initial 0.
    if (complained[kind] && nowMs - lastComplaint[kind] < COMPLAINT_INTERVAL_MS) return false;
    complained[kind] = true;
    lastComplaint[kind] = nowMs;
    return true;
}

int LoginGate::pendingCount() {
    std::lock_guard<std::mutex> guard(mutex);
    return static_cast<int>(pending.size());
}
