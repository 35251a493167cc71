// The built-in self tests run against the real library and containers.
#include <gtest/gtest.h>

#include <string>

#include "../../core/capture_ui.h"
#include "ui/tests/ContainerTests.h"
#include "ui/tests/LibraryTests.h"
#include "ui/tests/TestMaster.h"

namespace {

// A test with a fixed answer that counts its runs and its deletion.
class FixedTest : public Test {
public:
    // The counters belong to the caller and are written through pointers as late as the
    // destructor, so they must outlive the master that holds this test.
    FixedTest(bool answer, int* runs, int* deleted) : answer(answer), runs(runs), deleted(deleted) {}
    ~FixedTest() override { ++*deleted; }
    bool run() override {
        ++*runs;
        return answer;
    }

private:
    bool answer;
    int* runs;
    int* deleted;
};

}  // namespace

// The master is destroyed before the output is examined, so the check on the last line covers its
// destructor too.
TEST(TestMaster, StandardTestsPassAndEndWithGo) {
    CaptureUI ui;
    {
        TestMaster master;
        master.addStandardTests();
        EXPECT_TRUE(master.runAll());
    }
    const std::string titles[] = {" HashTable32 test:", " zq_strtok test:", " stristr test:", " BoolArray test:",
                                  " LL test:", " ListIterator test:", " UniqueID test:"};
    size_t at = 0;
    for (const std::string& title : titles) {
        // Each search resumes at the previous hit, so the titles must appear in the order of the
        // array, and the added newline requires the title to end its line.
        size_t found = ui.lines.find(title + "\n", at);
        ASSERT_NE(found, std::string::npos) << title;
        at = found;
    }
    EXPECT_EQ(ui.lines.substr(ui.lines.size() - 4), "go.\n");
    EXPECT_EQ(ui.lines.find("ERRORS"), std::string::npos);
    EXPECT_EQ(ui.printed, "");
}

TEST(TestMaster, FirstFailureStopsTheRunAndEveryTestIsDeleted) {
    CaptureUI ui;
    int runs[3] = {0, 0, 0};
    int deleted = 0;
    {
        TestMaster master;
        master.addTest(new FixedTest(true, &runs[0], &deleted));
        master.addTest(new FixedTest(false, &runs[1], &deleted));
        master.addTest(new FixedTest(true, &runs[2], &deleted));
        EXPECT_FALSE(master.runAll());
    }
    EXPECT_EQ(runs[0], 1);
    EXPECT_EQ(runs[1], 1);
    EXPECT_EQ(runs[2], 0);
    // Three deletions against two runs: the test behind the failure is skipped but still deleted.
    // The count is final only because the inner block has ended the master's life.
    EXPECT_EQ(deleted, 3);
    EXPECT_EQ(ui.lines, "ERRORS ::::--- FIX NOW\n");
}

TEST(TestMaster, LLTestSortsTheTextsByFirstCharacter) {
    CaptureUI ui;
    LLTest test;
    ASSERT_TRUE(test.run());
    // The last printed line is the sorted concatenation.
    std::string lines = ui.lines;
    // Without its final newline, "x\nabc\n" becomes "x\nabc", so the last newline found is the one
    // before the last line.
    lines.pop_back();
    EXPECT_EQ(lines.substr(lines.rfind('\n') + 1), "aaabbbbcdeeeeeefg");
}

// Inside a TEST body the bare name Test means gtest's own base class, hence the leading colons on
// the array's type.
TEST(TestMaster, EveryStandardTestPassesAlone) {
    CaptureUI ui;
    Hash32Test hash;
    StrtokTest strtok;
    StristrTest stristr;
    TestMeta meta;
    TestBoolArray bits;
    IterTest iter;
    UniqueIDTest id;
    ::Test* tests[] = {&hash, &strtok, &stristr, &meta, &bits, &iter, &id};
    // Repeating the rounds on the same objects catches a test that passes only on fresh state.
    for (int round = 0; round < 20; ++round)
        for (::Test* test : tests) EXPECT_TRUE(test->run());
    EXPECT_EQ(ui.lines.find("failed"), std::string::npos);
    EXPECT_EQ(ui.printed.find("Failed at"), std::string::npos);
}
