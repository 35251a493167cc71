// The shared directories: path comparison, "share.dat" read and written, the
// incoming directory always shared, the duplicate check, and the filing of
// shared records under their directory or "!Incomplete Files".
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/records/FileMeta.h"
#include "common/thread/FileSaver.h"
#include "tests/core/capture_ui.h"
#include "tests/transfer/sharing/share_test_support.h"
#include "tests/zqmin/file_test_support.h"
#include "transfer/ShareList.h"
#include "transfer/TransferOptions.h"
#include "zqmin/fs/zq_fs.h"

using namespace zqtest;

namespace {

// Builds the bytes of a "share.dat": each path follows its length in two bytes, low byte first,
// with no count in front and no mark at the end. A path of 500 bytes starts with F4 01, and an
// empty one is just two zero bytes.
std::string stored(const std::vector<std::string>& paths) {
    std::string out;
    for (const std::string& p : paths) {
        out += static_cast<char>(p.size() & 0xFF);
        out += static_cast<char>(p.size() >> 8);
        out += p;
    }
    return out;
}

// The tests run against the global transfer options, because a loaded ShareList takes the incoming
// directory from there. SetUp points it into the scratch directory and TearDown puts the earlier
// value back, so that later tests don't inherit a path that is gone.
class ShareListTest : public ::testing::Test {
protected:
    void SetUp() override {
        previousIncoming = g_transferOptions.getIncomingDir();
        incoming = dir.path("incoming");
        g_transferOptions.setIncomingDir(incoming.c_str());
        a = dir.path("a");
        b = dir.path("b");
        zq_mkdir(a.c_str());
        zq_mkdir(b.c_str());
    }
    void TearDown() override { g_transferOptions.setIncomingDir(previousIncoming.c_str()); }

    scratch_dir dir;
    zq_str previousIncoming;
    std::string incoming, a, b;
    CaptureUI ui;
};

}  // namespace

// One trailing separator is dropped before comparing, both kinds of slash count as equal, and null
// stands for the empty path. "/data/music//" therefore still ends in a slash after the cut and
// differs from "/data/music", while "/" is cut down to nothing and matches null.
TEST(ShareListPaths, SamePathRules) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"/data/Music/", "/data/music", true},
        {"/data/music", "/data/Music/", true},
        {"/data\\music", "/data/music", true},
        {"/data/music//", "/data/music", false},
        {"/data/music", "/data/musicx", false},
        {"/data/mus", "/data/music", false},
        {"/data/music/", "/data/music\\", true},
        {"/DATA/\xC4", "/data/\xE4", false},  // only A to Z fold
        {nullptr, "", true},
        {nullptr, "/", true},
        {"/", "\\", true},
        {"ab", "a/", false},
    };
    // Just the first path may be null in this table; the second is streamed as it is, so a row
    // with a null there would need the same guard.
    for (const Case& c : cases)
        EXPECT_EQ(ShareList::samePath(c.a, c.b), c.same) << (c.a ? c.a : "(null)") << " vs " << c.b;
}

// A file of no bytes and a file that isn't there both count as an empty list, not as an error, so
// nothing is shown.
TEST_F(ShareListTest, EmptyOrMissingFileSharesIncomingOnly) {
    write_file(dir.path("share.dat"), "");
    ShareList empty;
    empty.load(dir.path("share.dat").c_str());
    EXPECT_EQ(directoriesOf(empty), std::vector<std::string>{incoming});

    ShareList missing;
    missing.load(dir.path("nothing.dat").c_str());
    EXPECT_EQ(directoriesOf(missing), std::vector<std::string>{incoming});
    EXPECT_EQ(ui.shown(), "");
}

