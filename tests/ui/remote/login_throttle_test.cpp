#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "ui/remote/LoginThrottle.h"

namespace {
constexpr uint32_t A = 0x0100007F;  // 127.0.0.1
constexpr uint32_t B = 0x0200007F;  // 127.0.0.2
}  // namespace

TEST(LoginThrottle, WaitDoublesFromFirstToLongestAndHoldsOnlyThatAddress) {
    LoginThrottle throttle;
    int64_t now = 1000;
    EXPECT_TRUE(throttle.mayCheck(A, now));
    int64_t expected = LoginThrottle::FIRST_WAIT_MS;
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(throttle.failed(A, now), expected) << i;
        EXPECT_FALSE(throttle.mayCheck(A, now + expected - 1));
        EXPECT_TRUE(throttle.mayCheck(B, now));  // others are not held back
        now += expected;
        EXPECT_TRUE(throttle.mayCheck(A, now));
        expected = std::min(expected * 2, LoginThrottle::LONGEST_WAIT_MS);
    }
    EXPECT_EQ(throttle.waitLeft(A, now), 0);
}

TEST(LoginThrottle, RefusalsInTheWaitNeitherLengthenItNorGoUnreported) {
    LoginThrottle throttle;
    throttle.failed(A, 0);
    throttle.failed(A, 1000);  // waits 2 s from here
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(throttle.mayCheck(A, 1000 + i));
    auto first = throttle.dueReports(1100);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].ip, A);
    EXPECT_EQ(first[0].refused, 50);
    EXPECT_FALSE(throttle.mayCheck(A, 1200));
    EXPECT_TRUE(throttle.dueReports(1200 + LoginThrottle::REPORT_INTERVAL_MS / 2).empty());
    auto later = throttle.dueReports(1100 + LoginThrottle::REPORT_INTERVAL_MS);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].refused, 1);
    EXPECT_TRUE(throttle.mayCheck(A, 3000));
}

TEST(LoginThrottle, RightLoginForgetsAndQuietAddressStartsAfresh) {
    LoginThrottle throttle;
    for (int i = 0; i < 6; ++i) throttle.failed(A, 0);
    throttle.succeeded(A);
    EXPECT_TRUE(throttle.mayCheck(A, 0));
    EXPECT_EQ(throttle.failed(A, 0), LoginThrottle::FIRST_WAIT_MS);
    throttle.failed(B, 0);
    throttle.failed(B, 1000);
    int64_t later = 3000 + LoginThrottle::FORGET_AFTER_MS + 1;
    EXPECT_EQ(throttle.failed(B, later), LoginThrottle::FIRST_WAIT_MS);
}

TEST(LoginThrottle, KeepsAtMostMaxAddresses) {
    LoginThrottle throttle;
    for (uint32_t i = 0; i < LoginThrottle::MAX_ADDRESSES + 50; ++i) throttle.failed(0x0A000000 + i, i);
    EXPECT_EQ(throttle.addressCount(), LoginThrottle::MAX_ADDRESSES);
    // The newest are still held.
    EXPECT_FALSE(throttle.mayCheck(0x0A000000 + LoginThrottle::MAX_ADDRESSES + 49, 2000));
}

TEST(LoginThrottle, GuessesJudgedAcrossAddressesStayBoundedAndTheOwnerGetsInAfterwards) {
    // Guessers on n loopback addresses (127.0.x.y) in turn, as fast as the door
    // lets them: a login every 2 ms for 60 s. Whatever n, no window of
    // DOOR_WINDOW_MS judges more than DOOR_MOST_FAILURES guesses.
    const uint32_t counts[] = {1, 512, 1100, 2048, 5000};
    for (uint32_t n : counts) {
        LoginThrottle throttle;
        std::vector<int64_t> judged;
        const int64_t stop = 60000;
        uint32_t next = 0;
        for (int64_t now = 0; now < stop; now += 2) {
            uint32_t ip = 0x7F000000u | (0x100u + next++ % n);  // 127.0.1.0 onwards
            if (!throttle.mayCheck(ip, now)) continue;
            throttle.failed(ip, now);
            judged.push_back(now);
        }
        size_t most = 0;
        for (size_t first = 0, last = 0; last < judged.size(); ++last) {
            while (judged[last] - judged[first] >= LoginThrottle::DOOR_WINDOW_MS) ++first;
            most = std::max(most, last - first + 1);
        }
        EXPECT_LE(most, LoginThrottle::DOOR_MOST_FAILURES) << n << " addresses";
        // Enough addresses keep the door busy: it does judge its share.
        if (n >= 512) {
            EXPECT_GE(judged.size(), LoginThrottle::DOOR_MOST_FAILURES) << n << " addresses";
        }
        // The owner, on an address of its own, gets in once the window is past.
        const uint32_t owner = 0x0100007F;
        EXPECT_TRUE(throttle.mayCheck(owner, stop + LoginThrottle::DOOR_WINDOW_MS)) << n << " addresses";
        // Reports stay a handful of lines however many addresses were refused.
        auto reports = throttle.dueReports(stop);
        EXPECT_LE(reports.size(), LoginThrottle::REPORTED_ADDRESSES + 2) << n << " addresses";
    }
}

TEST(LoginThrottle, RefusalsAreReportedByAFewAddressesAndOneCountForTheRest) {
    LoginThrottle throttle;
    const uint32_t many = 40;
    for (uint32_t i = 0; i < many; ++i) {
        throttle.failed(0x0A000000 + i, 0);
        EXPECT_FALSE(throttle.mayCheck(0x0A000000 + i, 1));
        EXPECT_FALSE(throttle.mayCheck(0x0A000000 + i, 2));
    }
    // The door waits now: a fresh address is refused too, and counted apart.
    EXPECT_FALSE(throttle.mayCheck(0x0B000000, 3));
    int named = 0, refused = 0, others = 0, door = 0;
    for (const auto& report : throttle.dueReports(10)) {
        if (report.kind == LoginThrottle::Report::ADDRESS) ++named;
        if (report.kind == LoginThrottle::Report::OTHER_ADDRESSES) others = report.addresses;
        if (report.kind == LoginThrottle::Report::DOOR) door = report.refused;
        if (report.kind != LoginThrottle::Report::DOOR) refused += report.refused;
    }
    EXPECT_EQ(named, int(LoginThrottle::REPORTED_ADDRESSES));
    EXPECT_EQ(others, int(many - LoginThrottle::REPORTED_ADDRESSES));
    EXPECT_EQ(refused, int(2 * many));
    EXPECT_EQ(door, 1);
}
