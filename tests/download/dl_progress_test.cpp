// The crumb chooser: the table built from the gaps, the preferred order (rarest,
// then nearest completion), weight changes, range picking for peers and for
// sources that have the whole file, and ranges given back.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>
#include <vector>

#include "../core/capture_ui.h"
#include "common/bits/BoolArray.h"
#include "download/DLProgress.h"
#include "download/partial/GapList.h"

namespace {

constexpr uint32_t C = DLProgress::CRUMB_SIZE;
constexpr uint32_t HALF = C / 2;

BoolArray allBits(uint32_t count) {
    BoolArray map(count);
    map.setAll(true);
    return map;
}

BoolArray bits(uint32_t count, std::vector<uint32_t> set) {
    BoolArray map(count);
    for (uint32_t i : set) map.set(i, true);
    return map;
}

std::vector<uint32_t> sorted(std::vector<uint32_t> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(DLProgress, NewDownloadSplitsWholeCrumbsInHalves) {
    GapList gaps;
    gaps.addGap(0, 1000000);
    DLProgress progress;
    progress.init(&gaps, 1000000);
    ASSERT_EQ(progress.getCrumbCount(), 3u);
    EXPECT_EQ(progress.gapsOf(0), (std::vector<Gap>{{0, HALF}, {HALF, C}}));
    EXPECT_EQ(progress.gapsOf(1), (std::vector<Gap>{{C, C + HALF}, {C + HALF, 2 * C}}));
    EXPECT_EQ(progress.gapsOf(2), (std::vector<Gap>{{2 * C, 1000000}}));
    for (uint32_t i = 0; i < 3; i++) EXPECT_EQ(progress.getWeight(i), 0);
    // The short last crumb misses the fewest bytes: it is preferred.
    EXPECT_EQ(progress.order().front(), 2u);
    EXPECT_TRUE(progress.hasGaps());
    EXPECT_FALSE(progress.allCrumbsAvailable());
}

TEST(DLProgress, CompleteCrumbsAreDoneAndSortLast) {
    GapList gaps;
    gaps.addGap(C + 100, 2 * C);   // crumb 1 half done, crumbs 0 and 2 complete
    gaps.addGap(3 * C, 4 * C);     // crumb 3 missing entirely
    DLProgress progress;
    progress.init(&gaps, 4 * C);
    EXPECT_EQ(progress.getWeight(0), -1);
    EXPECT_EQ(progress.getWeight(2), -1);
    EXPECT_EQ(progress.getWeight(1), 0);
    // A half downloaded crumb comes before an empty one of the same weight.
    std::vector<uint32_t> order = progress.order();
    EXPECT_EQ(order[0], 1u);
    EXPECT_EQ(order[1], 3u);
    EXPECT_EQ(sorted({order[2], order[3]}), (std::vector<uint32_t>{0, 2}));
    // Done crumbs count as available.
    BoolArray map = bits(4, {1, 3});
    progress.changeWeight(&map, 1);
    EXPECT_TRUE(progress.allCrumbsAvailable());
}

TEST(DLProgress, EqualCrumbsKeepARandomPermutation) {
    GapList gaps;
    gaps.addGap(0, 40 * C);
    DLProgress progress;
    progress.init(&gaps, 40 * C);
    std::vector<uint32_t> order = progress.order();
    std::vector<uint32_t> identity(40);
    for (uint32_t i = 0; i < 40; i++) identity[i] = i;
    EXPECT_EQ(sorted(order), identity);
}

TEST(DLProgress, RarestCrumbFirstAndWeightsClampAtZero) {
    CaptureUI ui;
    GapList gaps;
    gaps.addGap(0, 3 * C);
    DLProgress progress;
    progress.init(&gaps, 3 * C);
    BoolArray common = bits(3, {0, 2});
    progress.changeWeight(&common, 1);
    EXPECT_EQ(progress.order().front(), 1u);
    EXPECT_EQ(progress.getWeight(0), 1);

    // A map of another size is ignored without a word.
    BoolArray wrong = allBits(4);
    progress.changeWeight(&wrong, 5);
    progress.changeWeight(nullptr, 5);
    EXPECT_EQ(progress.getWeight(0), 1);
    EXPECT_EQ(ui.printed, "");

    BoolArray one = bits(3, {1});
    progress.changeWeight(&one, -1);
    EXPECT_EQ(progress.getWeight(1), 0);
    EXPECT_EQ(ui.printed, "DLProgress::changeWeight\n");

    // Moving a map: crumb 0 lost, crumb 1 gained.
    BoolArray before = bits(3, {0}), after = bits(3, {1});
    progress.changeCrumbs(&before, &after, 1);
    EXPECT_EQ(progress.getWeight(0), 0);
    EXPECT_EQ(progress.getWeight(1), 1);
    progress.changeCrumbs(&after, &before, 3);
    EXPECT_EQ(progress.getWeight(1), 0);
    EXPECT_NE(ui.printed.find("DLProgress::changeCrumbs\n"), std::string::npos);
}

TEST(DLProgress, VerifiedAndResetCrumbs) {
    CaptureUI ui;
    GapList gaps;
    gaps.addGap(0, 2 * C + 10);
    DLProgress progress;
    progress.init(&gaps, 2 * C + 10);
    progress.gotCrumb(0);
    EXPECT_EQ(progress.getWeight(0), -1);
    EXPECT_EQ(progress.order().back(), 0u);
    // A done crumb keeps its mark whatever the maps say.
    BoolArray all = allBits(3);
    progress.changeWeight(&all, 2);
    EXPECT_EQ(progress.getWeight(0), -1);

    progress.gotCrumb(3);
    EXPECT_EQ(ui.printed, "ERROR: DLProgress::gotCrumb(3) 3\n");

    // Fetched again in full, from the sources that have it.
    progress.resetCrumb(2);
    EXPECT_EQ(progress.getWeight(2), 2);
    EXPECT_EQ(progress.gapsOf(2), (std::vector<Gap>{{2 * C, 2 * C + 10}}));
    progress.resetCrumb(0);
    EXPECT_EQ(progress.getWeight(0), 2);
    EXPECT_EQ(progress.gapsOf(0), (std::vector<Gap>{{0, C}}));
    progress.resetCrumb(7);  // out of range: nothing
}

TEST(DLProgress, SourcesStillCountAfterTheirCrumbsWereVerifiedOrReset) {
    // Two sources with the whole file, and a third that comes while crumb 1 is
    // done: every crumb fetched again stays counted for each of them, and each
    // source that leaves takes away only what it added, never below nothing.
    CaptureUI ui;
    GapList gaps;
    gaps.addGap(0, 3 * C);
    DLProgress progress;
    progress.init(&gaps, 3 * C);
    BoolArray all = allBits(3);
    progress.changeWeight(&all, 1);
    progress.changeWeight(&all, 1);
    progress.resetCrumb(0);      // its check failed
    progress.gotCrumb(1);
    BoolArray third = bits(3, {1, 2});
    progress.changeWeight(&third, 1);
    EXPECT_EQ(progress.getWeight(1), -1);
    progress.resetCrumb(1);      // its part failed after all
    EXPECT_EQ(progress.getWeight(0), 2);
    EXPECT_EQ(progress.getWeight(1), 3);
    EXPECT_EQ(progress.getWeight(2), 3);
    // A source whose map changes while a crumb is done moves its count along.
    progress.gotCrumb(2);
    BoolArray less = bits(3, {1});
    progress.changeCrumbs(&third, &less, 1);
    progress.resetCrumb(2);
    EXPECT_EQ(progress.getWeight(2), 2);
    progress.changeWeight(&less, -1);
    progress.changeWeight(&all, -1);
    progress.changeWeight(&all, -1);
    for (uint32_t i = 0; i < 3; i++) EXPECT_EQ(progress.getWeight(i), 0) << i;
    EXPECT_EQ(ui.printed, "");
}

TEST(DLProgress, PickRangeWithAndWithoutLimit) {
    GapList gaps;
    gaps.addGap(0, C);
    DLProgress progress;
    progress.init(&gaps, C);
    BoolArray map = allBits(1);
    uint32_t start = 1, end = 1;
    ASSERT_TRUE(progress.pickRange(&map, start, end, 184320));
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(end, 184320u);
    EXPECT_EQ(progress.gapsOf(0), (std::vector<Gap>{{184320, HALF}, {HALF, C}}));

    ASSERT_TRUE(progress.pickRange(&map, start, end, 0));
    EXPECT_EQ(start, 184320u);
    EXPECT_EQ(end, HALF);
    ASSERT_TRUE(progress.pickRange(&map, start, end, 0));
    EXPECT_EQ(start, HALF);
    EXPECT_EQ(end, C);
    EXPECT_FALSE(progress.pickRange(&map, start, end, 0));
    EXPECT_FALSE(progress.hasGaps());

    // Handing a range back makes its missing bytes pickable again.
    gaps.fill(0, 1000);
    progress.refreshCrumb(0, HALF);
    EXPECT_EQ(progress.gapsOf(0), (std::vector<Gap>{{1000, HALF}}));
    progress.refreshCrumb(5, 5);  // empty: nothing
    EXPECT_EQ(progress.gapsOf(0).size(), 1u);
}

TEST(DLProgress, ARangeGivenBackTwiceIsOfferedOnce) {
    // A reset crumb is offered whole; a source that held a request in it gives
    // that back too: each missing byte is handed out once, not twice.
    GapList gaps;
    gaps.addGap(0, 2 * C);
    DLProgress progress;
    progress.init(&gaps, 2 * C);
    progress.resetCrumb(1);
    EXPECT_EQ(progress.gapsOf(1), (std::vector<Gap>{{C, 2 * C}}));
    progress.refreshCrumb(C + 1000, C + 2000);
    progress.refreshCrumb(C, 2 * C);
    EXPECT_EQ(progress.gapsOf(1), (std::vector<Gap>{{C, 2 * C}}));

    // Picked, then given back in overlapping pieces: only the missing rest is added.
    BoolArray map = bits(2, {1});
    uint32_t start = 0, end = 0;
    ASSERT_TRUE(progress.pickRange(&map, start, end, 1000));
    EXPECT_EQ(start, C);
    EXPECT_EQ(end, C + 1000);
    progress.refreshCrumb(C + 500, C + 1500);
    EXPECT_EQ(progress.gapsOf(1), (std::vector<Gap>{{C + 1000, 2 * C}, {C + 500, C + 1000}}));
    progress.refreshCrumb(C, C + 1000);
    EXPECT_EQ(progress.gapsOf(1), (std::vector<Gap>{{C + 1000, 2 * C}, {C + 500, C + 1000}, {C, C + 500}}));
}

TEST(DLProgress, PickRangeOnlyFromCrumbsTheSourceHas) {
    GapList gaps;
    gaps.addGap(0, 3 * C);
    DLProgress progress;
    progress.init(&gaps, 3 * C);
    progress.gotCrumb(2);
    BoolArray onlyDone = bits(3, {2});
    uint32_t start = 0, end = 0;
    EXPECT_FALSE(progress.pickRange(&onlyDone, start, end, 0));
    EXPECT_FALSE(progress.pickRange(nullptr, start, end, 0));

    BoolArray one = bits(3, {1});
    ASSERT_TRUE(progress.pickRange(&one, start, end, 0));
    EXPECT_EQ(start, C);
    // A map of no bits stands for the whole file.
    BoolArray whole(0);
    ASSERT_TRUE(progress.pickRange(&whole, start, end, 0));
    // A map shorter than the file has none of the crumbs past its end.
    BoolArray shorter = bits(1, {0});
    while (progress.pickRange(&shorter, start, end, 0)) EXPECT_LT(start, C);
}

TEST(DLProgress, ChunkRangeJoinsCrumbsOfOnePart) {
    // One part; gaps only in crumbs 3 and 4, joining at the crumb boundary.
    GapList gaps;
    gaps.addGap(3 * C + 100, 5 * C - 7);
    DLProgress progress;
    progress.init(&gaps, 20 * C);
    uint32_t start = 0, end = 0;
    ASSERT_TRUE(progress.pickChunkRange(start, end));
    EXPECT_EQ(start, 3 * C + 100);
    EXPECT_EQ(end, 5 * C - 7);
    EXPECT_FALSE(progress.pickChunkRange(start, end));
}

TEST(DLProgress, ChunkRangeNeverCrossesAPart) {
    // Two parts, the gap spans their boundary: each pick stays in one part.
    GapList gaps;
    gaps.addGap(DLProgress::PART_SIZE - 1000, DLProgress::PART_SIZE + 1000);
    DLProgress progress;
    progress.init(&gaps, DLProgress::PART_SIZE + 5000);
    std::vector<Gap> picked;
    uint32_t start, end;
    while (progress.pickChunkRange(start, end)) picked.push_back(Gap{start, end});
    std::sort(picked.begin(), picked.end(), [](const Gap& a, const Gap& b) { return a.start < b.start; });
    EXPECT_EQ(picked, (std::vector<Gap>{{DLProgress::PART_SIZE - 1000, DLProgress::PART_SIZE},
                                        {DLProgress::PART_SIZE, DLProgress::PART_SIZE + 1000}}));
}

// The order a stable sort of `before` gives by the crumbs' weights and missing
// bytes now: what the whole insertion sort of the order would leave.
std::vector<uint32_t> stableSorted(DLProgress& progress, std::vector<uint32_t> before) {
    auto key = [&progress](uint32_t i) {
        int weight = progress.getWeight(i);
        uint64_t missing = 0;
        for (const Gap& gap : progress.gapsOf(i)) missing += gap.length();
        // Done crumbs last, whatever their gaps.
        return std::make_tuple(weight < 0, weight, weight < 0 ? 0 : missing);
    };
    std::stable_sort(before.begin(), before.end(), [&](uint32_t a, uint32_t b) { return key(a) < key(b); });
    return before;
}

TEST(DLProgress, TheOrderIsAStableSortAfterEveryChangeAndOnlyThen) {
    // Enough crumbs that a few moved ones are placed one by one, and maps of
    // many bits that make the whole order sorted again.
    CaptureUI ui;
    constexpr uint32_t COUNT = 400;
    GapList gaps;
    gaps.addGap(0, COUNT * C - 999);
    for (uint32_t i = 0; i < COUNT; i += 7) gaps.fill(i * C, i * C + (i % 5) * 1000);
    DLProgress progress;
    progress.init(&gaps, COUNT * C - 999);
    ASSERT_EQ(progress.order(), stableSorted(progress, progress.order()));
    std::mt19937 random(27);
    auto any = [&random](uint32_t n) { return uint32_t(random() % n); };
    // A change of maps sorts only when it reaches a crumb that is not done.
    auto reaches = [&progress](const BoolArray& map) {
        for (uint32_t k = 0; k < COUNT; k++)
            if (map.get(k) && progress.getWeight(k) >= 0) return true;
        return false;
    };
    for (int step = 0; step < 3000; step++) {
        std::vector<uint32_t> before = progress.order();
        bool sorts = true;
        uint32_t i = any(COUNT);
        switch (any(7)) {
        case 0: {  // a map of a few crumbs
            BoolArray map = bits(COUNT, {i, any(COUNT), any(COUNT)});
            sorts = reaches(map);
            progress.changeWeight(&map, any(2) ? 1 : -1);
            break;
        }
        case 1: {  // a map of many
            BoolArray map(COUNT);
            for (uint32_t k = 0; k < COUNT; k++) map.set(k, any(3) == 0);
            sorts = reaches(map);
            progress.changeWeight(&map, any(2) ? 1 : -1);
            break;
        }
        case 2: {
            uint32_t a = any(COUNT), b = any(COUNT);
            BoolArray from = bits(COUNT, {i}), to = bits(COUNT, {a, b});
            BoolArray differ = bits(COUNT, {});
            for (uint32_t k : {i, a, b}) differ.set(k, from.get(k) != to.get(k));
            sorts = reaches(differ);
            progress.changeCrumbs(&from, &to, 1);
            break;
        }
        case 3:
            progress.gotCrumb(i);
            break;
        case 4:
            progress.resetCrumb(i);
            break;
        case 5: {  // taking and giving back ranges leaves the order as it is
            BoolArray map = bits(COUNT, {i});
            uint32_t start, end;
            if (progress.pickRange(&map, start, end, any(2) ? 0 : 184320) && any(2)) progress.refreshCrumb(start, end);
            sorts = false;
            break;
        }
        default:
            progress.refreshCrumb(i * C, i * C + 1000);
            sorts = false;
            break;
        }
        std::vector<uint32_t> expected = sorts ? stableSorted(progress, before) : before;
        ASSERT_EQ(progress.order(), expected) << "step " << step;
    }
}

TEST(DLProgress, EmptyFileHasNothingToPick) {
    GapList gaps;
    DLProgress progress;
    progress.init(&gaps, 0);
    uint32_t start, end;
    EXPECT_EQ(progress.getCrumbCount(), 0u);
    EXPECT_FALSE(progress.pickChunkRange(start, end));
    EXPECT_FALSE(progress.pickRange(nullptr, start, end, 0));
    EXPECT_TRUE(progress.allCrumbsAvailable());
}

}  // namespace
