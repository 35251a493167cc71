/*
 * Checks a list of missing byte ranges, where a gap runs from start up to but not including end.
 * Tables fix the exact list, order included, after edits and queries; further tests cover the
 * stored form, damaged input and the printed dump. Random and exhaustive runs then apply the same
 * edits to the list and to a plain bitmap and compare them byte by byte, at offset zero and just
 * below two to the 32. The final test fills a list on one thread while another queries it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "download/partial/GapList.h"
#include "tests/core/capture_ui.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/fs/zq_fs.h"
#include "zqmin/memory/zq_memory.h"

namespace {

using Gaps = std::vector<Gap>;

// append takes a gap as it stands, without merging or sorting, so a test can set up any order and
// even overlapping or empty gaps.
void load(GapList& list, const Gaps& gaps) {
    list.clear();
    for (const Gap& g : gaps) list.append(g);
}

// Lists are compared as text, so a failed check prints both lists in readable form and a
// difference in order counts as a failure.
std::string show(const Gaps& gaps) {
    std::string out;
    for (const Gap& g : gaps) out += "[" + std::to_string(g.start) + "," + std::to_string(g.end) + ")";
    return out;
}

// Every gap non-empty; no two overlap or touch.
::testing::AssertionResult wellFormed(const Gaps& gaps) {
    for (size_t i = 0; i < gaps.size(); i++) {
        if (gaps[i].start >= gaps[i].end) return ::testing::AssertionFailure() << "empty gap in " << show(gaps);
        // Each pair is looked at once, whatever the list order. The comparison uses <= so that
        // touching counts as meeting: [0,100) and [100,200) should have been one gap.
        for (size_t j = i + 1; j < gaps.size(); j++)
            if (gaps[i].start <= gaps[j].end && gaps[j].start <= gaps[i].end)
                return ::testing::AssertionFailure() << "gaps meet in " << show(gaps);
    }
    return ::testing::AssertionSuccess();
}

// The largest 32-bit value serves as an exclusive end, so the last byte a gap can cover is TOP -
// 1.
constexpr uint32_t TOP = 0xFFFFFFFFu;

// ---- fixed cases: the resulting list, in order ----

struct EditCase {
    const char* name;
    Gaps before;
    bool add;  // addGap, else fill
    uint32_t a, b;
    // Compared in list order, not just as a set of bytes.
    Gaps after;
};

TEST(GapList, EditTable) {
    // Lists are not sorted. A merged gap takes the place of the first gap it absorbs: adding 15 to
    // 35 joins [10,20) and [30,40) into [10,40) at the second place. An added gap that meets no
    // other goes to the end, as [0,1) does after [5,10). A fill inside a gap leaves the front
    // piece in place and appends the tail, so filling 40 to 60 of [0,100) puts [60,100) after
    // [200,300). Empty and reversed ranges change nothing.
    const std::vector<EditCase> cases = {
        {"add joins two neighbours", {{0, 100}, {200, 300}}, true, 100, 200, {{0, 300}}},
        {"add inside a gap changes nothing", {{0, 100}}, true, 50, 60, {{0, 100}}},
        {"add equal to a gap", {{0, 100}}, true, 0, 100, {{0, 100}}},
        {"add to an empty list", {}, true, 5, 9, {{5, 9}}},
        {"add touching the end", {{0, 100}}, true, 100, 150, {{0, 150}}},
        {"add touching the start", {{100, 200}}, true, 50, 100, {{50, 200}}},
        {"add one byte apart stays apart", {{0, 100}}, true, 101, 150, {{0, 100}, {101, 150}}},
        {"add covering several keeps the first place",
         {{500, 600}, {10, 20}, {30, 40}, {900, 950}},
         true, 15, 35, {{500, 600}, {10, 40}, {900, 950}}},
        {"add swallowing gaps", {{10, 20}, {30, 40}, {50, 60}}, true, 0, 100, {{0, 100}}},
        {"add empty range", {{0, 10}}, true, 50, 50, {{0, 10}}},
        {"add reversed range", {{0, 10}}, true, 60, 50, {{0, 10}}},
        {"add at zero", {{5, 10}}, true, 0, 1, {{5, 10}, {0, 1}}},
        {"add up to the largest size", {{TOP - 10, TOP}}, true, TOP - 20, TOP - 10, {{TOP - 20, TOP}}},
        {"add last byte", {}, true, TOP - 1, TOP, {{TOP - 1, TOP}}},
        {"fill the middle", {{0, 100}}, false, 40, 60, {{0, 40}, {60, 100}}},
        {"fill across gaps", {{10, 20}, {30, 40}, {90, 120}}, false, 0, 100, {{100, 120}}},
        {"fill the front", {{0, 100}}, false, 0, 30, {{30, 100}}},
        {"fill the back", {{0, 100}}, false, 70, 100, {{0, 70}}},
        {"fill past the back", {{0, 100}}, false, 70, 200, {{0, 70}}},
        {"fill exactly a gap", {{0, 100}, {200, 300}}, false, 0, 100, {{200, 300}}},
        {"fill touching only", {{0, 100}, {200, 300}}, false, 100, 200, {{0, 100}, {200, 300}}},
        {"fill empty range", {{0, 100}}, false, 50, 50, {{0, 100}}},
        {"fill reversed range", {{0, 100}}, false, 60, 40, {{0, 100}}},
        {"fill the middle moves the tail to the end",
         {{0, 100}, {200, 300}}, false, 40, 60, {{0, 40}, {200, 300}, {60, 100}}},
        {"fill the last byte", {{0, TOP}}, false, TOP - 1, TOP, {{0, TOP - 1}}},
        {"fill near the top", {{TOP - 100, TOP}}, false, TOP - 60, TOP - 50,
         {{TOP - 100, TOP - 60}, {TOP - 50, TOP}}},
        {"fill everything", {{0, TOP}}, false, 0, TOP, {}},
    };
    for (const EditCase& c : cases) {
        GapList list;
        load(list, c.before);
        if (c.add)
            list.addGap(c.a, c.b);
        else
            list.fill(c.a, c.b);
        EXPECT_EQ(show(list.gaps()), show(c.after)) << c.name;
        // Checks the rule that edits must keep, independently of the expected row.
        EXPECT_TRUE(wellFormed(list.gaps())) << c.name;
    }
}

// One row gives the answers of five queries over the same range, so they are also held consistent
// with one another.
struct QueryCase {
    Gaps gaps;
    uint32_t a, b;
    bool overlaps;
    // A 64-bit sum, matching what missingIn is compared with.
    uint64_t missing;
    Gaps inside;  // getGapsIn, in list order; the first one is firstGapIn
};

TEST(GapList, QueryTable) {
    // Ends are exclusive, so [0,100) does not overlap 100 to 200, while [0,101) does by one byte.
    // Gaps are cut to the range but keep list order: for 40 to 350 the gaps [300,400), [0,50) and
    // [120,130) give 50 + 10 + 10 = 70 missing bytes, with [300,350) first although it lies
    // highest.
    const std::vector<QueryCase> cases = {
        {{{150, 160}}, 100, 200, true, 10, {{150, 160}}},
        {{{200, 300}}, 100, 200, false, 0, {}},
        {{{0, 100}}, 100, 200, false, 0, {}},
        {{{0, 101}}, 100, 200, true, 1, {{100, 101}}},
        {{{199, 300}}, 100, 200, true, 1, {{199, 200}}},
        {{{0, 1000000}}, 0, 486400, true, 486400, {{0, 486400}}},
        {{{300, 400}, {0, 50}, {120, 130}}, 40, 350, true, 70, {{300, 350}, {40, 50}, {120, 130}}},
        {{{0, 100}}, 50, 50, false, 0, {}},
        {{{0, 100}}, 60, 50, false, 0, {}},
        {{{0, TOP}}, 0, TOP, true, TOP, {{0, TOP}}},
        {{{0, TOP}}, TOP - 1, TOP, true, 1, {{TOP - 1, TOP}}},
        {{{10, 20}, {TOP - 5, TOP}}, 0, TOP, true, 15, {{10, 20}, {TOP - 5, TOP}}},
        {{}, 0, TOP, false, 0, {}},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        const QueryCase& c = cases[i];
        GapList list;
        load(list, c.gaps);
        EXPECT_EQ(list.overlaps(c.a, c.b), c.overlaps) << "case " << i;
        EXPECT_EQ(list.missingIn(c.a, c.b), c.missing) << "case " << i;
        GapList out;
        out.append(Gap{7, 8});  // records are appended after what the caller has
        // The return value counts the gaps added by this call and leaves out the one already in
        // the list.
        EXPECT_EQ(list.getGapsIn(c.a, c.b, out), int(c.inside.size())) << "case " << i;
        Gaps expected = {{7, 8}};
        expected.insert(expected.end(), c.inside.begin(), c.inside.end());
        EXPECT_EQ(show(out.gaps()), show(expected)) << "case " << i;
        EXPECT_EQ(show(list.gapsIn(c.a, c.b)), show(c.inside)) << "case " << i;
        // A marker value: when nothing is found, the caller's gap must come back untouched.
        Gap first{1, 2};
        EXPECT_EQ(list.firstGapIn(c.a, c.b, first), !c.inside.empty()) << "case " << i;
        EXPECT_EQ(show({first}), show({c.inside.empty() ? Gap{1, 2} : c.inside[0]})) << "case " << i;
    }
}

TEST(GapList, FirstGapInFindsAGapLyingWhollyInsideTheRange) {
    GapList list;
    list.append(Gap{500, 600});
    list.append(Gap{10, 20});
    // The first gap lies beyond the range and must be skipped. The second contains neither 0 nor
    // 99, so looking just for a gap around an end of the range would miss it.
    Gap out{0, 0};
    ASSERT_TRUE(list.firstGapIn(0, 100, out));
    EXPECT_EQ(out, (Gap{10, 20}));
}

TEST(GapList, ComplementAndClip) {
    struct Case {
        Gaps gaps;
        uint32_t n;
        Gaps complement;
    };
    // The result comes in ascending order even when the gaps do not: [500,600) and [0,10) within
    // 1000 give [10,500) and [600,1000). A part of a gap beyond n is ignored, so [900,2000) leaves
    // [0,900). With n = 0 there is nothing to cover, and the result is empty.
    const std::vector<Case> cases = {
        {{{100, 200}}, 1000, {{0, 100}, {200, 1000}}},
        {{}, 1000, {{0, 1000}}},
        {{{0, 1000}}, 1000, {}},
        {{{500, 600}, {0, 10}}, 1000, {{10, 500}, {600, 1000}}},
        {{{900, 2000}}, 1000, {{0, 900}}},
        {{{0, 10}}, 0, {}},
        {{{0, 10}, {TOP - 10, TOP}}, TOP, {{10, TOP - 10}}},
        {{}, TOP, {{0, TOP}}},
    };
    for (const Case& c : cases) {
        GapList list;
        load(list, c.gaps);
        list.setComplement(c.n);
        EXPECT_EQ(show(list.gaps()), show(c.complement)) << show(c.gaps) << " n=" << c.n;
    }
    GapList list;
    // Clipping at 100 cuts [50,150) to [50,100) and drops [100,120), which starts exactly at the
    // limit, as well as [200,300).
    load(list, {{0, 10}, {50, 150}, {100, 120}, {200, 300}});
    list.clipTo(100);
    EXPECT_EQ(show(list.gaps()), show({{0, 10}, {50, 100}}));
}

TEST(GapList, CopyAssignClear) {
    GapList a, b;
    load(a, {{0, 10}, {20, 30}});
    load(b, {{100, 200}});
    // copyTo appends to what the target holds, while assign below replaces it.
    a.copyTo(b);
    EXPECT_EQ(show(b.gaps()), show({{100, 200}, {0, 10}, {20, 30}}));
    b.assign(a);
    EXPECT_EQ(show(b.gaps()), show({{0, 10}, {20, 30}}));
    // Assigning a list to itself must not clear the source before it has been copied.
    b.assign(b);
    EXPECT_EQ(show(b.gaps()), show({{0, 10}, {20, 30}}));
    EXPECT_EQ(b.gapCount(), 2);
    b.clear();
    EXPECT_TRUE(b.isEmpty());
    EXPECT_FALSE(a.isEmpty());
}

// ---- the stored form ----

std::string bytesOf(GapList& list) {
    // Starts without a buffer, and the stream allocates one as it is written; that memory is
    // released here with zq_free once the bytes are copied out.
    zq_ram_file_class out(nullptr, 0, 64);
    EXPECT_TRUE(list.write(&out));
    std::string s(out.buffer(), size_t(out.size()));
    zq_free(out.buffer());
    return s;
}

bool readFrom(GapList& list, const std::string& bytes) {
    // The stream takes a writable pointer, so it gets a local copy, which outlives the read.
    std::string copy = bytes;
    zq_ram_file_class in(copy.data(), int(copy.size()), 0);
    return list.read(&in);
}

TEST(GapList, WriteAndReadBack) {
    GapList list;
    load(list, {{500, 600}, {0, 100}, {TOP - 1, TOP}});
    std::string bytes = bytesOf(list);
    // A 16-bit count, then a 32-bit start and end for each gap, low byte first: 500 is 0x1F4 and
    // is stored as F4 01 00 00. The length is given, 2 + 3 * 8 = 26, because the text contains
    // zero bytes that would otherwise end it.
    const std::string expected("\x03\x00"
                               "\xF4\x01\x00\x00\x58\x02\x00\x00"
                               "\x00\x00\x00\x00\x64\x00\x00\x00"
                               "\xFE\xFF\xFF\xFF\xFF\xFF\xFF\xFF",
                               26);
    EXPECT_EQ(bytes, expected);
    GapList back;
    // An old gap that must be gone after the read: reading replaces the list and does not add to
    // it.
    back.append(Gap{1, 2});
    ASSERT_TRUE(readFrom(back, bytes));
    EXPECT_EQ(show(back.gaps()), show({{500, 600}, {0, 100}, {TOP - 1, TOP}}));

    GapList empty;
    EXPECT_EQ(bytesOf(empty), std::string("\0\0", 2));
    // A count of zero is valid input and empties the list, unlike input that is too short to hold
    // a count.
    ASSERT_TRUE(readFrom(back, std::string("\0\0", 2)));
    EXPECT_TRUE(back.isEmpty());
}

TEST(GapList, SavedThroughASafeFileAndLoadedAgain) {
    char tmpl[] = "/tmp/tw-gaplist-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string path = dir + "/gaps.dat";
    GapList list;
    load(list, {{0, 486400}, {9728000, 9728001}, {TOP - 100, TOP}});
    {
        // The inner block ends the writer before the file is opened for reading, and commit must
        // succeed before the new contents can be expected at the path.
        zq_safe_file save(path.c_str(), ZQ_WRITE | ZQ_TRUNCATE);
        ASSERT_TRUE(save.getFile());
        ASSERT_TRUE(list.write(save.getFile()));
        ASSERT_TRUE(save.commit());
    }
    GapList back;
    {
        zq_safe_file in(path.c_str(), ZQ_READ);
        ASSERT_TRUE(in.getFile());
        ASSERT_TRUE(back.read(in.getFile()));
    }
    EXPECT_EQ(show(back.gaps()), show(list.gaps()));
    std::remove(path.c_str());
    rmdir(dir.c_str());
}

TEST(GapList, ReadRefusesShortInputAndKeepsTheList) {
    GapList list;
    load(list, {{0, 100}});
    // These fail at different points: no count at all, half a count, one gap with a byte missing,
    // and a count of 65535 followed by data for one gap.
    const std::vector<std::string> bad = {
        std::string(),
        std::string("\x01", 1),
        std::string("\x01\x00\x00\x00\x00\x00\x64\x00\x00", 9),   // one byte short
        std::string("\xFF\xFF\x00\x00\x00\x00\x64\x00\x00\x00", 10),  // count far past the data
    };
    for (const std::string& b : bad) {
        EXPECT_FALSE(readFrom(list, b)) << b.size();
        // The old gap must survive every refusal, so a list may be replaced only once the whole
        // input has been read.
        EXPECT_EQ(show(list.gaps()), show({{0, 100}}));
    }
}

TEST(GapList, ReadDropsEmptyGapsAndMergesOverlaps) {
    // A damaged list must neither hide missing bytes nor leave two gaps over one
    // byte (a fill would then clear only one of them and the download would stall).
    GapList list;
    zq_ram_file_class out(nullptr, 0, 64);
    // [50,60) and [0,55) overlap and become [0,60); [200,300) and [300,310) touch and become
    // [200,310). The pairs 10,10 and 80,70 cover no byte and are dropped.
    const uint32_t raw[][2] = {{50, 60}, {10, 10}, {80, 70}, {0, 55}, {200, 300}, {300, 310}};
    // The bytes are written by hand in the stored layout, with the count first, because it has to
    // include the empty and reversed pairs.
    out.write_16(6);
    for (const auto& g : raw) {
        out.write_32(g[0]);
        out.write_32(g[1]);
    }
    std::string bytes(out.buffer(), size_t(out.size()));
    zq_free(out.buffer());
    ASSERT_TRUE(readFrom(list, bytes));
    EXPECT_EQ(show(list.gaps()), show({{0, 60}, {200, 310}}));
    list.fill(20, 30);
    EXPECT_FALSE(list.overlaps(20, 30));
}

TEST(GapList, WriteRefusesMoreGapsThanTheCountHolds) {
    GapList list;
    // 65536 gaps, one more than a 16-bit count can express. A free byte lies between neighbours,
    // so none of them touch and merging could not bring the number down.
    for (uint32_t i = 0; i < 0x10000; i++) list.append(Gap{i * 2, i * 2 + 1});
    zq_ram_file_class out(nullptr, 0, 64);
    EXPECT_FALSE(list.write(&out));
    // The refusal has to come before the count is written, or a partial record would be left in
    // the stream.
    EXPECT_EQ(out.size(), 0);
    zq_free(out.buffer());
}

TEST(GapList, NormalizeKeepsFirstAppearanceOrder) {
    GapList list;
    // [300,400) and [390,500) join at the first place. [0,10) grows to [0,20) through the overlap
    // and to [0,25) through the gap that touches it, while the empty [30,30) disappears.
    load(list, {{300, 400}, {0, 10}, {5, 20}, {390, 500}, {30, 30}, {20, 25}});
    list.normalize();
    EXPECT_EQ(show(list.gaps()), show({{300, 500}, {0, 25}}));
}

TEST(GapList, Dump) {
    CaptureUI ui;
    GapList list;
    load(list, {{0, 100}, {200, 300}, {TOP - 1, TOP}});
    list.dump();
    // Numbering starts at 1, and offsets print as unsigned values: a signed format would show the
    // last end as -1.
    EXPECT_EQ(ui.lines, "\n#   (start- end)\n(1) (0-100)\n(2) (200-300)\n(3) (4294967294-4294967295)\n\n");
}

// ---- against a byte bitmap ----

// The missing bytes of [base, base + width) as a bitmap; the list must never
// hold a byte outside it.
class Model {
public:
    // Bits are counted from base, so a window just below two to the 32 needs no more memory than
    // one at zero.
    Model(uint32_t base, uint32_t width) : base(base), bits(width, false) {}
    // Does not check the window, so callers must stay inside it. A reversed or empty range leaves
    // the bitmap as it is.
    void set(uint32_t a, uint32_t b, bool missing) {
        for (uint64_t x = a; x < b; x++) bits[size_t(x - base)] = missing;
    }
    bool any(uint32_t a, uint32_t b) const {
        for (uint64_t x = a; x < b; x++)
            if (bits[size_t(x - base)]) return true;
        return false;
    }
    // Counts byte by byte, sharing no arithmetic with the list's own sum.
    uint64_t countIn(uint32_t a, uint32_t b) const {
        uint64_t n = 0;
        for (uint64_t x = a; x < b; x++) n += bits[size_t(x - base)];
        return n;
    }
    // The list's bytes as a bitmap; false when a gap leaves the window.
    bool fromList(const Gaps& gaps, std::vector<bool>& out) const {
        out.assign(bits.size(), false);
        for (const Gap& g : gaps) {
            // Tested before the bits are set, so a stray gap is reported instead of writing
            // outside the vector.
            if (g.start < base || uint64_t(g.end) > uint64_t(base) + bits.size()) return false;
            for (uint64_t x = g.start; x < g.end; x++) out[size_t(x - base)] = true;
        }
        return true;
    }
    uint32_t base;
    std::vector<bool> bits;
};

// The common check after an edit: well formed, inside the window, the same bytes, and isEmpty in
// agreement. A failed ASSERT returns from this function alone, so callers test HasFatalFailure
// before going on.
void checkAgainst(GapList& list, const Model& model, const std::string& where) {
    Gaps gaps = list.gaps();
    ASSERT_TRUE(wellFormed(gaps)) << where;
    std::vector<bool> seen;
    ASSERT_TRUE(model.fromList(gaps, seen)) << where << " " << show(gaps);
    ASSERT_TRUE(seen == model.bits) << where << " " << show(gaps);
    EXPECT_EQ(list.isEmpty(), !model.any(model.base, uint32_t(model.base + model.bits.size()))) << where;
}

void runRandom(uint32_t base, uint32_t width, unsigned seed, int steps) {
    // The seed fixes the whole sequence of steps, so a failure can be repeated from the seed and
    // step named in its message.
    std::mt19937 rng(seed);
    // width + 1 positions, because an exclusive end may equal base + width.
    auto pos = [&] { return base + uint32_t(rng() % (width + 1)); };
    GapList list;
    Model model(base, width);
    for (int step = 0; step < steps; step++) {
        uint32_t a = pos(), b = pos();
        // Two independent draws seldom coincide, so empty ranges are forced in about one step of
        // eight. Reversed ranges also arise from the draws themselves.
        if (rng() % 8 == 0) b = a;                                  // empty range
        if (rng() % 8 == 0 && a < b) std::swap(a, b);               // reversed range
        // Out of ten values, four add, four fill, one goes through the stored form, and one takes
        // the complement or copies the list.
        int op = int(rng() % 10);
        std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step) + " op " +
                            std::to_string(op) + " [" + std::to_string(a) + "," + std::to_string(b) + ")";
        if (op < 4) {
            list.addGap(a, b);
            // The model skips empty and reversed ranges, which states the expectation that the
            // list ignores them too.
            if (a < b) model.set(a, b, true);
        } else if (op < 8) {
            list.fill(a, b);
            if (a < b) model.set(a, b, false);
        } else if (op == 8) {
            // Through the stored form and back.
            zq_ram_file_class out(nullptr, 0, 64);
            ASSERT_TRUE(list.write(&out));
            std::string bytes(out.buffer(), size_t(out.size()));
            zq_free(out.buffer());
            GapList back;
            ASSERT_TRUE(readFrom(back, bytes));
            // Compared as text, so the order must survive storage and not merely the bytes.
            ASSERT_EQ(show(back.gaps()), show(list.gaps())) << where;
            list.assign(back);
        } else if (base == 0) {
            // The complement is taken from byte 0, so it matches the bitmap only when the window
            // starts there; with another base, the copy and assign round trip runs instead.
            uint32_t n = width;
            list.setComplement(n);
            for (uint32_t x = 0; x < n; x++) model.bits[x] = !model.bits[x];
        } else {
            GapList copy;
            list.copyTo(copy);
            list.clear();
            list.assign(copy);
        }
        checkAgainst(list, model, where);
        if (::testing::Test::HasFatalFailure()) return;
        // Queries over a random range, empty and reversed ones included.
        uint32_t c = pos(), d = pos();
        if (rng() % 8 == 0) d = c;
        bool nonEmpty = c < d;
        EXPECT_EQ(list.overlaps(c, d), nonEmpty && model.any(c, d)) << where;
        EXPECT_EQ(list.missingIn(c, d), nonEmpty ? model.countIn(c, d) : 0) << where;
        GapList inside;
        int n = list.getGapsIn(c, d, inside);
        Gaps got = inside.gaps();
        ASSERT_EQ(n, int(got.size()));
        Model sub(base, width);
        for (const Gap& g : got) {
            // Besides checking the clipping, this keeps the indexes used by sub.set inside the
            // bitmap.
            ASSERT_TRUE(g.start >= c && g.end <= d && g.start < g.end) << where;
            sub.set(g.start, g.end, true);
        }
        for (uint32_t x = 0; x < width; x++) {
            // Every byte of the window is compared, so a byte left out and a byte reported wrongly
            // both fail.
            bool expected = nonEmpty && base + x >= c && base + x < d && model.bits[x];
            ASSERT_EQ(sub.bits[x], expected) << where << " byte " << base + x;
        }
        Gap first{0, 0};
        bool found = list.firstGapIn(c, d, first);
        ASSERT_EQ(found, !got.empty()) << where;
        if (found) {
            // Both queries must agree on which gap comes first in list order.
            EXPECT_EQ(first, got[0]) << where;
        }
    }
}

TEST(GapList, RandomAgainstBitmapAtZero) {
    for (unsigned seed = 1; seed <= 40; seed++) {
        // Widths run from 67 to 184 bytes: small enough for gaps to meet often, with 400 steps for
        // each seed.
        runRandom(0, 64 + seed * 3, seed, 400);
        if (HasFatalFailure()) return;
    }
}

TEST(GapList, RandomAgainstBitmapBelowTwoToThe32) {
    for (unsigned seed = 100; seed < 130; seed++) {
        uint32_t width = 96;
        // The window ends exactly at TOP, so an end plus even one byte would wrap to 0 in 32-bit
        // arithmetic.
        runRandom(TOP - width, width, seed, 400);
        if (HasFatalFailure()) return;
    }
}

// Every set of missing bytes of a small file (as its runs, in ascending and in
// descending list order), every add and fill, then every query.
TEST(GapList, ExhaustiveOnASmallFile) {
    // Six bytes give 64 sets of missing bytes and 49 pairs of a and b. With two bases, two list
    // orders and two operations that makes 25088 edits, each followed by 21 range queries.
    const uint32_t width = 6;
    for (uint32_t base : {0u, TOP - width}) {
        for (uint32_t set = 0; set < (1u << width); set++) {
            Gaps runs;
            // Turns the bits of set into runs. The value 45 has bits 0, 2, 3 and 5, which gives
            // [0,1), [2,4) and [5,6); neighbouring bits share a run, so the starting list is well
            // formed.
            for (uint32_t x = 0; x < width;) {
                if (!(set >> x & 1)) {
                    x++;
                    continue;
                }
                uint32_t y = x;
                while (y < width && (set >> y & 1)) y++;
                runs.push_back(Gap{base + x, base + y});
                x = y;
            }
            // List order decides which gap is met first during a merge or split, so the same bytes
            // are tried both ways round.
            for (int reversed = 0; reversed < 2; reversed++) {
                Gaps start = runs;
                if (reversed) std::reverse(start.begin(), start.end());
                for (int add = 0; add < 2; add++) {
                    // Both ends run over the full width, so empty and reversed ranges are covered
                    // without cases of their own.
                    for (uint32_t a = 0; a <= width; a++) {
                        for (uint32_t b = 0; b <= width; b++) {
                            GapList list;
                            load(list, start);
                            Model model(base, width);
                            for (const Gap& g : runs) model.set(g.start, g.end, true);
                            if (add)
                                list.addGap(base + a, base + b);
                            else
                                list.fill(base + a, base + b);
                            if (a < b) model.set(base + a, base + b, add != 0);
                            std::string where = "set " + std::to_string(set) + " rev " + std::to_string(reversed) +
                                                (add ? " add " : " fill ") + std::to_string(a) + "-" +
                                                std::to_string(b) + " base " + std::to_string(base);
                            checkAgainst(list, model, where);
                            if (HasFatalFailure()) return;
                            for (uint32_t c = 0; c <= width; c++) {
                                // Starts at c + 1, so these queries cover non-empty ranges; the
                                // random runs also ask empty and reversed ones.
                                for (uint32_t d = c + 1; d <= width; d++) {
                                    uint64_t missing = model.countIn(base + c, base + d);
                                    ASSERT_EQ(list.missingIn(base + c, base + d), missing) << where;
                                    ASSERT_EQ(list.overlaps(base + c, base + d), missing > 0) << where;
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}

TEST(GapList, RandomRawListsNormalizeToTheSameBytes) {
    std::mt19937 rng(7);
    for (int round = 0; round < 300; round++) {
        GapList list;
        Model model(0, 200);
        int n = int(rng() % 8);
        for (int i = 0; i < n; i++) {
            uint32_t a = rng() % 201, b = rng() % 201;
            // Empty and reversed pairs go into the list as they are but not into the model,
            // because normalize is expected to drop them.
            list.append(Gap{a, b});
            if (a < b) model.set(a, b, true);
        }
        list.normalize();
        checkAgainst(list, model, "round " + std::to_string(round));
        if (HasFatalFailure()) return;
    }
}

TEST(GapList, ADownloadFilledBlockByBlockWhileOthersAsk) {
    // 190 blocks of 10240 bytes and 17 bytes more, so the last block is a short one.
    const uint32_t size = 4 * 486400 + 17;
    GapList list;
    list.append(Gap{0, size});
    // Queries run while the other thread fills, with no lock in the test, so the list has to guard
    // itself. The answers are discarded because they depend on timing.
    std::thread reader([&] {
        while (!list.isEmpty()) {
            (void)list.missingIn(0, size);
            (void)list.overlaps(size - 1, size);
        }
    });
    // Blocks out of order: odd blocks first, then even ones.
    const uint32_t block = 10240;
    // The first pass fills every second block, starting at 10240, and breaks the single gap into
    // 96 separate ones; the second pass removes those. The upper limit is cut to size, so the
    // final block, 1945600 to 1945617, is filled without passing the end.
    for (int pass = 0; pass < 2; pass++)
        for (uint64_t at = uint64_t(pass == 0 ? block : 0); at < size; at += 2 * block)
            list.fill(uint32_t(at), uint32_t(std::min<uint64_t>(at + block, size)));
    // The reader stops only when it sees an empty list, so a byte left unfilled would show up as a
    // hang here, before the checks below.
    reader.join();
    EXPECT_TRUE(list.isEmpty());
    EXPECT_EQ(list.missingIn(0, size), 0u);
}

}  // namespace
