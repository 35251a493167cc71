// When a file's change stamp proves the file unchanged: only once the clock
// has left the tick of the file's last change (whole seconds on file systems
// that keep no more), so that any later write leaves another stamp.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "download/partial/SettledStamp.h"
#include "tests/download/partial_file_support.h"

namespace {

constexpr int64_t MS = 1'000'000;
constexpr int64_t SECOND = 1'000'000'000;

zq_change_stamp changedAt(int64_t ns) {
    zq_change_stamp stamp;
    stamp.changed_ns = ns;
    stamp.modified_ns = ns;
    return stamp;
}

}  // namespace

TEST(SettledStampTest, ASettledStampIsOneFromBeforeTheClocksLastTick) {
    struct Case {
        int64_t changed, now, tick, wait;
    };
    const int64_t t = 1'700'000'000 * SECOND + 123'456'789;
    const Case cases[] = {
        // Changed in the current tick (4 ms): not settled until two ticks of at
        // least 10 ms have gone by.
        {t, t, 4 * MS, 20 * MS},
        {t, t + 5 * MS, 4 * MS, 15 * MS},
        {t, t + 20 * MS, 4 * MS, 0},
        // A coarser clock waits its own ticks.
        {t, t + 20 * MS, 50 * MS, 80 * MS},
        {t, t + 100 * MS, 50 * MS, 0},
        // Whole seconds: the file system keeps no finer time.
        {1'700'000'000 * SECOND, 1'700'000'000 * SECOND + 500 * MS, 4 * MS, 1'500'000'001},
        {1'700'000'000 * SECOND, 1'700'000'002 * SECOND + 1, 4 * MS, 0},
        // Changed a little ahead of the clock: waits; far ahead (the clock was
        // set back): settled, a write now leaves another time.
        {t + 5 * MS, t, 4 * MS, 25 * MS},
        {t + 2 * SettledStamp::FAR_AHEAD_NS, t, 4 * MS, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.changed - c.now);
        EXPECT_EQ(SettledStamp::waitNs(changedAt(c.changed), c.now, c.tick), c.wait);
    }
}

TEST(SettledStampTest, TakeWaitsForTheStampToSettleAndAWriteThenChangesIt) {
    pftest::TempRoot root;
    std::string path = root.path + "/f";
    { std::ofstream(path) << "abc"; }
    zq_change_stamp settled;
    ASSERT_TRUE(SettledStamp::take(path.c_str(), settled));
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    EXPECT_EQ(SettledStamp::waitNs(settled, int64_t(now.tv_sec) * SECOND + now.tv_nsec, 0), 0);
    // A write of the same length, right after: the stamp differs.
    { std::ofstream(path) << "xyz"; }
    zq_change_stamp after;
    ASSERT_TRUE(zq_get_change_stamp(path.c_str(), after));
    EXPECT_FALSE(after == settled);
    EXPECT_FALSE(SettledStamp::take((root.path + "/none").c_str(), after));
}
