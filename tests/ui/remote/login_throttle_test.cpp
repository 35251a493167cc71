#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ui/remote/LoginThrottle.h"

namespace {
// An address as the door sees it: its four bytes in memory order.
uint32_t ip(int a, int b, int c, int d) {
    uint8_t bytes[4] = {uint8_t(a), uint8_t(b), uint8_t(c), uint8_t(d)};
    uint32_t value;
    memcpy(&value, bytes, sizeof value);
    return value;
}

const uint32_t A = ip(127, 0, 0, 1);
const uint32_t SAME_BLOCK = ip(127, 0, 0, 2);
const uint32_t OTHER_BLOCK = ip(127, 0, 1, 1);

// The most judged guesses within any DOOR_WINDOW_MS.
size_t mostInAWindow(const std::vector<int64_t>& judged) {
    size_t most = 0;
    for (size_t first = 0, last = 0; last < judged.size(); ++last) {
        while (judged[last] - judged[first] >= LoginThrottle::DOOR_WINDOW_MS) ++first;
        most = std::max(most, last - first + 1);
    }
    return most;
}
}  // namespace

TEST(LoginThrottle, BlockIsTheAddressWithItsHostBitsCleared) {
    struct Case { uint32_t address; uint32_t block; const char* text; };
    const Case cases[] = {
        {ip(127, 0, 0, 1), ip(127, 0, 0, 0), "127.0.0.0/24"},
        {ip(127, 0, 0, 255), ip(127, 0, 0, 0), "127.0.0.0/24"},
        {ip(10, 20, 30, 40), ip(10, 20, 30, 0), "10.20.30.0/24"},
        {ip(255, 255, 255, 255), ip(255, 255, 255, 0), "255.255.255.0/24"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LoginThrottle::blockOf(c.address), c.block);
        zq_str text;
        LoginThrottle::blockText(LoginThrottle::blockOf(c.address), text);
        EXPECT_STREQ(text.c_str(), c.text);
    }
}

TEST(LoginThrottle, WaitDoublesFromFirstToLongestAndHoldsTheWholeBlockOnly) {
    LoginThrottle throttle;
    int64_t now = 1000;
    EXPECT_TRUE(throttle.mayCheck(A, now));
    int64_t expected = LoginThrottle::FIRST_WAIT_MS;
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(throttle.failed(A, now), expected) << i;
        EXPECT_FALSE(throttle.mayCheck(A, now + expected - 1));
        // Another address of the block is the same source; another block is not held back.
        EXPECT_FALSE(throttle.mayCheck(SAME_BLOCK, now + expected - 1));
        EXPECT_EQ(throttle.waitLeft(SAME_BLOCK, now), expected);
        EXPECT_TRUE(throttle.mayCheck(OTHER_BLOCK, now));
        now += expected;
        EXPECT_TRUE(throttle.mayCheck(SAME_BLOCK, now));
        expected = std::min(expected * 2, LoginThrottle::LONGEST_WAIT_MS);
    }
    EXPECT_EQ(throttle.waitLeft(A, now), 0);
    EXPECT_EQ(throttle.sourceCount(), 1u);
}

TEST(LoginThrottle, RefusalsInTheWaitNeitherLengthenItNorGoUnreported) {
    LoginThrottle throttle;
    throttle.failed(A, 0);
    throttle.failed(SAME_BLOCK, 1000);  // the block waits 2 s from here
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(throttle.mayCheck(i % 2 ? A : SAME_BLOCK, 1000 + i));
    auto first = throttle.dueReports(1100);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].kind, LoginThrottle::Report::BLOCK);
    EXPECT_EQ(first[0].ip, LoginThrottle::blockOf(A));
    EXPECT_EQ(first[0].refused, 50);
    EXPECT_FALSE(throttle.mayCheck(A, 1200));
    EXPECT_TRUE(throttle.dueReports(1200 + LoginThrottle::REPORT_INTERVAL_MS / 2).empty());
    auto later = throttle.dueReports(1100 + LoginThrottle::REPORT_INTERVAL_MS);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].refused, 1);
    EXPECT_TRUE(throttle.mayCheck(A, 3000));
}

