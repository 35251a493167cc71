/*
 * Keeps a map of written byte ranges, keyed by their start, with the source that wrote each. A
 * write first cuts the range out of whatever was recorded there, then joins it to same-source
 * neighbours, so the runs never overlap. The queries and cuts rely on that to walk the map in
 * order from a single lookup.
 */
#include "download/partial/DataOrigins.h"

#include <algorithm>

void DataOrigins::wrote(uint32_t start, uint32_t end, int origin) {
    if (start >= end) return;
    // Whoever wrote these bytes before, they are not the ones there now.
    forget(start, end);
    if (origin < 0) return;
    // A run that ends where this one starts, from the same source, grows.
    auto before = runs.lower_bound(start);
    if (before != runs.begin()) {
        auto previous = std::prev(before);
        if (previous->second.end == start && previous->second.origin == origin) {
            previous->second.end = end;
            // The new range may close a hole: with [0,100) and [200,300) from source 1, writing
            // [100,200) leaves the single run [0,300).
            auto next = runs.find(end);
            if (next != runs.end() && next->second.origin == origin) {
                previous->second.end = next->second.end;
                runs.erase(next);
            }
            return;
        }
    }
    auto next = runs.find(end);
    if (next != runs.end() && next->second.origin == origin) {
        // The start is the map key, so growing a run to the front means erasing it and storing it
        // again.
        Run merged{next->second.end, origin};
        runs.erase(next);
        runs[start] = merged;
        return;
    }
    // Tested after the merges, so a full map can still extend runs it already has.
    if (runs.size() >= MAX_ORIGIN_RUNS) return;
    runs[start] = Run{end, origin};
}

std::vector<int> DataOrigins::originsIn(uint32_t start, uint32_t end) const {
    std::vector<int> out;
    if (start >= end) return out;
    // The run before start may reach into the range, so the walk begins one step back.
    auto it = runs.upper_bound(start);
    if (it != runs.begin()) --it;
    for (; it != runs.end() && it->first < end; ++it) {
        if (it->second.end <= start) continue;
        if (std::find(out.begin(), out.end(), it->second.origin) == out.end()) out.push_back(it->second.origin);
    }
    std::sort(out.begin(), out.end());
    return out;
}

void DataOrigins::forget(uint32_t start, uint32_t end) {
    if (start >= end) return;
    auto it = runs.upper_bound(start);
    if (it != runs.begin()) --it;
    while (it != runs.end() && it->first < end) {
        uint32_t runStart = it->first;
        Run run = it->second;
        if (run.end <= start) {
            ++it;
            continue;
        }
        // Forgetting [100,200) inside [50,300) erases the run and puts back [50,100) and
        // [200,300).
        it = runs.erase(it);
        // What lies outside [start, end) stays recorded.
        if (runStart < start) runs[runStart] = Run{start, run.origin};
        if (run.end > end) {
            runs[end] = Run{run.end, run.origin};
            break;
        }
    }
}

std::vector<Gap> DataOrigins::takeOrigin(int origin) {
    std::vector<Gap> out;
    for (auto it = runs.begin(); it != runs.end();) {
        if (it->second.origin != origin) {
            ++it;
            continue;
        }
        out.push_back(Gap{it->first, it->second.end});
        it = runs.erase(it);
    }
    return out;
}
