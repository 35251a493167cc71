/*
 * Rereads a file's change stamp, sleeping in between, until the realtime clock is far enough past
 * the change. waitNs only calculates; take supplies the clock readings and keeps its deadline on
 * the monotonic clock, which setting the time doesn't move.
 */
#include "download/partial/SettledStamp.h"

#include <time.h>

#include <algorithm>

namespace {

constexpr int64_t NS_PER_SECOND = 1'000'000'000;
constexpr int64_t NS_PER_MS = 1'000'000;

int64_t clockNs(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return int64_t(now.tv_sec) * NS_PER_SECOND + now.tv_nsec;
}

int64_t coarseTickNs() {
    timespec resolution{};
    if (clock_getres(CLOCK_REALTIME_COARSE, &resolution) != 0) return 0;
    return int64_t(resolution.tv_sec) * NS_PER_SECOND + resolution.tv_nsec;
}

}  // namespace

int64_t SettledStamp::waitNs(const zq_change_stamp& stamp, int64_t nowNs, int64_t tickNs) {
    int64_t changed = stamp.changed_ns;
    if (changed >= nowNs + FAR_AHEAD_NS) return 0;
    // A 4 ms tick counts as 10 ms, so the stamp settles 20 ms after the change; at 15 ms, 5 ms
    // remain.
    int64_t settle = std::max(tickNs, MIN_TICK_NS) * TICKS_TO_SETTLE;
    if (changed % NS_PER_SECOND == 0) settle = std::max(settle, WHOLE_SECONDS_SETTLE_NS);
    int64_t settledAt = changed + settle;
    return settledAt > nowNs ? settledAt - nowNs : 0;
}

bool SettledStamp::take(const char* path, zq_change_stamp& out) {
    int64_t tick = coarseTickNs();
    int64_t deadline = clockNs(CLOCK_MONOTONIC) + int64_t(MAX_WAIT_MS) * NS_PER_MS;
    for (;;) {
        // Read anew after each sleep, since a write meanwhile moves the change time; a sleep cut
        // short by a signal just loops again.
        if (!path || !zq_get_change_stamp(path, out)) return false;
        int64_t wait = waitNs(out, clockNs(CLOCK_REALTIME), tick);
        if (wait == 0) return true;
        int64_t left = deadline - clockNs(CLOCK_MONOTONIC);
        if (left <= 0) return false;
        wait = std::min(wait, left);
        timespec pause{time_t(wait / NS_PER_SECOND), long(wait % NS_PER_SECOND)};
        nanosleep(&pause, nullptr);
    }
}
