/*
 * Tests zq_time arithmetic and comparison, the clock behind it, sleeping and random numbers. The
 * arithmetic tests use fixed times built by at, so they do not depend on the clock; the others
 * compare clock readings taken before and after a call. Time limits are loose on purpose, since a
 * busy machine may delay a thread. Several cases use spans that do not fit in 32-bit milliseconds.
 */
#include "zqmin/threads/linux/zq_threads.h"

#include <gtest/gtest.h>
#include <time.h>
#include <vector>

namespace {

// Starts from zq_time(0) because the default constructor reads the clock; both fields are then set
// directly, without any carry.
zq_time at(int64_t seconds, int32_t microseconds)
{
    zq_time t(0);
    t.seconds = seconds;
    t.microseconds = microseconds;
    return t;
}

} // namespace

TEST(Time, FromMilliseconds)
{
    zq_time t(1500);
    EXPECT_EQ(t.seconds, 1);
    EXPECT_EQ(t.microseconds, 500000);
    // 40 days are 3,456,000,000 ms, above the 32-bit signed limit of 2,147,483,647. The int64_t
    // operand makes the whole product 64-bit.
    zq_time large(int64_t(40) * 24 * 3600 * 1000);
    EXPECT_EQ(large.seconds, 40 * 24 * 3600);
    EXPECT_EQ(large.microseconds, 0);
}

TEST(Time, AddMillisecondsTable)
{
    struct Case {
        int64_t seconds;
        int32_t microseconds;
        int64_t add;
        int64_t expected_seconds;
        int32_t expected_microseconds;
    } cases[] = {
        {10, 200000, -1500, 8, 700000},
        {10, 200000, 1500, 11, 700000},
        {0, 999999, 1, 1, 999},
        {5, 0, -1, 4, 999000},
        {1, 500000, 500, 2, 0},
        {1, 500000, -500, 1, 0},
        {0, 0, int64_t(30) * 86400 * 1000, 30 * 86400, 0},
        {7, 123456, 0, 7, 123456},
    };
    // The microseconds must end up between 0 and 999,999, with carry or borrow in the seconds.
    // 10.2 s less 1,500 ms is 8.7 s, so 8 and 700000; 999,999 us plus 1 ms is 1,000,999 us, so 1
    // and 999.
    for (const Case& c : cases) {
        zq_time t = at(c.seconds, c.microseconds);
        t.add_ms(c.add);
        EXPECT_EQ(t.seconds, c.expected_seconds) << c.seconds << "s " << c.microseconds << "us + " << c.add;
        EXPECT_EQ(t.microseconds, c.expected_microseconds) << c.seconds << "s " << c.microseconds << "us + " << c.add;
    }
}

TEST(Time, MillisecondsSinceTable)
{
    struct Case {
        zq_time a;
        zq_time b;
        int64_t expected;
    } cases[] = {
        {at(1, 0), at(0, 999999), 1},
        {at(0, 999999), at(1, 0), -1},
        {at(2, 500), at(2, 400), 0},
        {at(5, 250000), at(3, 750000), 1500},
        // Past the 24.8 days where 32-bit milliseconds overflow.
        {at(3000000, 0), at(0, 0), 3000000000LL},
    };
    // The result is in whole milliseconds and can differ from the true gap by almost one: 1 us
    // across a second boundary counts as 1, while 100 us within one millisecond counts as 0.
    for (const Case& c : cases)
        EXPECT_EQ(zq_time::ms_since(c.a, c.b), c.expected);
}

TEST(Time, ComparisonsTable)
{
    struct Case {
        zq_time a;
        zq_time b;
        bool less, greater;
    } cases[] = {
        {at(1, 5), at(1, 5), false, false},
        {at(1, 5), at(1, 6), true, false},
        {at(2, 0), at(1, 999999), false, true},
        {at(-1, 0), at(0, 0), true, false},
    };
    // Seconds decide first, so (2, 0) is greater than (1, 999999). For equal times both flags are
    // false, which makes <= and >= true.
    for (const Case& c : cases) {
        EXPECT_EQ(c.a < c.b, c.less);
        EXPECT_EQ(c.a > c.b, c.greater);
        EXPECT_EQ(c.a <= c.b, !c.greater);
        EXPECT_EQ(c.a >= c.b, !c.less);
    }
}

TEST(Time, NowIsOnTheMonotonicClock)
{
    timespec before, after;
    clock_gettime(CLOCK_MONOTONIC, &before);
    // Both readings are taken between before and after on the same clock, so they must lie within
    // those bounds. The order of these calls matters.
    zq_time now;
    int64_t now_ms = zq_now_ms();
    clock_gettime(CLOCK_MONOTONIC, &after);
    EXPECT_GE(now.seconds, before.tv_sec);
    EXPECT_LE(now.seconds, after.tv_sec);
    EXPECT_GE(now_ms, int64_t(before.tv_sec) * 1000 + before.tv_nsec / 1000000);
    EXPECT_LE(now_ms, int64_t(after.tv_sec) * 1000 + after.tv_nsec / 1000000);
}

TEST(Time, SleepsForTheGivenTimeAndNeverForANegativeOne)
{
    zq_time start;
    zq_sleep_ms(30);
    // 29 and not 30 leaves a millisecond for rounding.
    EXPECT_GE(zq_time::ms_since(zq_time(), start), 29);

    // Takes a new start time, so the sleep above is not counted.
    start.now();
    zq_sleep_ms(-1000);
    zq_sleep(-1);
    zq_sleep(0);
    zq_sleep_ms(0);
    EXPECT_LT(zq_time::ms_since(zq_time(), start), 5000);  // not a wrapped, endless sleep
}

TEST(Random, StaysBelowTheBound)
{
    zq_seed_random();
    for (int n : {1, 2, 10, 1000}) {
        std::vector<int> hits(n, 0);
        for (int i = 0; i < 20000; i++) {
            int value = zq_random(n);
            ASSERT_GE(value, 0);
            ASSERT_LT(value, n);
            hits[value]++;
        }
        // With 10 values, 20,000 draws give about 2,000 hits each, so an empty slot means a value
        // is practically never produced. For 1,000 values only the range is checked.
        if (n <= 10) {
            for (int v = 0; v < n; v++)
                EXPECT_GT(hits[v], 0) << n;
        }
    }
    // No number lies below a bound of 0, so 0 is returned as a special case.
    EXPECT_EQ(zq_random(0), 0);
}
