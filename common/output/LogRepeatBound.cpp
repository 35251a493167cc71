#include "common/output/LogRepeatBound.h"

bool LogRepeatBound::admit(const char* kind, int64_t nowMs) {
    auto found = kinds.find(kind);
    if (found == kinds.end()) found = kinds.emplace(kind, Kind{nowMs, 0, 0}).first;
    Kind& k = found->second;
    // A new interval starts with the first line after the last one ended, once
    // what was left out of it has been reported (due()).
    if (nowMs - k.intervalStart >= INTERVAL_MS && k.counted == 0) {
        k.intervalStart = nowMs;
        k.written = 0;
    }
    if (k.written < LINES_PER_INTERVAL) {
        k.written++;
        return true;
    }
    k.counted++;
    return false;
}

std::vector<LogRepeatBound::Count> LogRepeatBound::due(int64_t nowMs, bool all) {
    std::vector<Count> out;
    for (auto& [kind, k] : kinds) {
        if (k.counted == 0 || (!all && nowMs - k.intervalStart < INTERVAL_MS)) continue;
        out.push_back(Count{kind, k.counted});
        k.counted = 0;
        k.intervalStart = nowMs;
        k.written = 0;
    }
    return out;
}
