#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "download/partial/GapList.h"

// Which source wrote which bytes of a file that no crumb or part check has
// confirmed yet. Sources are small numbers given by the caller; bytes of no
// known source are simply not recorded. A run is forgotten once its bytes are
// verified or put back for download.
class DataOrigins {
public:
    // Runs kept at most; bytes written beyond it are not recorded (their
    // source escapes blame, the bytes are still checked).
    static constexpr size_t MAX_ORIGIN_RUNS = 65536;

    // Records that origin wrote [start, end); a negative origin (no known
    // source) records nothing there, and forgets who wrote it before.
    void wrote(uint32_t start, uint32_t end, int origin);
    // The origins with bytes in [start, end), each once, in ascending order.
    std::vector<int> originsIn(uint32_t start, uint32_t end) const;
    // Forgets whatever is recorded inside [start, end).
    void forget(uint32_t start, uint32_t end);
    // The ranges of one origin, which are forgotten.
    std::vector<Gap> takeOrigin(int origin);
    size_t runCount() const { return runs.size(); }

private:
    struct Run {
        uint32_t end;
        int origin;
    };
    // Non-overlapping runs by start.
    std::map<uint32_t, Run> runs;
};
