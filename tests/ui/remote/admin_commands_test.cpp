/*
 * Checks the commands that set the admin port and login, from the typed line to the value kept in
 * g_adminSettings. Most tests go through g_servant->execute, so word splitting and command lookup
 * are covered too; the last one calls the handlers directly. The commands change only the settings
 * object, and ControllerGateway::save then copies it into the options record. Because that object
 * is global, the fixture resets it before and after each test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/CoreOptions.h"
#include "core/Servant.h"
#include "tests/core/capture_ui.h"
#include "ui/remote/AdminCommands.h"
#include "ui/remote/AdminSettings.h"

namespace {

const char* const PORT_WILL_CHANGE = "Port will change when you restart.\n";
const char* const PORT_RANGE = "The port must be a number from 1 to 65535.\n";
const char* const TOO_LONG = "Name and password may have at most 128 characters each.\n";

// Runs command lines through the console's own interpreter, as typed at the
// prompt, with the global settings reset around each test.
struct AdminCommandsTest : ::testing::Test {
    CaptureUI ui;
    void reset() {
        // Two nulls clear the login, which leaves name and password empty.
        g_adminSettings.setLogin(nullptr, nullptr);
        g_adminSettings.setDoorPort(AdminSettings::DEFAULT_DOOR_PORT);
    }
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    // Clears the capture first, so the result holds only what this one line printed.
    std::string run(const std::string& line) {
        ui.clear();
        g_servant->execute(line.c_str());
        return ui.shown();
    }
};

// Gives a null text its own spelling, so that a test expecting an empty string fails if the text
// is null.
std::string str(const zq_str& text) { return text.c_str() ? text.c_str() : "<null>"; }

TEST_F(AdminCommandsTest, AportSetsThePortOrShowsIt) {
    struct Case {
        const char* line;
        int before;
        const char* printed;
        int after;
    } cases[] = {
        {"aport 5000", 4663, PORT_WILL_CHANGE, 5000},
        {"aport", 4663, "4663\n", 4663},
        {"aport", 5000, "5000\n", 5000},
        {"aport 0", 5000, "5000\n", 5000},        // reads as 0: shown
        {"aport abc", 5000, "5000\n", 5000},      // reads as 0: shown
        {"aport    ", 4700, "4700\n", 4700},
        {"aport 1", 4663, PORT_WILL_CHANGE, 1},
        {"aport 65535", 4663, PORT_WILL_CHANGE, 65535},
        {"aport,6001", 4663, PORT_WILL_CHANGE, 6001},
        {"aport\t\"6002\"", 4663, PORT_WILL_CHANGE, 6002},
        {"aport 6003x", 4663, PORT_WILL_CHANGE, 6003},   // the leading digits count
        {"aport 6004 7000", 4663, PORT_WILL_CHANGE, 6004},
        {"aport 65536", 4663, PORT_RANGE, 4663},
        {"aport 70000", 5000, PORT_RANGE, 5000},
        {"aport -5", 4663, PORT_RANGE, 4663},
        {"aport 99999999999999999999", 4663, PORT_RANGE, 4663},
        {"aport -99999999999999999999", 4663, PORT_RANGE, 4663},
    };
    // Each case sets its own starting port, so the order of the table does not matter. A refused
    // or merely shown port must equal that starting value afterwards: "aport 70000" starting from
    // 5000 prints the range message and leaves 5000.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_TRUE(g_adminSettings.setDoorPort(c.before));
        EXPECT_EQ(run(c.line), c.printed);
        EXPECT_EQ(g_adminSettings.getDoorPort(), c.after);
    }
}

TEST_F(AdminCommandsTest, AportChangesOnlyTheSettingUntilSaved) {
    // With the record emptied, a stored port can only come from a later write, so its absence
    // after the command shows that the command did not save.
    g_coreOptions.getOptions()->clear();
    run("aport 5000");
    int stored = 0;
    EXPECT_FALSE(g_coreOptions.getIntOption("adminDoorPort", stored));   // the record follows at shut-down
    ControllerGateway::save();
    ASSERT_TRUE(g_coreOptions.getIntOption("adminDoorPort", stored));
    EXPECT_EQ(stored, 5000);
    // The record is global too, and this fixture resets only the settings, so the saved keys are
    // removed here.
    g_coreOptions.getOptions()->clear();
}

TEST_F(AdminCommandsTest, PassSetsOrClearsTheLoginAndPrintsNothing) {
    // These two lengths lie on either side of the limit: 128 characters are accepted, 129 refused.
    const std::string longest(128, 'w');
    const std::string tooLong(129, 'w');
    struct Case {
        std::string line;
        std::string printed;
        std::string name;
        std::string pass;
    } cases[] = {
        {"pass vok pelmora", "", "vok", "pelmora"},
        {"pass vok", "", "", ""},
        {"pass", "", "", ""},
        {"pass   ", "", "", ""},
        {"pass vok pelmora extra", "", "vok", "pelmora"},
        {"pass \"vok\",\"pel mora\"", "", "vok", "pel"},   // quotes and commas separate words
        {"pass\tvok\tpelmora", "", "vok", "pelmora"},
        {"pass " + longest + " " + longest, "", longest, longest},
        {"pass " + tooLong + " pelmora", TOO_LONG, "old", "oldpass"},
        {"pass vok " + tooLong, TOO_LONG, "old", "oldpass"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 40));
        // Starting from a known login separates the two outcomes: a line with fewer than two words
        // erases it, while a word that is too long leaves it as it was.
        ASSERT_TRUE(g_adminSettings.setLogin("old", "oldpass"));
        EXPECT_EQ(run(c.line), c.printed);
        EXPECT_EQ(str(g_adminSettings.getName()), c.name);
        EXPECT_EQ(str(g_adminSettings.getPassword()), c.pass);
        // The password never comes back on the screen.
        EXPECT_EQ(ui.verbose.find("pelmora"), std::string::npos);
    }
}

TEST_F(AdminCommandsTest, SingleWordPassClearsTheLoginSoNoControllerGetsIn) {
    run("pass vok pelmora");
    EXPECT_TRUE(g_adminSettings.acceptsLogin("vok", "pelmora"));
    run("pass vok");
    EXPECT_FALSE(g_adminSettings.acceptsLogin("vok", "pelmora"));
    // The cleared login consists of two empty strings, yet offering exactly those must not match.
    EXPECT_FALSE(g_adminSettings.acceptsLogin("", ""));
}

TEST_F(AdminCommandsTest, HandlersCalledDirectlyTakeTheWholeLine) {
    std::vector<char> line;
    auto call = [&](void (*handler)(char*), const char* text) {
        // Copies the text with its terminating zero into a writable buffer, since the handlers
        // take a char* and not a const one. The buffer lives outside the lambda and is refilled
        // for each call.
        line.assign(text, text + std::string(text).size() + 1);
        ui.clear();
        handler(line.data());
        return ui.shown();
    };
    EXPECT_EQ(call(cmdSetAdminPort, "aport 4800"), PORT_WILL_CHANGE);
    EXPECT_EQ(call(cmdSetAdminPort, "aport"), "4800\n");
    // An empty line, without even the command word, counts as no argument; 4800 is still set from
    // the first call.
    EXPECT_EQ(call(cmdSetAdminPort, ""), "4800\n");
    EXPECT_EQ(call(cmdSetAdminLogin, "pass a b"), "");
    EXPECT_EQ(str(g_adminSettings.getName()), "a");
    EXPECT_EQ(call(cmdSetAdminLogin, ""), "");
    EXPECT_EQ(str(g_adminSettings.getName()), "");
}

}  // namespace
