/*
 * Checks the object that holds the admin port and login: its defaults, the limits on what it
 * accepts, the login check, and its way into and out of the options record. Setters change only
 * the object; save writes its three values into g_coreOptions and load reads them back, using
 * defaults for what is absent or unusable. One test carries the values on through a real file, and
 * another does load and save through ControllerGateway on the global g_adminSettings. The fixture
 * empties the shared record around each test, so no stored key leaks from one test into the next.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/meta/Meta.h"
#include "common/meta/MetaTag.h"
#include "core/CoreOptions.h"
#include "tests/core/capture_ui.h"
#include "ui/remote/AdminSettings.h"

namespace {

// Every test starts from an empty options record and leaves one behind.
struct AdminSettingsTest : ::testing::Test {
    CaptureUI ui;
    void SetUp() override { g_coreOptions.getOptions()->clear(); }
    void TearDown() override { g_coreOptions.getOptions()->clear(); }
};

// Keeps null apart from the empty string, so a comparison with "" also shows that the text is not
// null.
std::string str(const zq_str& text) { return text.c_str() ? text.c_str() : "<null>"; }

TEST_F(AdminSettingsTest, DefaultsAtConstructionAndFromARecordWithoutTheKeys) {
    AdminSettings settings;
    EXPECT_EQ(settings.getDoorPort(), 4663);
    EXPECT_EQ(str(settings.getName()), "");
    EXPECT_EQ(str(settings.getPassword()), "");

    // Values left from before are replaced by the defaults, not kept.
    ASSERT_TRUE(settings.setLogin("vok", "pelmora"));
    ASSERT_TRUE(settings.setDoorPort(5000));
    // The record now holds something, but none of the three keys, so load has to fall back for
    // each of them instead of keeping 5000 and the login set above.
    g_coreOptions.setIntOption("unrelated", 7);
    settings.load();
    EXPECT_EQ(settings.getDoorPort(), 4663);
    EXPECT_EQ(str(settings.getName()), "");
    EXPECT_EQ(str(settings.getPassword()), "");
}

TEST_F(AdminSettingsTest, LoadReadsTheThreeKeys) {
    g_coreOptions.setIntOption("adminDoorPort", 5123);
    g_coreOptions.setStringOption("adminName", "vok");
    g_coreOptions.setStringOption("adminPass", "pelmora");
    AdminSettings settings;
    settings.load();
    EXPECT_EQ(settings.getDoorPort(), 5123);
    EXPECT_EQ(str(settings.getName()), "vok");
    EXPECT_EQ(str(settings.getPassword()), "pelmora");
}

TEST_F(AdminSettingsTest, UnusableStoredValuesGiveTheDefaults) {
    struct Case {
        const char* what;
        // The lambdas capture nothing, so they convert to plain function pointers. Each one runs
        // only after the loop has emptied the record, which leaves its value as the sole entry.
        void (*store)();
        int port;
        const char* name;
    } cases[] = {
        {"port 0", [] { g_coreOptions.setIntOption("adminDoorPort", 0); }, 4663, ""},
        {"port above 65535", [] { g_coreOptions.setIntOption("adminDoorPort", 70000); }, 4663, ""},
        {"negative port", [] { g_coreOptions.setIntOption("adminDoorPort", -5); }, 4663, ""},
        {"highest port", [] { g_coreOptions.setIntOption("adminDoorPort", 65535); }, 65535, ""},
        {"port stored as text", [] { g_coreOptions.setStringOption("adminDoorPort", "5000"); }, 4663, ""},
        {"name stored as a number", [] { g_coreOptions.setIntOption("adminName", 12); }, 4663, ""},
    };
    // A value of the wrong type is not converted: the text "5000" gives port 4663, and the number
    // 12 gives an empty name. The value 65535 is the counterpart, the highest port that is still
    // taken as stored.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_coreOptions.getOptions()->clear();
        c.store();
        AdminSettings settings;
        settings.load();
        EXPECT_EQ(settings.getDoorPort(), c.port);
        EXPECT_EQ(str(settings.getName()), c.name);
    }
}

TEST_F(AdminSettingsTest, SaveWritesTheKeysWithTheirTypes) {
    AdminSettings settings;
    ASSERT_TRUE(settings.setLogin("vok", "pelmora"));
    ASSERT_TRUE(settings.setDoorPort(6000));
    settings.save();
    Meta* options = g_coreOptions.getOptions();
    struct Expect {
        const char* key;
        int type;
    } keys[] = {{"adminName", MetaTag::TYPE_STRING},
                {"adminPass", MetaTag::TYPE_STRING},
                {"adminDoorPort", MetaTag::TYPE_INT}};
    // The types matter because load ignores a key stored with another type, so a port written as
    // text would come back as the default.
    for (const Expect& k : keys) {
        SCOPED_TRACE(k.key);
        MetaTag* tag = options->findTag(k.key);
        // Stops the test here when the key is missing, as the next line follows the pointer.
        ASSERT_NE(tag, nullptr);
        EXPECT_EQ(tag->getType(), k.type);
    }
    int port = 0;
    ASSERT_TRUE(g_coreOptions.getIntOption("adminDoorPort", port));
    EXPECT_EQ(port, 6000);
    EXPECT_STREQ(g_coreOptions.getStringOption("adminName"), "vok");
    EXPECT_STREQ(g_coreOptions.getStringOption("adminPass"), "pelmora");

    // Saving the defaults writes them too, replacing the old values.
    AdminSettings fresh;
    // Defaults must be written out and not skipped, otherwise the login and port 6000 saved above
    // would remain in the record.
    fresh.save();
    EXPECT_STREQ(g_coreOptions.getStringOption("adminName"), "");
    EXPECT_STREQ(g_coreOptions.getStringOption("adminPass"), "");
    ASSERT_TRUE(g_coreOptions.getIntOption("adminDoorPort", port));
    EXPECT_EQ(port, 4663);
}

// Through the file itself: save into the record, write "pref.met", read it back.
TEST_F(AdminSettingsTest, RoundTripThroughPrefMet) {
    // mkdtemp replaces the X characters in place, so this must be a writable array, and the
    // directory name is valid only after the call.
    char pattern[] = "/tmp/admin-settings-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // Removes the directory in its destructor, because a failing ASSERT returns from the test
    // early and would jump over a removal at the end.
    struct RemovedAtEnd {
        std::filesystem::path dir;
        ~RemovedAtEnd() { std::filesystem::remove_all(dir); }
    } temp{pattern};
    std::string path = (temp.dir / "pref.met").string();
    g_coreOptions.newIdentity();

    // The cases cover a plain login, the defaults, a byte above 127 with the longest password and
    // the lowest port, and punctuation with the highest port. The hex escape in the third name
    // ends before the m, which is not a hex digit.
    struct Case {
        std::string name;
        std::string pass;
        int port;
    } cases[] = {
        {"vok", "pelmora", 5000},
        {"", "", 4663},
        {"n\xe4me", std::string(128, 'p'), 1},   // the longest text a string option keeps
        {"a:b", "x;y'z", 65535},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        AdminSettings settings;
        ASSERT_TRUE(settings.setLogin(c.name.c_str(), c.pass.c_str()));
        ASSERT_TRUE(settings.setDoorPort(c.port));
        // Drops what the previous case left, so the file receives only what this save writes.
        g_coreOptions.getOptions()->clear();
        settings.save();
        ASSERT_TRUE(g_coreOptions.save(path.c_str()));
        // Emptied again between writing and reading: without this, the values could still come
        // from memory and the test would pass even if the file lacked them.
        g_coreOptions.getOptions()->clear();
        ASSERT_TRUE(g_coreOptions.readPrefs(path.c_str()));
        // A new object starts with the defaults, so the values compared below must have come
        // through load.
        AdminSettings reread;
        reread.load();
        EXPECT_EQ(str(reread.getName()), c.name);
        EXPECT_EQ(str(reread.getPassword()), c.pass);
        EXPECT_EQ(reread.getDoorPort(), c.port);
    }
}

TEST_F(AdminSettingsTest, ControllerGatewayLoadsAndSavesTheGlobalSettings) {
    g_coreOptions.setIntOption("adminDoorPort", 4999);
    g_coreOptions.setStringOption("adminName", "boss");
    g_coreOptions.setStringOption("adminPass", "hunter2");
    ControllerGateway::load();
    EXPECT_EQ(g_adminSettings.getDoorPort(), 4999);
    EXPECT_EQ(str(g_adminSettings.getName()), "boss");

    ASSERT_TRUE(g_adminSettings.setDoorPort(4664));
    // The values loaded above are removed, so what is found afterwards was written by save. The
    // port shows the change to 4664, and the password shows that a loaded value which nobody
    // touched is written back as well.
    g_coreOptions.getOptions()->clear();
    ControllerGateway::save();
    int port = 0;
    ASSERT_TRUE(g_coreOptions.getIntOption("adminDoorPort", port));
    EXPECT_EQ(port, 4664);
    EXPECT_STREQ(g_coreOptions.getStringOption("adminPass"), "hunter2");

    g_coreOptions.getOptions()->clear();
    ControllerGateway::load();   // back to the defaults for the other tests
    EXPECT_EQ(g_adminSettings.getDoorPort(), 4663);
}

// The return value tells whether the words were acceptable, not whether a login is now set. A
// missing or empty word gives true and clears both texts, while a word of 129 characters gives
// false and changes nothing.
TEST_F(AdminSettingsTest, SetLoginNeedsBothWordsAndFitsTheRecord) {
    const std::string longest(128, 'x');
    const std::string tooLong(129, 'x');
    struct Case {
        const char* name;
        const char* pass;
        bool accepted;
        const char* nameAfter;
        const char* passAfter;
    } cases[] = {
        {"vok", "pelmora", true, "vok", "pelmora"},
        {"vok", nullptr, true, "", ""},
        {nullptr, "pelmora", true, "", ""},
        {"", "pelmora", true, "", ""},
        {nullptr, nullptr, true, "", ""},
        {longest.c_str(), longest.c_str(), true, longest.c_str(), longest.c_str()},
        {tooLong.c_str(), "pelmora", false, "old", "oldpass"},
        {"vok", tooLong.c_str(), false, "old", "oldpass"},
    };
    for (const Case& c : cases) {
        // A std::string must not be built from a null pointer, so missing words get a placeholder;
        // ten characters are enough to tell the long ones apart.
        SCOPED_TRACE(std::string(c.name ? c.name : "(none)").substr(0, 10) + "/" +
                     std::string(c.pass ? c.pass : "(none)").substr(0, 10));
        AdminSettings settings;
        // The old login makes clearing and refusing distinguishable: the first ends with two empty
        // texts, the second with the old ones.
        ASSERT_TRUE(settings.setLogin("old", "oldpass"));
        EXPECT_EQ(settings.setLogin(c.name, c.pass), c.accepted);
        EXPECT_EQ(str(settings.getName()), c.nameAfter);
        EXPECT_EQ(str(settings.getPassword()), c.passAfter);
    }
}

TEST_F(AdminSettingsTest, SetDoorPortAcceptsOnlyRealPorts) {
    struct Case {
        int port;
        bool accepted;
    } cases[] = {{1, true}, {4662, true}, {65535, true}, {0, false}, {-1, false}, {65536, false}, {INT32_MIN, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        AdminSettings settings;
        EXPECT_EQ(settings.setDoorPort(c.port), c.accepted);
        // The object is new for each case, so after a refusal it still has the default port 4663.
        // For example, 65536 is one too high and leaves 4663, while 65535 is stored.
        EXPECT_EQ(settings.getDoorPort(), c.accepted ? c.port : 4663);
    }
}

// Both words must match in full and in case: a password one letter short or one letter long fails,
// as do swapped words. A null on either side is refused like any other wrong word.
TEST_F(AdminSettingsTest, LoginIsCheckedExactlyAndAnEmptyLoginLetsNobodyIn) {
    AdminSettings settings;
    struct Case {
        const char* name;
        const char* pass;
        bool accepted;
    } withLogin[] = {
        {"vok", "pelmora", true},    {"vok", "pelmor", false},  {"vok", "pelmoraa", false},
        {"Vok", "pelmora", false},   {"vok", "PELMORA", false}, {"", "", false},
        {"vok", "", false},          {"", "pelmora", false},    {nullptr, "pelmora", false},
        {"vok", nullptr, false},     {"pelmora", "vok", false},
    };
    ASSERT_TRUE(settings.setLogin("vok", "pelmora"));
    for (const Case& c : withLogin) {
        SCOPED_TRACE(std::string(c.name ? c.name : "(null)") + "/" + (c.pass ? c.pass : "(null)"));
        EXPECT_EQ(settings.acceptsLogin(c.name, c.pass), c.accepted);
    }

    // "pass" with a single word clears the login: then nobody may log in,
    // not even with two empty strings.
    ASSERT_TRUE(settings.setLogin("vok", nullptr));
    // The stored texts are now both empty, so a bare comparison would accept this pair; an empty
    // login has to be refused before it counts as a match.
    EXPECT_FALSE(settings.acceptsLogin("", ""));
    EXPECT_FALSE(settings.acceptsLogin("vok", "pelmora"));

    // A login kept in "pref.met" with only a name lets nobody in either.
    g_coreOptions.setStringOption("adminName", "vok");
    // The record holds a name but no password key, so load leaves the password empty. The pair
    // tried next equals the stored one exactly and is still refused, since half a login counts as
    // none.
    settings.load();
    EXPECT_FALSE(settings.acceptsLogin("vok", ""));
}

}  // namespace
