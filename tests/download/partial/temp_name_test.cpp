// Data-file names and the move of finished files: numbering past existing
// files, numbered names on a clash, names from outside kept inside the target
// directory, and no existing file ever replaced.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "tests/core/capture_ui.h"
#include "download/partial/TempName.h"
#include "tests/download/partial_file_support.h"

using namespace pftest;

// The 1 in "1.part" is taken on disk, so the first number handed out is 2. With nullptr as the
// suffix the name ends in ".part".
TEST(TempName, AllocateSkipsNamesThatExist) {
    TempRoot root;
    TempName names;
    writeFile(root.path + "/1.part", Bytes{1});
    zq_str name;
    uint32_t number = 0;
    names.allocate(root.path.c_str(), name, nullptr, &number);
    EXPECT_STREQ(name.c_str(), "2.part");
    EXPECT_EQ(number, 2u);
    // The counter never goes back, even when the file was not made.
    names.allocate(root.path.c_str(), name, ".x", &number);
    // "2.part" was never written, so a look at the directory alone would offer a low number again.
    // The 3 shows that the number lives in the TempName object and runs on across suffixes: ".x"
    // does not begin its own count.
    EXPECT_STREQ(name.c_str(), "3.x");
}

TEST(TempName, MoveNumbersOnClashAndNeverReplaces) {
    TempRoot root;
    CaptureUI ui;
    TempName names;
    std::string dir = root.path;
    writeFile(dir + "/a.bin", Bytes{'o', 'l', 'd'});
    // With "2_a.bin" taken too, one retry is not enough: the move has to pass "a.bin" and
    // "2_a.bin" before "3_a.bin" is free.
    writeFile(dir + "/2_a.bin", Bytes{'o', 'l', 'd', '2'});
    writeFile(dir + "/from", Bytes{'n', 'e', 'w'});
    zq_str out;
    ASSERT_TRUE(names.moveFile((dir + "/from").c_str(), "a.bin", dir.c_str(), out));
    EXPECT_EQ(std::string(out.c_str()), dir + "/3_a.bin");
    EXPECT_EQ(readFile(dir + "/3_a.bin"), (Bytes{'n', 'e', 'w'}));
    // The old files are read back, not just looked for, because a replaced file would still exist
    // under its name, but with the new bytes.
    EXPECT_EQ(readFile(dir + "/a.bin"), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(readFile(dir + "/2_a.bin"), (Bytes{'o', 'l', 'd', '2'}));
    EXPECT_FALSE(exists(dir + "/from"));
}

TEST(TempName, AMoveToAnotherFileSystemCopiesAndStillNeverReplaces) {
    // The move in one step can't cross file systems: the name is claimed and the
    // bytes copied instead, with the same numbering on a clash.
    struct stat shm, disk;
    TempRoot root;
    // On one file system a plain rename would do, and the copying would go untested, so the test
    // is skipped. The device numbers are compared last, since neither struct is filled in until
    // its stat has succeeded.
    if (stat("/dev/shm", &shm) != 0 || stat(root.path.c_str(), &disk) != 0 || shm.st_dev == disk.st_dev)
        GTEST_SKIP() << "no second file system to move across";
    TempRoot other("/dev/shm");
    CaptureUI ui;
    TempName names;
    writeFile(root.path + "/a.bin", Bytes{'o', 'l', 'd'});
    writeFile(other.path + "/from", Bytes{'n', 'e', 'w'});
    zq_str out;
    ASSERT_TRUE(names.moveFile((other.path + "/from").c_str(), "a.bin", root.path.c_str(), out));
    EXPECT_EQ(std::string(out.c_str()), root.path + "/2_a.bin");
    EXPECT_EQ(readFile(root.path + "/2_a.bin"), (Bytes{'n', 'e', 'w'}));
    EXPECT_EQ(readFile(root.path + "/a.bin"), (Bytes{'o', 'l', 'd'}));
    // After a copy the source has to be removed as a step of its own; left behind, the file would
    // exist twice.
    EXPECT_FALSE(exists(other.path + "/from"));
}

TEST(TempName, NamesFromOutsideStayInTheDirectory) {
    TempRoot root;
    CaptureUI ui;
    TempName names;
    std::string dir = root.path + "/in";
    std::filesystem::create_directories(dir);
    // The order matters for the last case. Directory parts are cut off at either kind of slash,
    // and the dots of "." and ".." become underscores. An empty name becomes "_" as well, which
    // the "." case has already taken, so it gets the next number: "2_" + "_" = "2__".
    struct Case {
        const char* name;
        const char* expected;
    } cases[] = {
        {"../../escape.bin", "escape.bin"},
        {"..", "__"},
        {".", "_"},
        {"a\\b\\c.txt", "c.txt"},
        {"", "2__"},
    };
    for (const Case& c : cases) {
        // Each successful move takes the source away, so it is made anew for every name.
        writeFile(root.path + "/from", Bytes{7});
        zq_str out;
        ASSERT_TRUE(names.moveFile((root.path + "/from").c_str(), c.name, dir.c_str(), out)) << c.name;
        EXPECT_EQ(std::string(out.c_str()), dir + "/" + c.expected) << c.name;
    }
    EXPECT_FALSE(exists(root.path + "/escape.bin"));
}

TEST(TempName, FailedMoveKeepsTheOldPath) {
    TempRoot root;
    CaptureUI ui;
    TempName names;
    zq_str out;
    std::string missing = root.path + "/missing";
    EXPECT_FALSE(names.moveFile(missing.c_str(), "x.bin", root.path.c_str(), out));
    // On failure the out path is the source path, so a caller that stores it still points at where
    // the file was.
    EXPECT_EQ(std::string(out.c_str()), missing);
    EXPECT_NE(ui.shown().find("could not be moved to"), std::string::npos);
    // The claimed target does not stay behind.
    EXPECT_FALSE(exists(root.path + "/x.bin"));
}

TEST(TempName, AFailedMoveNamesTheTargetAndTheRealCause) {
    TempRoot root;
    TempName names;
    std::string from = root.path + "/from";
    // A plain file where the directory should be: no name in it can be had, so
    // no numbered name is tried, and the line says why.
    std::string blocked = root.path + "/blocked";
    // A regular file used as a directory makes the system answer ENOTDIR, which no other file name
    // could cure.
    writeFile(blocked, Bytes{1});
    struct Case {
        std::string source, directory;
        int cause;
        std::string line;
    } cases[] = {
        {from, blocked, ENOTDIR, from + " could not be moved to " + blocked + "/x.bin: Not a directory\n"},
        {root.path + "/missing", root.path, ENOENT,
         root.path + "/missing could not be moved to " + root.path + "/x.bin: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        // A fresh capture per case, so that the exact comparison below sees the line of this move
        // alone.
        CaptureUI ui;
        writeFile(from, Bytes{7});
        zq_str out;
        int cause = 0;
        EXPECT_FALSE(names.moveFile(c.source.c_str(), "x.bin", c.directory.c_str(), out, &cause)) << c.line;
        EXPECT_EQ(cause, c.cause) << c.line;
        EXPECT_EQ(ui.shown(), c.line);
        EXPECT_EQ(std::string(out.c_str()), c.source);
        // The source outlives a failed move. In the second case this file is a bystander, as the
        // move is asked for "missing".
        EXPECT_TRUE(exists(from));
    }
    // A missing source is not a name clash. Had it been treated as one, the next try would have
    // been for "2_x.bin" in the root.
    EXPECT_FALSE(exists(root.path + "/2_x.bin"));
}

TEST(TempName, AMissingTargetDirectoryIsMadeAgain) {
    TempRoot root;
    CaptureUI ui;
    TempName names;
    writeFile(root.path + "/from", Bytes{5});
    // Two levels are missing here, "gone" and "incoming", so making just the last one would fail.
    std::string dir = root.path + "/gone/incoming";
    zq_str out;
    // Starts at -1 so that the 0 below proves a successful move writes the cause too.
    int cause = -1;
    ASSERT_TRUE(names.moveFile((root.path + "/from").c_str(), "y.bin", dir.c_str(), out, &cause));
    EXPECT_EQ(cause, 0);
    EXPECT_EQ(readFile(dir + "/y.bin"), Bytes{5});
    EXPECT_EQ(ui.shown(), "");
}

TEST(TempName, TellsItsOwnMovingTemporariesByTheirForm) {
    // The accepted form is a dot, a tag that is not empty, a dot, a decimal process id above 0,
    // and ".moving" at the very end. In ".42.moving" the 42 can't serve as both tag and process
    // id, so the name is refused.
    const struct {
        const char* name;
        bool moving;
    } cases[] = {
        {".0123456789abcdef0123456789abcdef.4242.moving", true},
        {".tarnwick.1.moving", true},
        {"0123456789abcdef0123456789abcdef.4242.moving", false},  // no leading dot
        {".tag.0.moving", false},                                // no process id 0
        {".tag.42x.moving", false},
        {".tag..moving", false},
        {"..42.moving", false},  // no tag
        {".42.moving", false},
        {".tag.42.moving.txt", false},
        {".hidden", false},
        {".moving", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(TempName::isMovingName(c.name), c.moving) << c.name;
    EXPECT_FALSE(TempName::isMovingName(nullptr));
}