TEST(LoginThrottle, QuietBlockStartsAfresh) {
    LoginThrottle throttle;
    throttle.failed(A, 0);
    throttle.failed(A, 1000);
    int64_t later = 3000 + LoginThrottle::FORGET_AFTER_MS + 1;
    EXPECT_EQ(throttle.failed(SAME_BLOCK, later), LoginThrottle::FIRST_WAIT_MS);
}

TEST(LoginThrottle, KeepsAtMostMaxSources) {
    LoginThrottle throttle;
    auto block = [](uint32_t i) { return ip(10, int(i >> 8 & 0xFF), int(i & 0xFF), 7); };
    for (uint32_t i = 0; i < LoginThrottle::MAX_SOURCES + 50; ++i) throttle.failed(block(i), i);
    EXPECT_EQ(throttle.sourceCount(), LoginThrottle::MAX_SOURCES);
    // The newest are still held.
    EXPECT_GT(throttle.waitLeft(block(LoginThrottle::MAX_SOURCES + 49), 2000), 0);
}

TEST(LoginThrottle, AnAddressThatLoggedInRightlyKeepsAWayInThatNeitherItsBlockNorTheDoorTakes) {
    LoginThrottle throttle;
    throttle.succeeded(A, 0);
    EXPECT_TRUE(throttle.isTrusted(A));
    EXPECT_FALSE(throttle.isTrusted(SAME_BLOCK));
    // Guessing from its own block and from 40 others: both wait.
    for (int i = 0; i < 40; ++i) throttle.failed(ip(127, 1, i, 1), 10);
    throttle.failed(SAME_BLOCK, 10);
    EXPECT_TRUE(throttle.doorWaiting(20));
    EXPECT_FALSE(throttle.mayCheck(SAME_BLOCK, 20));
    EXPECT_FALSE(throttle.mayCheck(ip(127, 9, 9, 9), 20));
    EXPECT_TRUE(throttle.mayCheck(A, 20));
    EXPECT_EQ(throttle.waitLeft(A, 20), 0);
    zq_str source;
    throttle.sourceText(A, source);
    EXPECT_STREQ(source.c_str(), "127.0.0.1");
    throttle.sourceText(SAME_BLOCK, source);
    EXPECT_STREQ(source.c_str(), "127.0.0.0/24");

    // Its own wrong logins make it wait as a source does, and a few of them
    // make it a stranger again, held by its block and the door.
    int64_t now = 100;
    int64_t expected = LoginThrottle::FIRST_WAIT_MS;
    for (int i = 0; i < LoginThrottle::TRUSTED_MOST_FAILURES; ++i) {
        EXPECT_TRUE(throttle.mayCheck(A, now)) << i;
        EXPECT_EQ(throttle.failed(A, now), expected) << i;
        EXPECT_FALSE(throttle.mayCheck(A, now + expected - 1)) << i;
        now += expected;
        expected *= 2;
    }
    EXPECT_FALSE(throttle.isTrusted(A));
    EXPECT_FALSE(throttle.mayCheck(A, now));
    // A right login gives the way in back.
    throttle.succeeded(A, now);
    EXPECT_TRUE(throttle.mayCheck(A, now));
}

TEST(LoginThrottle, KeepsTheNewestTrustedAddresses) {
    LoginThrottle throttle;
    const uint32_t count = LoginThrottle::MAX_TRUSTED_ADDRESSES + 3;
    for (uint32_t i = 0; i < count; ++i) throttle.succeeded(ip(192, 168, 0, int(i)), i);
    EXPECT_EQ(throttle.trustedCount(), LoginThrottle::MAX_TRUSTED_ADDRESSES);
    EXPECT_FALSE(throttle.isTrusted(ip(192, 168, 0, 0)));
    EXPECT_TRUE(throttle.isTrusted(ip(192, 168, 0, int(count - 1))));
}

