#include <gtest/gtest.h>

#include "common/output/LogRepeatBound.h"

namespace {
constexpr const char* LIST = "Sending Shared File List (%s): %s";
constexpr const char* DIRS = "Sending Shared Directory List: %s";
constexpr int64_t T = LogRepeatBound::INTERVAL_MS;
constexpr int N = LogRepeatBound::LINES_PER_INTERVAL;
}  // namespace

TEST(LogRepeatBound, EachKindWritesItsShareAndCountsTheRestPerInterval) {
    LogRepeatBound bound;
    struct Step { int64_t at; const char* kind; int times; int admitted; };
    const Step steps[] = {
        {0, LIST, N + 7, N},        // a flood: N lines, 7 counted
        {10, DIRS, 3, 3},           // another kind has its own share
        {T / 2, LIST, 100, 0},      // still the same interval
    };
    for (const Step& s : steps) {
        int admitted = 0;
        for (int i = 0; i < s.times; ++i) admitted += bound.admit(s.kind, s.at) ? 1 : 0;
        EXPECT_EQ(admitted, s.admitted) << s.kind << " at " << s.at;
    }
    EXPECT_TRUE(bound.due(T - 1).empty());
    auto due = bound.due(T);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].kind, LIST);
    EXPECT_EQ(due[0].lines, 107);
    // A new interval with a full share; nothing is counted twice.
    int admitted = 0;
    for (int i = 0; i < N + 1; ++i) admitted += bound.admit(LIST, T + 1) ? 1 : 0;
    EXPECT_EQ(admitted, N);
    EXPECT_TRUE(bound.due(T + 2).empty());
    due = bound.due(0, true);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].lines, 1);
}

TEST(LogRepeatBound, LinesWrittenStayBoundedWhateverTheRate) {
    // One request a millisecond for ten intervals: the lines written (kept ones
    // and counts) stay within one share and one count per interval, and every
    // request is either written or counted.
    LogRepeatBound bound;
    int kept = 0, countLines = 0, counted = 0;
    const int64_t end = 10 * T;
    for (int64_t now = 0; now < end; ++now) {
        for (const auto& c : bound.due(now)) {
            ++countLines;
            counted += c.lines;
        }
        if (bound.admit(LIST, now)) ++kept;
    }
    for (const auto& c : bound.due(end, true)) {
        ++countLines;
        counted += c.lines;
    }
    EXPECT_EQ(kept + counted, end);
    EXPECT_LE(kept, 10 * N);
    EXPECT_LE(countLines, 10);
}
