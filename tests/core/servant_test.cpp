/*
 * Tests how Servant picks and runs commands, prints record lists and lets the console wait, and
 * when PageViewer collects lines. The ServantTest fixture puts a capturing gateway in g_uiGateway,
 * so printed lines end up in ui.lines, while the test commands write to the shared calls vector.
 * The last ServantTest also takes over g_servant and the MSG_COMMAND handler of the global queue,
 * and must put both back because its servant is a local.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/meta/Meta.h"
#include "common/meta/MetaList.h"
#include "common/meta/MetaTag.h"
#include "core/PageViewer.h"
#include "core/Servant.h"
#include "common/output/UIGateway.h"

namespace {

// Captures printed lines instead of writing them to the console.
struct CapturingUI : UIGateway {
    std::vector<std::string> lines;
    // Formats into a fixed buffer, so text beyond 2047 characters is cut. The pager of the global
    // servant is offered the line first, and only a line it refuses is kept in lines.
    void printLine(const char* format, ...) override {
        va_list args;
        va_start(args, format);
        char buf[2048];
        vsnprintf(buf, sizeof buf, format, args);
        va_end(args);
        if (g_servant && g_servant->getPager().addLine(buf)) return;
        lines.emplace_back(buf);
    }
};

// Commands are plain functions without a context argument, so they can only record into a variable
// at namespace level. SetUp empties it for each test.
std::vector<std::string> calls;
// The prefix names the function that ran and the rest is the line it got: "vr,3" is recorded as
// "vr:vr,3".
void recordVr(char* line) { calls.push_back(std::string("vr:") + line); }
void recordV(char* line) { calls.push_back(std::string("v:") + line); }

struct ServantTest : ::testing::Test {
    CapturingUI ui;
    UIGateway* savedUI = nullptr;
    void SetUp() override {
        savedUI = g_uiGateway;
        g_uiGateway = &ui;
        calls.clear();
    }
    void TearDown() override { g_uiGateway = savedUI; }
};

}  // namespace

TEST_F(ServantTest, TheFirstWordChoosesTheCommandWhichGetsTheWholeLine) {
    Servant s;
    // One name is the beginning of the other, so the lookup must compare the whole first word; a
    // prefix match would send "vr,3" to v.
    s.addCommand("v", recordV);
    s.addCommand("vr", recordVr);
    struct Case { const char* line; const char* call; };
    // A comma, a quote, a blank or a tab ends the first word. Leading blanks are skipped for the
    // choice but stay in the line the command receives.
    const Case cases[] = {
        {"vr,3", "vr:vr,3"},
        {"vr\"x\"", "vr:vr\"x\""},
        {"  vr 2", "vr:  vr 2"},
        {"v\t1", "v:v\t1"},
    };
    for (const Case& c : cases) {
        calls.clear();
        s.execute(c.line);
        ASSERT_EQ(calls.size(), 1u) << c.line;
        EXPECT_EQ(calls[0], c.call);
        EXPECT_TRUE(s.isDone());
    }
}

TEST_F(ServantTest, UnknownOrEmptyLinesPrintTheUnknownCommandText) {
    Servant s;
    s.addCommand("vr", recordVr);
    // Matching respects case and needs the full word, so neither "VR" nor "vrx" finds vr.
    for (const char* line : {"VR", "", "   ", "vrx"}) {
        ui.lines.clear();
        s.execute(line);
        ASSERT_EQ(ui.lines.size(), 1u) << "[" << line << "]";
        EXPECT_EQ(ui.lines[0], "Unrecognized command. type ? for help\n");
    }
    EXPECT_TRUE(calls.empty());
}

TEST_F(ServantTest, MasterModeSwitches) {
    Servant s;
    char on[] = "master";
    char off[] = "master -";
    s.masterCommand(on);
    EXPECT_TRUE(s.isMasterMode());
    s.masterCommand(off);
    EXPECT_FALSE(s.isMasterMode());
    EXPECT_EQ(ui.lines, (std::vector<std::string>{"Master mode on.", "Master mode off."}));
}

TEST(PageViewer, CollectsAtMostAThousandLinesWhileActive) {
    PageViewer p;
    // While this object lives, the running command counts as the console's own; without it the
    // start below would do nothing.
    PageViewer::ConsoleCommand console(p, true);
    EXPECT_FALSE(p.addLine("not active"));
    p.start();
    // Lines past the limit are still answered with true, so the printing side drops them instead
    // of showing them out of place. Of the 1005 offered, MAX_LINES are kept.
    for (int i = 0; i < 1005; ++i) EXPECT_TRUE(p.addLine("line"));
    EXPECT_TRUE(p.addLine(nullptr));
    EXPECT_EQ(p.collectedCount(), PageViewer::MAX_LINES);
    // A new start within a console command throws away what was collected.
    p.start();
    EXPECT_EQ(p.collectedCount(), 0);
}

// Only a command of the console's own starts the pager: nobody would show what
// a controller's listing collected, and the console would wait behind it.
TEST(PageViewer, StartsOnlyForTheConsolesOwnCommands) {
    PageViewer p;
    p.start();
    EXPECT_FALSE(p.isActive());
    {
        PageViewer::ConsoleCommand controller(p, false);
        p.start();
        EXPECT_FALSE(p.isActive());
        EXPECT_FALSE(p.addLine("printed at once"));
    }
    {
        PageViewer::ConsoleCommand console(p, true);
        p.start();
        EXPECT_TRUE(p.isActive());
    }
    // Collecting goes on after the command until the console shows the lines.
    EXPECT_TRUE(p.addLine("collected"));
    // The console's command has ended, so this start is ignored and the line collected before it
    // survives: the count stays 1.
    p.start();
    EXPECT_EQ(p.collectedCount(), 1);
}

TEST(PageViewer, PageSizeBelowOneCountsAsOne) {
    PageViewer p;
    for (int n : {0, -5}) {
        p.setLinesPerPage(n);
        EXPECT_EQ(p.getLinesPerPage(), 1);
    }
    p.setLinesPerPage(40);
    EXPECT_EQ(p.getLinesPerPage(), 40);
}

namespace {

// A record with a name, a size and one tag of the program's own name.
Meta* fileRecord(const char* name, uint32_t size, const char* format) {
    Meta* record = new Meta();
    record->setName(name);
    record->setSize(size);
    record->setTag("codec", format, MetaTag::TYPE_STRING);
    return record;
}

}  // namespace

TEST_F(ServantTest, RecordListsPrintAHeaderAndNumberedRows) {
    Servant s;
    MetaList list;
    s.printFileList(&list);
    EXPECT_EQ(ui.lines, std::vector<std::string>{"None."});

    ui.lines.clear();
    list.add(fileRecord("a.mp3", 1000, "mp3"));
    list.add(fileRecord("b.ogg", 20, "vorbis"));
    s.printFileList(&list);
    // The tag's name becomes a column heading after Name and Size. Each cell, the last included,
    // ends with a tab.
    const std::vector<std::string> expected = {
        "Name\tSize\tcodec\t",
        "(1) a.mp3\t1000\tmp3\t",
        "(2) b.ogg\t20\tvorbis\t",
    };
    EXPECT_EQ(ui.lines, expected);
    list.deleteAll();
}

TEST_F(ServantTest, MetaInfoPrintsEveryTagWithItsLabel) {
    Servant s;
    s.printMetaInfo(nullptr);
    std::unique_ptr<Meta> record(fileRecord("a.mp3", 1000, "mp3"));
    s.printMetaInfo(record.get());
    const std::vector<std::string> expected = {
        "None.", "Meta Information:", "Name:\t\ta.mp3", "Size:\t\t1000", "codec:\t\tmp3",
    };
    EXPECT_EQ(ui.lines, expected);
}

// The console waits for its own line alone: a controller's command run while the
// console's line still waits in the queue does not end that wait.
TEST_F(ServantTest, OnlyTheConsolesOwnLineEndsItsWait) {
    Servant s;
    s.addCommand("vr", recordVr);
    Servant* global = g_servant;
    g_servant = &s;
    MessageHandler* previous = g_messageQ.getHandler(MSG_COMMAND);
    s.registerTypes(&g_messageQ);
    while (g_messageQ.pending() > 0) g_messageQ.run(0);

    // From here until this line has been run or discarded, isDone stays false.
    s.postConsoleLine("vr 1");
    EXPECT_FALSE(s.isDone());
    // Handed straight to the servant instead of through the queue, so it runs while "vr 1" is
    // still waiting there.
    Message fromController{MSG_COMMAND, new zq_str("vr 2")};
    s.handle(&fromController);
    EXPECT_FALSE(s.isDone()) << "a controller's command ended the console's wait";
    while (g_messageQ.pending() > 0) g_messageQ.run(0);
    EXPECT_TRUE(s.isDone());

    // A console line thrown away unrun (at the stop) ends the wait too.
    s.postConsoleLine("vr 3");
    EXPECT_FALSE(s.isDone());
    g_messageQ.discardPending();
    EXPECT_TRUE(s.isDone());
    g_messageQ.setHandler(previous, MSG_COMMAND);
    g_servant = global;
}
