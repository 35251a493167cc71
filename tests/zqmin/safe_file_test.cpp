/*
 * Checks that a save either replaces its file completely or leaves the old one untouched. Writing
 * goes to a temporary file beside the target, which is renamed over it by commit() or, failing
 * that, when the save object is destroyed; that is why the saves sit in inner scopes and the
 * results are read after them. Abandoning, an exception, a short write or a failed rename must
 * keep the old content and remove the temporary file. Opening for reading works on the file itself
 * and takes no part in this.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "file_test_support.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/fs/zq_fs.h"

namespace {

using zqtest::exists;
using zqtest::read_file;
using zqtest::write_file;

class SafeFile : public ::testing::Test {
protected:
    SafeFile() : path(dir.path("pref.met")), temp(zq_safe_file::temp_path_for(path.c_str())) {}
    // The declaration order matters: members are initialised in this order, path is built from dir
    // and temp from path.
    zqtest::scratch_dir dir;
    std::string path;
    std::string temp;
};

TEST_F(SafeFile, SaveReplacesTheFileWhole) {
    write_file(path, "an older and much longer content");
    {
        zq_safe_file save(path.c_str(), ZQ_WRITE | ZQ_TRUNCATE);
        ASSERT_NE(save.getFile(), nullptr);
        save.getFile()->write("new", 3);
        // Until the save ends the old file stays whole under its own name.
        EXPECT_EQ(read_file(path), "an older and much longer content");
        EXPECT_TRUE(exists(temp));
        // ok() can be asked while the save is still open and speaks of the writes so far, not of
        // the rename to come.
        EXPECT_TRUE(save.ok());
    }
    EXPECT_EQ(read_file(path), "new");
    // The directory listing shows that the temporary file was moved, not copied and left behind.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"pref.met"});
}

TEST_F(SafeFile, WriteWithoutTruncateFlagStillWritesWhole) {
    write_file(path, "0123456789");
    {
        zq_safe_file save(path.c_str(), ZQ_WRITE);
        save.getFile()->write("ab", 2);
    }
    // Overwriting in place would have given "ab23456789". A save starts from an empty temporary
    // file whatever the flags say.
    EXPECT_EQ(read_file(path), "ab");
}

TEST_F(SafeFile, NewFileAppearsUnderItsName) {
    {
        zq_safe_file save(path.c_str(), ZQ_WRITE | ZQ_TRUNCATE);
        ASSERT_NE(save.getFile(), nullptr);
        save.getFile()->write_32(7);
        EXPECT_FALSE(exists(path));
    }
    // write_32 stores the low byte first. The length of 4 is needed because the string would
    // otherwise end at its first zero.
    EXPECT_EQ(read_file(path), std::string("\x07\0\0\0", 4));
    EXPECT_EQ(dir.names(), std::vector<std::string>{"pref.met"});
}

TEST_F(SafeFile, AbandonKeepsTheOldFile) {
    write_file(path, "old");
    {
        zq_safe_file save(path.c_str(), ZQ_WRITE | ZQ_TRUNCATE);
        save.getFile()->write("half", 4);
        save.abandon();
        EXPECT_FALSE(save.ok());
    }
    EXPECT_EQ(read_file(path), "old");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"pref.met"});
}

TEST_F(SafeFile, ExceptionDuringSaveKeepsTheOldFile) {
    write_file(path, "old");
    try {
        zq_safe_file save(path.c_str(), ZQ_WRITE | ZQ_TRUNCATE);
        save.getFile()->write("half", 4);
        // Nobody calls abandon() here. The save's destructor runs during unwinding and has to
        // notice by itself that the content is only half written.
        throw std::runtime_error("interrupted");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(read_file(path), "old");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"pref.met"});
}

// A save made inside a destructor that runs during unwinding still completes:
// only exceptions raised after the save began count.
struct SavesOnDestruction {
    explicit SavesOnDestruction(const std::string& p) : path(p) {}
    ~SavesOnDestruction() {
        // An exception is already in flight when this save is constructed. Asking only whether one
        // is active would wrongly drop the save, so the state at the start must be compared with
        // the state at the end.
        zq_safe_file save(path.c_str(), ZQ_WRITE | ZQ_TRUNCATE);
        save.getFile()->write("saved", 5);
    }
    std::string path;
};

TEST_F(SafeFile, SaveStartedDuringUnwindingCompletes) {
    write_file(path, "old");
    try {
        // The saver is destroyed as the exception leaves this block, so its save begins and ends
        // within the unwinding.
        SavesOnDestruction saver(path);
        throw std::runtime_error("leaving");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(read_file(path), "saved");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"pref.met"});
}

TEST_F(SafeFile, FailedWriteKeepsTheOldFile) {
    write_file(path, "old");
    // Limit the size of files this process may write, so that the save runs out
    // of room part way (the signal is ignored: the write then falls short).
    struct sigaction ignore {}, previous {};
    // By default SIGXFSZ ends the process, which would take the whole test run with it.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previous);
    struct rlimit old_limit;
    getrlimit(RLIMIT_FSIZE, &old_limit);
    struct rlimit small = old_limit;
    // Only the soft limit is lowered, so the process may raise it again afterwards without special
    // rights.
    small.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    {
        zq_safe_file save(path.c_str(), ZQ_WRITE | ZQ_TRUNCATE);
        std::string block(600, 'n');
        // Each block fits by itself, but together they make 1200 bytes against a limit of 1000, so
        // the shortfall comes after a good start.
        save.getFile()->write(block.data(), 600);
        save.getFile()->write(block.data(), 600);
        EXPECT_FALSE(save.ok());
    }
    // The limit holds for the whole process and must be lifted before other tests write. This
    // comes after the inner scope so that the save's destructor still runs under it.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    sigaction(SIGXFSZ, &previous, nullptr);
    EXPECT_EQ(read_file(path), "old");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"pref.met"});
}

TEST_F(SafeFile, CommitTellsWhetherTheFileWasReplaced) {
    write_file(path, "old");
    {
        zq_safe_file save(path.c_str(), ZQ_WRITE | ZQ_TRUNCATE);
        save.getFile()->write("new", 3);
        EXPECT_TRUE(save.commit());
        EXPECT_TRUE(save.commit());   // asking again changes nothing
    }
    EXPECT_EQ(read_file(path), "new");
    {
        zq_safe_file save(path.c_str(), ZQ_WRITE | ZQ_TRUNCATE);
        save.getFile()->write("lost", 4);
        save.abandon();
        // After abandon() a commit reports failure and does not rename.
        EXPECT_FALSE(save.commit());
    }
    EXPECT_EQ(read_file(path), "new");
    // A rename that fails (the name is a directory that holds a file) is
    // reported, and nothing is left beside it.
    std::string blocked = dir.path("blocked");
    ASSERT_TRUE(zq_make_path((blocked + "/").c_str()));
    // A plain file cannot be renamed over a directory. The temporary file beside it still opens
    // and takes the data, so the failure first shows at commit().
    write_file(blocked + "/inside", "x");
    {
        zq_safe_file save(blocked.c_str(), ZQ_WRITE | ZQ_TRUNCATE);
        ASSERT_NE(save.getFile(), nullptr);
        save.getFile()->write("data", 4);
        EXPECT_FALSE(save.commit());
    }
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"blocked", "pref.met"}));
}

TEST_F(SafeFile, SavesThatDidNotReplaceTheirFileAreCounted) {
    // The counter is shared by the whole process and earlier tests have raised it, so only
    // differences from this value mean anything.
    unsigned before = zq_safe_file::failed_count();
    {
        zq_safe_file save(path.c_str(), ZQ_WRITE | ZQ_TRUNCATE);
        save.getFile()->write("new", 3);
    }
    {
        zq_safe_file read(path.c_str(), ZQ_READ);
        zq_safe_file missing(dir.path("missing").c_str(), ZQ_READ);
    }
    EXPECT_EQ(zq_safe_file::failed_count(), before) << "saves that replaced their file and reads count for nothing";
    {
        zq_safe_file save(path.c_str(), ZQ_WRITE | ZQ_TRUNCATE);
        save.getFile()->write("lost", 4);
        save.abandon();
        // The failed commit and the destructor that follows both see the same lost save, yet it
        // may add only one to the count.
        EXPECT_FALSE(save.commit());
    }
    EXPECT_EQ(zq_safe_file::failed_count(), before + 1) << "once, however often it is asked to commit";
    {
        zq_safe_file save(dir.path("no/such/dir/file").c_str(), ZQ_WRITE | ZQ_TRUNCATE);
        EXPECT_EQ(save.getFile(), nullptr);
    }
    EXPECT_EQ(zq_safe_file::failed_count(), before + 2) << "a save that could not even begin";
    // Failures can also be added directly, without a save object.
    zq_safe_file::count_failure();
    EXPECT_EQ(zq_safe_file::failed_count(), before + 3);
    EXPECT_EQ(read_file(path), "new");
}

// ':' and '\\' are parts of a name like any other character.
TEST_F(SafeFile, PathsAreSavedUnderTheirOwnName) {
    for (const char* name : {"back\\slash.met", "box:dir.met", "c:\\x.met"}) {
        std::string where = dir.path(name);
        {
            zq_safe_file save(where.c_str(), ZQ_WRITE | ZQ_TRUNCATE);
            ASSERT_NE(save.getFile(), nullptr) << name;
            save.getFile()->write("kept", 4);
            EXPECT_TRUE(save.commit()) << name;
        }
        EXPECT_EQ(read_file(where), "kept") << name;
        // The listing holds the full name as one entry, so no part of it was taken for a directory
        // or a drive.
        EXPECT_EQ(dir.names(), std::vector<std::string>{name});
        // Each round expects to find its own file alone, so this one has to go before the next
        // name is tried.
        std::remove(where.c_str());
    }
}

// The temporary copy is never "<name>.bak", a name users give their own
// backups: it names the process that writes it.
TEST_F(SafeFile, TemporaryNameCarriesTheProcessId) {
    EXPECT_EQ(temp, path + ".tmp-" + std::to_string(getpid()));
    // The directory part is kept. A rename replaces a file in one step only within one file
    // system, so the temporary file has to stay beside its target.
    EXPECT_EQ(zq_safe_file::temp_path_for("a/b.met"), "a/b.met.tmp-" + std::to_string(getpid()));
    write_file(path + ".bak", "the user's own backup");
    {
        zq_safe_file save(path.c_str(), ZQ_WRITE | ZQ_TRUNCATE);
        save.getFile()->write("new", 3);
    }
    EXPECT_EQ(read_file(path + ".bak"), "the user's own backup");
    EXPECT_EQ(read_file(path), "new");
}

// A process id that no running process has: a child that has ended and was
// reaped.
static pid_t goneProcess() {
    pid_t child = fork();
    // _exit skips the exit handlers and stream flushing inherited from the test process, which
    // would otherwise run a second time in the child.
    if (child == 0) _exit(0);
    int status = 0;
    // Until it is waited for, an ended child still occupies its process id and would look like a
    // running one.
    waitpid(child, &status, 0);
    return child;
}

TEST_F(SafeFile, StaleTemporaryFilesAreRemovedAtTheNextSave) {
    std::string stale = path + ".tmp-" + std::to_string(goneProcess());
    std::string running = path + ".tmp-1";          // process 1 always runs
    // Names that must survive: an id that is empty, has a letter in it or is zero, and two whose
    // id is well formed but which belong to other files, one of them starting with this file's
    // whole name.
    const std::string others[] = {path + ".tmp-", path + ".tmp-12x", path + ".tmp-0", path + "x.tmp-99999999",
                                  dir.path("other.met.tmp-99999999")};
    write_file(stale, "left by a crash");
    write_file(running, "being written");
    for (const std::string& other : others) write_file(other, "not ours");
    {
        zq_safe_file save(path.c_str(), ZQ_WRITE | ZQ_TRUNCATE);
        save.getFile()->write("new", 3);
    }
    EXPECT_FALSE(exists(stale));
    EXPECT_TRUE(exists(running));
    for (const std::string& other : others) EXPECT_TRUE(exists(other)) << other;
    EXPECT_EQ(read_file(path), "new");
    // Reading never touches them.
    write_file(stale, "left by a crash");
    { zq_safe_file load(path.c_str(), ZQ_READ); }
    EXPECT_TRUE(exists(stale));
}

TEST_F(SafeFile, ReadingOpensInPlaceAndNeverMoves) {
    write_file(path, "content");
    {
        zq_safe_file load(path.c_str(), ZQ_READ);
        ASSERT_NE(load.getFile(), nullptr);
        EXPECT_TRUE(exists(path));
        EXPECT_FALSE(exists(temp));
        char got[7];
        load.getFile()->readAll(got, 7);
        // readAll fills exactly seven bytes and adds no terminator, so the length is given.
        EXPECT_EQ(std::string(got, 7), "content");
    }
    EXPECT_EQ(read_file(path), "content");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"pref.met"});
}

// A failed open leaves a null getFile(), which callers must test before use. It happens for a
// missing file to read, a missing directory to save into and a null path.
TEST_F(SafeFile, NothingOpened) {
    {
        zq_safe_file load(path.c_str(), ZQ_READ);
        EXPECT_EQ(load.getFile(), nullptr);
        EXPECT_FALSE(load.ok());
    }
    {
        std::string nowhere = dir.path("missing/dir/file");
        zq_safe_file save(nowhere.c_str(), ZQ_WRITE | ZQ_TRUNCATE);
        EXPECT_EQ(save.getFile(), nullptr);
    }
    {
        zq_safe_file none(nullptr, ZQ_WRITE);
        EXPECT_EQ(none.getFile(), nullptr);
    }
    // The failed save created neither the missing directories nor a temporary file.
    EXPECT_TRUE(dir.names().empty());
}

}  // namespace