TEST_F(ShareListTest, LoadSkipsEmptyKeepsMissingAndAppendsIncoming) {
    // A folder that is not there at this start (a disk not mounted) stays
    // shared, and stays in "share.dat" when it is saved again.
    write_file(dir.path("share.dat"), stored({a, "", dir.path("gone"), b}));
    ShareList list;
    list.load(dir.path("share.dat").c_str());
    // The empty entry is gone, the others keep their order, and the incoming directory comes last
    // because the file didn't name it. The save below then writes it out like the rest.
    EXPECT_EQ(directoriesOf(list), (std::vector<std::string>{a, dir.path("gone"), b, incoming}));
    EXPECT_EQ(ui.shown(), "");
    list.save(dir.path("share.dat").c_str());
    EXPECT_EQ(read_file(dir.path("share.dat")), stored({a, dir.path("gone"), b, incoming}));
}

// The check for the incoming directory uses the rules of samePath, so the entry with the slash
// counts as it. The spelling and the place from the file are kept.
TEST_F(ShareListTest, IncomingNamedWithTrailingSeparatorIsNotAddedTwice) {
    write_file(dir.path("share.dat"), stored({incoming + "/", a}));
    ShareList list;
    list.load(dir.path("share.dat").c_str());
    EXPECT_EQ(directoriesOf(list), (std::vector<std::string>{incoming + "/", a}));
}

TEST_F(ShareListTest, StringRunningPastTheEndKeepsWhatWasRead) {
    // The second length claims 500 bytes where 3 are left.
    std::string bytes = stored({a}) + std::string("\xF4\x01" "abc", 5);
    write_file(dir.path("share.dat"), bytes);
    ShareList list;
    list.load(dir.path("share.dat").c_str());
    EXPECT_EQ(directoriesOf(list), (std::vector<std::string>{a, incoming}));
    EXPECT_EQ(ui.verbose, "Error loading shared directory list.\n");
}

// The second argument of addDirectory turns the duplicate check on or off. Order matters here: b
// goes in before a and must come back that way, with no sorting on either side.
TEST_F(ShareListTest, SaveAndLoadKeepTheOrder) {
    ShareList list;
    list.addDirectory(b.c_str(), true);
    list.addDirectory(a.c_str(), true);
    list.addDirectory(incoming.c_str(), false);
    list.save(dir.path("share.dat").c_str());
    EXPECT_EQ(read_file(dir.path("share.dat")), stored({b, a, incoming}));
    EXPECT_FALSE(exists(dir.path("share.dat.bak")));

    ShareList again;
    again.load(dir.path("share.dat").c_str());
    EXPECT_EQ(directoriesOf(again), (std::vector<std::string>{b, a, incoming}));
}

TEST_F(ShareListTest, ASaveThroughTheSaverIsHandedOverAndFailuresAreSaid) {
    // Notes what it is handed and writes nothing.
    class NotingSaver : public FileSaver {
    public:
        void save(const std::string& path, std::string bytes, Report report) override {
            handed.push_back({path, bytes});
            // Kept so that the test can call it later and play the part of a write that fails on
            // the saver's thread.
            lastReport = report;
        }
        std::vector<std::pair<std::string, std::string>> handed;
        Report lastReport;
    } saver;
    ShareList list;
    list.addDirectory(a.c_str(), true);
    list.addDirectory(b.c_str(), true);
    std::string path = dir.path("share.dat");
    list.save(path.c_str(), &saver);
    ASSERT_EQ(saver.handed.size(), 1u);
    EXPECT_EQ(saver.handed[0], std::make_pair(path, stored({a, b})));
    EXPECT_FALSE(exists(path));
    // A save that fails there says so in the same line as one written here.
    ASSERT_TRUE(saver.lastReport);
    saver.lastReport(path.c_str(), "No space left on device");
    EXPECT_EQ(ui.lines, "ERROR: couldn't save " + path + ": No space left on device\n");
    ui.clear();
    // Without a saver the list writes the file itself, and the missing parent directory makes that
    // fail at once.
    list.save(dir.path("no/such/share.dat").c_str());
    EXPECT_EQ(ui.lines, "ERROR: couldn't save " + dir.path("no/such/share.dat") + ": No such file or directory\n");

    // With a real saver the file is written on its thread.
    {
        // The inner block ends the saver before the file is read; the check after it relies on the
        // pending write being finished by then.
        FileSaver real;
        list.save(path.c_str(), &real);
    }
    EXPECT_EQ(read_file(path), stored({a, b}));
}

