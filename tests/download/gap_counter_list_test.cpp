/*
 * Pins down how counts over half-open byte ranges split, merge and clip when ranges are added or
 * taken away. Single records are tried first, because the list tests build on their arithmetic: a
 * table fixes what adding a delta does to a count. The list is then driven through fixed sequences
 * and through seeded random ones compared with a plain per-byte array. Results are mostly compared
 * as text such as "[0,10)=1[10,15)=2", so order, borders and counts are checked at once.
 */
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "download/GapCounterList.h"
#include "tests/core/capture_ui.h"

namespace {

std::string show(const std::vector<GapCounter>& records) {
    std::string out;
    for (const GapCounter& r : records)
        out += "[" + std::to_string(r.start) + "," + std::to_string(r.end) + ")=" + std::to_string(r.count);
    return out;
}

// Counts don't follow plain addition once large values are involved. 2000 + 1 stays 2000 and 1500
// + 1000 stays 1500, while 2000 - 2000 drops to 0. A sum of 999 comes out as 1000 from either side
// (998 + 1, 1000 - 1), and INT32_MAX + 1 must stay put instead of overflowing.
TEST(GapCounter, CountChangeTable) {
    struct Case {
        int32_t count, delta, result;
    };
    const std::vector<Case> cases = {
        {0, 1, 1},         {3, -1, 2},         {0, -1, -1},       {1000, 1000, 1000}, {1500, 1000, 1500},
        {999, 1000, 1999}, {2000, 1, 2000},    {2000, -1000, 2000}, {2000, -2000, 0}, {5, 2000, 2000},
        {0, 2000, 2000},   {5, -2000, -1995},  {1000, -1, 1000},  {998, 1, 1000},     {1001, -1, 1000},
        {1000, -1000, 0},  {INT32_MAX, 1, INT32_MAX},
    };
    for (const Case& c : cases) {
        GapCounter r(0, 10, c.count);
        r.add(c.delta);
        EXPECT_EQ(r.count, c.result) << c.count << " + " << c.delta;
    }
}

TEST(GapCounter, ReversedRecordIsReportedAndCoversNothing) {
    CaptureUI ui;
    GapCounter r(100, 50, 1);
    EXPECT_EQ(ui.lines, "Bad GapCounter\n");
    // After the report the record is empty, so code that walks from start to end does nothing with
    // it.
    EXPECT_EQ(r.start, r.end);
}

TEST(GapCounterList, ApplyTable) {
    struct Step {
        uint32_t a, b;
        int32_t delta;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::string after;
    };
    const std::vector<Case> cases = {
        {"first record", {{10, 20, 1}}, "[10,20)=1"},
        {"negative on nothing", {{10, 20, -1}}, ""},
        {"same range twice", {{10, 20, 1}, {10, 20, 1}}, "[10,20)=2"},
        {"front of a record", {{10, 20, 1}, {10, 15, 1}}, "[10,15)=2[15,20)=1"},
        {"inside a record", {{10, 20, 1}, {12, 15, 1}}, "[10,12)=1[12,15)=2[15,20)=1"},
        {"tail of a record and past it", {{10, 20, 1}, {15, 30, 1}}, "[10,15)=1[15,20)=2[20,30)=1"},
        {"before a record", {{10, 20, 1}, {0, 15, 1}}, "[0,10)=1[10,15)=2[15,20)=1"},
        {"across a hole", {{0, 10, 1}, {20, 30, 1}, {5, 25, 1}}, "[0,5)=1[5,10)=2[10,20)=1[20,25)=2[25,30)=1"},
        {"negative across a hole", {{0, 10, 2}, {20, 30, 2}, {5, 25, -1}}, "[0,5)=2[5,10)=1[20,25)=1[25,30)=2"},
        {"equal neighbours merge", {{0, 10, 1}, {10, 20, 2}, {10, 20, -1}}, "[0,20)=1"},
        {"clipped at the length", {{90, 200, 1}}, "[90,100)=1"},
        {"beyond the length", {{100, 200, 1}}, ""},
        {"empty range", {{10, 10, 1}}, ""},
        {"reversed range", {{20, 10, 1}}, ""},
        {"marks", {{0, 100, 1}, {20, 40, 2000}, {30, 50, 1000}, {20, 40, -2000}},
         "[0,20)=1[20,40)=0[40,50)=1001[50,100)=1"},
    };
    // A fresh list per case means steps build up within a case but not across cases. In "marks",
    // 20-40 ends as a record with count 0: a count that falls to zero keeps its record, whereas a
    // negative delta over a hole creates none.
    for (const Case& c : cases) {
        GapCounterList list(100);
        for (const Step& s : c.steps) list.apply(s.a, s.b, s.delta);
        // Equal touching neighbours only ever appear merged.
        std::string got = show(list.records());
        EXPECT_EQ(got, c.after) << c.name;
    }
}

// Per-byte model: no value = no record over the byte.
void runRandom(unsigned seed) {
    // The fixed seed makes a failure repeatable from the seed and step in its message.
    std::mt19937 rng(seed);
    const uint32_t length = 60 + seed % 40;
    GapCounterList list(length);
    std::vector<std::optional<int32_t>> model(length);
    const int32_t deltas[] = {1, 1, 1, -1, -1, 1000, -1000, 2000, -2000};
    for (int step = 0; step < 300; step++) {
        // Both ends can exceed the length by up to 19 and may come out equal or reversed, so
        // clipping and ignored ranges are exercised as well.
        uint32_t a = rng() % (length + 20), b = rng() % (length + 20);
        int32_t delta = deltas[rng() % 9];
        list.apply(a, b, delta);
        for (uint32_t x = a; x < b && x < length; x++) {
            if (model[x]) {
                // The model borrows GapCounter's own arithmetic, so this test judges how ranges
                // are split and merged; wrong sums are for CountChangeTable to find.
                GapCounter one(0, 1, *model[x]);
                one.add(delta);
                model[x] = one.count;
            } else if (delta > 0) {
                model[x] = delta;
            }
        }
        std::vector<GapCounter> records = list.records();
        std::vector<std::optional<int32_t>> seen(length);
        for (size_t i = 0; i < records.size(); i++) {
            const GapCounter& r = records[i];
            ASSERT_LT(r.start, r.end) << "seed " << seed << " step " << step << " " << show(records);
            // Must hold before the loop below uses the record's range to index seen.
            ASSERT_LE(r.end, length);
            if (i > 0) {
                ASSERT_LE(records[i - 1].end, r.start) << show(records);
                // Touching records may differ in count, and equal counts may sit on both sides of
                // a hole, but not both together.
                ASSERT_FALSE(records[i - 1].end == r.start && records[i - 1].count == r.count) << show(records);
            }
            for (uint32_t x = r.start; x < r.end; x++) seen[x] = r.count;
        }
        // Comparing optionals tells a byte with count 0 from a byte without a record.
        ASSERT_TRUE(seen == model) << "seed " << seed << " step " << step << " " << show(records);
    }
}

TEST(GapCounterList, RandomAgainstPerByteCounts) {
    for (unsigned seed = 1; seed <= 40; seed++) {
        runRandom(seed);
        // A failed ASSERT leaves just runRandom, so without this check the remaining seeds would
        // still run.
        if (HasFatalFailure()) return;
    }
}

TEST(GapCounterList, CopyClearDump) {
    GapCounterList list(1000), other;
    list.apply(0, 100, 1);
    list.apply(4294967000u, 4294967295u, 1);  // past the length: nothing
    list.copyTo(other);
    EXPECT_EQ(other.getLength(), 1000u);
    EXPECT_EQ(show(other.records()), "[0,100)=1");
    CaptureUI ui;
    other.dump();
    EXPECT_EQ(ui.lines, "#   (start- end)   count\n(1) (0-100) 1\n");
    list.clear();
    EXPECT_TRUE(list.records().empty());
    // Clearing the source list must leave the copy's record in place.
    EXPECT_EQ(other.records().size(), 1u);
}

TEST(GapCounterList, RangesNearTheLargestSize) {
    const uint32_t top = 0xFFFFFFFFu;
    GapCounterList list(top);
    // The ends sit at the top of uint32_t, where computing one past them would wrap to 0. Three
    // nested ranges give counts 3, 2 and 1 from the top down.
    list.apply(top - 10, top, 1);
    list.apply(top - 5, top, 1);
    list.apply(0, top, 1);
    EXPECT_EQ(show(list.records()), "[0,4294967285)=1[4294967285,4294967290)=2[4294967290,4294967295)=3");
}

}  // namespace
