#include <gtest/gtest.h>

#include <cstdint>

#include "net/ByteBudget.h"

TEST(ByteBudget, LimitsGiveBytesPerMillisecond) {
    struct Case {
        double limit;
        int64_t ms;
        int64_t bytes;
    } cases[] = {
        {0, 100, ByteBudget::UNLIMITED},    // 0 is unlimited
        {-3, 100, ByteBudget::UNLIMITED},   // so is anything not above 0
        {12.7, 1, 12},                      // the fraction waits for the next pass
        {12.7, 100, 1270},
        {1, 305, 305},
        {0.5, 1, 0},
        {1e9, 1000, ByteBudget::UNLIMITED}, // never overflows, counts as unlimited
        {1e300, 1000000, ByteBudget::UNLIMITED},
    };
    for (const Case& c : cases) {
        double carry = 0;
        EXPECT_EQ(ByteBudget::forLimit(c.limit, c.ms, carry), c.bytes) << c.limit << " x " << c.ms;
        EXPECT_GE(carry, 0);
        EXPECT_LT(carry, 1);
    }
}

// Passes of 1 ms at limits below 1 KB/s still move bytes: the remainder carries.
TEST(ByteBudget, FractionalLimitsCarryTheRemainder) {
    for (double limit : {0.3, 0.5, 0.01, 2.75, 12.7}) {
        double carry = 0;
        int64_t total = 0;
        for (int pass = 0; pass < 10000; pass++) total += ByteBudget::forLimit(limit, 1, carry);
        EXPECT_NEAR(static_cast<double>(total), limit * 10000, 1.0) << limit;
    }
}

TEST(ByteBudget, SpendNeverGoesBelowZero) {
    int64_t budget = 10;
    ByteBudget::spend(budget, 4);
    EXPECT_EQ(budget, 6);
    ByteBudget::spend(budget, 100);
    EXPECT_EQ(budget, 0);
}