TEST_F(ShareListTest, DuplicateCheckIgnoresCaseAndTrailingSeparator) {
    std::string upper = dir.path("Music");
    std::string lower = dir.path("music");
    zq_mkdir(upper.c_str());
    zq_mkdir(lower.c_str());
    ShareList list;
    list.addDirectory((upper + "/").c_str(), true);
    list.addDirectory(lower.c_str(), true);
    EXPECT_EQ(ui.printed, "directory already added.\n");
    EXPECT_EQ(list.directoryCount(), 1);
    // With the check off the same path goes in a second time, so the count rises from 1 to 2.
    list.addDirectory(lower.c_str(), false);
    EXPECT_EQ(list.directoryCount(), 2);
    // Whether a directory is there is not the list's to ask (the "a" command does).
    ui.clear();
    list.addDirectory(dir.path("gone").c_str(), true);
    EXPECT_EQ(list.directoryCount(), 3);
    EXPECT_EQ(ui.shown(), "");
}

TEST_F(ShareListTest, SetDirectoriesReplacesAndKeepsIncoming) {
    ShareList list;
    list.addDirectory(a.c_str(), true);
    LL paths;
    zq_str first(b.c_str());
    // Unsharing another directory while one is missing must not drop it.
    zq_str missing(dir.path("gone").c_str());
    // The list holds the addresses of local strings, so setDirectories must not delete what it is
    // given.
    paths.append(&first);
    paths.append(&missing);
    list.setDirectories(&paths);
    EXPECT_EQ(directoriesOf(list), (std::vector<std::string>{b, dir.path("gone"), incoming}));
    list.removeDirectory(dir.path("gone").c_str());
    // Removal also ignores the trailing separator: "b/" takes out the entry stored as "b".
    list.removeDirectory((b + "/").c_str());
    EXPECT_EQ(directoriesOf(list), (std::vector<std::string>{incoming}));
}

// The records are locals declared after the list, so they are destroyed before it. The list must
// never delete them, and forgetFiles at the end lets go of the one still filed under b.
TEST_F(ShareListTest, RecordsAreFiledAndUnfiledWithoutBeingDeleted) {
    ShareList list;
    list.addDirectory(a.c_str(), true);
    FileMeta inA, partial, elsewhere;
    list.addFile(a.c_str(), &inA);
    list.addFile(ShareList::INCOMPLETE, &partial);
    // Nobody shared b before this, so addFile adds the directory itself and says so in a line.
    list.addFile(b.c_str(), &elsewhere);
    EXPECT_EQ(ui.lines, "adding sharedirector from add(): " + b + "\n");
    EXPECT_EQ(directoriesOf(list), (std::vector<std::string>{a, b}));

    ASSERT_NE(list.getFileList(a.c_str()), nullptr);
    EXPECT_EQ(list.getFileList(a.c_str())->count(), 1);
    EXPECT_EQ(list.getFileList(ShareList::INCOMPLETE)->count(), 1);
    // The pseudo-directory's name is matched exactly.
    EXPECT_EQ(list.getFileList("!incomplete files"), nullptr);

    // An unknown directory unfiles from the pseudo-directory, or does nothing.
    list.removeFile(dir.path("other").c_str(), &partial);
    EXPECT_EQ(list.getFileList(ShareList::INCOMPLETE)->count(), 0);
    list.removeFile(dir.path("other").c_str(), &partial);
    list.removeFile(a.c_str(), &inA);
    EXPECT_EQ(list.getFileList(a.c_str())->count(), 0);

    list.addFile(a.c_str(), nullptr);
    EXPECT_EQ(ui.printed, "attempting to add null meta to shared directory");
    list.forgetFiles();
    // Just the records are forgotten: b is still a shared directory and still has its list, now
    // empty.
    EXPECT_EQ(list.getFileList(b.c_str())->count(), 0);
}
