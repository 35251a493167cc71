// The record of what ended uploads sent, by connection and file: handed out
// once, bounded, and dropped with its connection.
#include <gtest/gtest.h>

#include "transfer/SentRanges.h"

namespace {

// The tag fills the first byte and the other fifteen are zero, so different tags give different
// files.
UniqueID fileOf(unsigned char tag) {
    UniqueID id;
    unsigned char raw[16] = {tag};
    id.set(raw);
    return id;
}

// Only the first slot is set; the tests compare nothing beyond index 0.
SentRanges::Stretches stretch(uint32_t start, uint32_t end) {
    SentRanges::Stretches s;
    s.starts[0] = start;
    s.ends[0] = end;
    return s;
}

}  // namespace

TEST(SentRangesTest, ARecordIsHandedOutOnceToItsConnectionAndFile) {
    SentRanges sent;
    sent.remember(5, fileOf(1), stretch(100, 200));
    sent.remember(0, fileOf(1), stretch(1, 2));  // an unregistered connection
    EXPECT_EQ(sent.count(), 1);

    SentRanges::Stretches out;
    // The rows run in order on one record. The three misses come first to show that a failed
    // recall doesn't use it up; the fourth row takes it, so the same request then fails.
    struct Case {
        const char* what;
        uint64_t connection;
        unsigned char file;
        bool found;
    } cases[] = {
        {"another file", 5, 2, false},
        {"another connection", 6, 1, false},
        {"connection 0", 0, 1, false},
        {"its own", 5, 1, true},
        {"taken already", 5, 1, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sent.recall(c.connection, fileOf(c.file), out), c.found) << c.what;
        if (c.found) {
            EXPECT_EQ(out.ends[0], 200u) << c.what;
        }
    }
}

TEST(SentRangesTest, NewerRecordsReplaceAndTheOldestGo) {
    SentRanges sent;
    sent.remember(5, fileOf(1), stretch(100, 200));
    sent.remember(5, fileOf(1), stretch(300, 400));
    EXPECT_EQ(sent.count(), 1);
    SentRanges::Stretches out;
    ASSERT_TRUE(sent.recall(5, fileOf(1), out));
    EXPECT_EQ(out.starts[0], 300u);

    // The store is empty again after the recall above, so KEPT + 1 connections overfill it by
    // exactly one and connection 1, the oldest, is dropped.
    for (uint64_t c = 1; c <= SentRanges::KEPT + 1; c++) sent.remember(c, fileOf(1), stretch(0, 10));
    EXPECT_EQ(sent.count(), SentRanges::KEPT);
    EXPECT_FALSE(sent.recall(1, fileOf(1), out));
    EXPECT_TRUE(sent.recall(2, fileOf(1), out));

    sent.forget(3);
    EXPECT_FALSE(sent.recall(3, fileOf(1), out));
    // Two are gone from KEPT: connection 2 was taken by its recall and connection 3 was forgotten.
    // The failed recalls removed nothing.
    EXPECT_EQ(sent.count(), SentRanges::KEPT - 2);
}