TEST(LoginThrottle, GuessesJudgedStayBoundedAndTheOwnerWhoLoggedInBeforeGetsInMeanwhile) {
    // Guessers on n addresses in turn, as fast as the door lets them: a login
    // every 2 ms for 60 s, while the owner, who logged in rightly before, tries
    // once a second. Spread over many blocks, no window of DOOR_WINDOW_MS judges
    // more than DOOR_MOST_FAILURES guesses; inside one block the block's wait
    // judges far fewer.
    struct Case { const char* what; uint32_t addresses; bool oneBlock; size_t mostJudged; };
    const Case cases[] = {
        {"one address", 1, true, 8},
        {"one /24", 254, true, 8},
        {"512 blocks", 512, false, LoginThrottle::DOOR_MOST_FAILURES},
        {"2048 blocks", 2048, false, LoginThrottle::DOOR_MOST_FAILURES},
        {"5000 blocks", 5000, false, LoginThrottle::DOOR_MOST_FAILURES},
    };
    const uint32_t owner = ip(127, 0, 0, 1);
    for (const Case& c : cases) {
        LoginThrottle throttle;
        throttle.succeeded(owner, 0);
        std::vector<int64_t> judged;
        const int64_t stop = 60000;
        uint32_t next = 0;
        int ownerIn = 0, ownerTries = 0;
        for (int64_t now = 0; now < stop; now += 2) {
            uint32_t n = next++ % c.addresses;
            // The one /24 is the owner's own block.
            uint32_t guesser = c.oneBlock ? ip(127, 0, 0, int(2 + n)) : ip(127, int(1 + n / 256), int(n % 256), 1);
            if (throttle.mayCheck(guesser, now)) {
                throttle.failed(guesser, now);
                judged.push_back(now);
            }
            if (now % 1000 == 0) {
                ++ownerTries;
                if (throttle.mayCheck(owner, now)) ++ownerIn;
            }
        }
        EXPECT_LE(mostInAWindow(judged), c.mostJudged) << c.what;
        EXPECT_GE(judged.size(), 1u) << c.what;
        // Enough blocks keep the door busy: it does judge its share.
        if (!c.oneBlock) {
            EXPECT_GE(judged.size(), LoginThrottle::DOOR_MOST_FAILURES) << c.what;
        }
        EXPECT_EQ(ownerIn, ownerTries) << c.what;
        // Reports stay a handful of lines however many sources were refused.
        auto reports = throttle.dueReports(stop);
        EXPECT_LE(reports.size(), LoginThrottle::REPORTED_SOURCES + 2) << c.what;
    }
}

TEST(LoginThrottle, RefusalsAreReportedByAFewSourcesAndOneCountForTheRest) {
    LoginThrottle throttle;
    const uint32_t many = 40;
    for (uint32_t i = 0; i < many; ++i) {
        uint32_t guesser = ip(10, 0, int(i), 1);
        throttle.failed(guesser, 0);
        EXPECT_FALSE(throttle.mayCheck(guesser, 1));
        EXPECT_FALSE(throttle.mayCheck(guesser, 2));
    }
    // The door waits now: a fresh block is refused too, and counted apart.
    EXPECT_FALSE(throttle.mayCheck(ip(11, 0, 0, 1), 3));
    int named = 0, refused = 0, others = 0, door = 0;
    for (const auto& report : throttle.dueReports(10)) {
        if (report.kind == LoginThrottle::Report::BLOCK) ++named;
        if (report.kind == LoginThrottle::Report::OTHER_SOURCES) others = report.sources;
        if (report.kind == LoginThrottle::Report::DOOR) door = report.refused;
        if (report.kind != LoginThrottle::Report::DOOR) refused += report.refused;
    }
    EXPECT_EQ(named, int(LoginThrottle::REPORTED_SOURCES));
    EXPECT_EQ(others, int(many - LoginThrottle::REPORTED_SOURCES));
    EXPECT_EQ(refused, int(2 * many));
    EXPECT_EQ(door, 1);
}
