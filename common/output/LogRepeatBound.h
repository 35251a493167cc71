#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Keeps log lines that strangers can repeat at will (a peer asking again and
// again for a file list) from filling the disk: of the lines of one kind, at most
// LINES_PER_INTERVAL are written in each INTERVAL_MS; the others are only counted,
// and the count is written as one line once the interval is over. A kind is the
// format text of its line, so the kinds are as few as the program's own texts.
class LogRepeatBound {
public:
    static constexpr int LINES_PER_INTERVAL = 5;
    static constexpr int64_t INTERVAL_MS = 60000;

    // Whether a line of this kind may be written now; false counts it instead.
    bool admit(const char* kind, int64_t nowMs);

    struct Count {
        std::string kind;
        int lines;  // lines of the kind left out in the interval that ended
    };
    // The kinds whose interval is over with lines left out (all of them when
    // everything ends); their counts restart.
    std::vector<Count> due(int64_t nowMs, bool all = false);

private:
    struct Kind {
        int64_t intervalStart = 0;
        int written = 0;
        int counted = 0;
    };
    std::map<std::string, Kind> kinds;
};
