/*
 * Runs the option command handlers directly and checks both what they print and what they store.
 * Each handler gets the whole line, command word included, and most of them show the current value
 * when no argument follows. The handlers write to g_coreOptions and to the pager of g_servant,
 * which all tests share, so the fixture saves those values first and puts them back afterwards.
 * Output gathers in the CaptureUI until a test clears it.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/CoreOptions.h"
#include "core/Servant.h"
#include "tests/core/capture_ui.h"
#include "ui/console/OptionCommands.h"

namespace {

// Runs a handler on a writable copy of the line, as the interpreter does.
void run(void (*handler)(char*), const std::string& line) {
    std::string copy = line;
    handler(copy.data());
}

// The restored values cover connections, name, both limits, line speed and page length. A test
// that changes another global option has to restore it itself or extend both SetUp and TearDown.
class OptionCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedConnections = g_coreOptions.getMaxConnections();
        savedName = g_coreOptions.getUserName();
        savedUp = g_coreOptions.getUploadLimit();
        savedDown = g_coreOptions.getDownloadLimit();
        savedLine = g_coreOptions.lineSpeed;
        savedLines = g_servant->getPager().getLinesPerPage();
    }
    void TearDown() override {
        g_coreOptions.setMaxConnections(savedConnections);
        g_coreOptions.setUserName(savedName.c_str());
        g_coreOptions.setUploadLimit(savedUp);
        g_coreOptions.setDownloadLimit(savedDown);
        g_coreOptions.lineSpeed = savedLine;
        g_servant->getPager().setLinesPerPage(savedLines);
    }
    CaptureUI ui;
    int savedConnections = 0;
    std::string savedName;
    double savedUp = 0, savedDown = 0, savedLine = 0;
    int savedLines = 0;
};

TEST_F(OptionCommandsTest, MaxConnectionsShowsSetsAndRefusesPartNumbers) {
    g_coreOptions.setMaxConnections(45);
    run(cmdMaxConnections, "mcon");
    EXPECT_EQ(ui.lines, "45\n");
    ui.clear();
    // A number with trailing letters is refused as a whole: 12x does not count as 12, nothing is
    // printed, and 45 stays.
    run(cmdMaxConnections, "mcon 12x");
    EXPECT_EQ(ui.shown(), "");
    EXPECT_EQ(g_coreOptions.getMaxConnections(), 45);
    run(cmdMaxConnections, "mcon 12");
    EXPECT_EQ(ui.lines, "Done.\n");
    EXPECT_EQ(g_coreOptions.getMaxConnections(), 12);
}

TEST_F(OptionCommandsTest, NameShowsOrTakesEverythingAfterTheFirstBlank) {
    g_coreOptions.setUserName("abcde");
    run(cmdSetName, "name");
    EXPECT_EQ(ui.lines, "abcde\n");
    ui.clear();
    // The rest of the line is taken raw, so blanks, the comma and the quotes all become part of
    // the name.
    run(cmdSetName, "name Jo, the \"great\"");
    EXPECT_EQ(ui.lines, "ok.\n");
    EXPECT_STREQ(g_coreOptions.getUserName(), "Jo, the \"great\"");
    // The options keep at most 64 characters of a name.
    run(cmdSetName, "name " + std::string(200, 'n'));
    EXPECT_EQ(std::string(g_coreOptions.getUserName()), std::string(CoreOptions::MAX_USER_NAME, 'n'));
}

TEST_F(OptionCommandsTest, SpeedLimitsNeedBothNumbersAndApplyTheRatioRule) {
    g_coreOptions.setUploadLimit(0);
    g_coreOptions.setDownloadLimit(0);
    // One number is not enough to set anything, so the command shows the limits, download before
    // upload.
    run(cmdSetSpeedLimits, "dumax 20");
    EXPECT_EQ(ui.lines, "d/u: 0.00/0.00\n");
    ui.clear();
    run(cmdSetSpeedLimits, "dumax 20 3");
    EXPECT_EQ(ui.lines, "Done.\n");
    EXPECT_DOUBLE_EQ(g_coreOptions.getUploadLimit(), 3.0);
    // The first number is the download limit, the second the upload limit. With an upload of 3 the
    // requested 20 is lowered to 9, three times the upload; below, 12.5 with an upload of 20 is
    // kept as given.
    EXPECT_DOUBLE_EQ(g_coreOptions.getDownloadLimit(), 9.0);
    ui.clear();
    run(cmdSetSpeedLimits, "dumax 12.5 20");
    EXPECT_DOUBLE_EQ(g_coreOptions.getDownloadLimit(), 12.5);
    run(cmdSetSpeedLimits, "dumax");
    // The output was not cleared after the previous command, so its "Done." still stands in front.
    EXPECT_EQ(ui.lines, "Done.\nd/u: 12.50/20.00\n");
}

TEST_F(OptionCommandsTest, VerboseOffOnlyWithADash) {
    const struct {
        const char* line;
        bool on;
        const char* text;
    } cases[] = {
        {"verbose -x", false, "Verbose mode off.\n"},
        {"verbose x", true, "Verbose mode on.\n"},
        {"verbose -", false, "Verbose mode off.\n"},
        {"verbose", true, "Verbose mode on.\n"},
    };
    // The first case is "-x" and the third a bare dash: a leading dash is enough to switch off,
    // while no argument at all switches on.
    for (const auto& c : cases) {
        ui.clear();
        run(cmdVerbose, c.line);
        EXPECT_EQ(ui.isVerbose(), c.on) << c.line;
        EXPECT_EQ(ui.lines, c.text) << c.line;
    }
}

TEST_F(OptionCommandsTest, LineSpeedIsStoredAsAFloat) {
    run(cmdSetLineSpeed, "line 10.1");
    EXPECT_EQ(ui.lines, "Done.\n");
    // 10.1 has no exact binary form, and the float nearest to it differs from the double.
    // Comparing with plain 10.1 would fail, so the expected value takes the same detour through
    // float.
    EXPECT_DOUBLE_EQ(g_coreOptions.lineSpeed, static_cast<double>(10.1f));
    ui.clear();
    run(cmdSetLineSpeed, "line");
    EXPECT_EQ(ui.lines, "10.10\n");
}

TEST_F(OptionCommandsTest, LanguageNeedsAName) {
    run(cmdSetLanguage, "lang");
    EXPECT_EQ(ui.lines, "Invalid arguments.\n");
}

TEST_F(OptionCommandsTest, ScreenLines) {
    g_servant->getPager().setLinesPerPage(24);
    run(cmdScreenLines, "lines");
    EXPECT_EQ(ui.lines, "24\n");
    ui.clear();
    run(cmdScreenLines, "lines 3y");
    EXPECT_EQ(ui.shown(), "");
    run(cmdScreenLines, "lines 40");
    EXPECT_EQ(ui.lines, "set.\n");
    EXPECT_EQ(g_servant->getPager().getLinesPerPage(), 40);
}

TEST_F(OptionCommandsTest, EchoPrintsTheRestUnchanged) {
    run(cmdEcho, "echo ");
    EXPECT_EQ(ui.shown(), "");
    // The percent signs must come out as typed, which fails if the text is ever used as a format
    // string.
    run(cmdEcho, "echo 100% %s sure");
    EXPECT_EQ(ui.lines, "100% %s sure\n");
}

}  // namespace
