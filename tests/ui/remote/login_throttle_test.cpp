#include <gtest/gtest.h>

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
