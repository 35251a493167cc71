// The one rule for files the program makes and writes: regular files only,
// never written through a link, made new where asked, owner-only where asked.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "file_test_support.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/fs/zq_fs.h"

namespace {

using zqtest::read_file;
using zqtest::scratch_dir;
using zqtest::write_file;

// What can stand at the name before it is opened. Both link kinds point at "outside"; they differ
// in whether that file exists.
enum Standing { NOTHING, REGULAR, LINK_TO_FILE, DANGLING_LINK, FIFO, DIRECTORY };

// Puts the kind of thing at dir/"name"; links point at dir/"outside" (made for
// LINK_TO_FILE, left missing for DANGLING_LINK).
std::string plant(const scratch_dir& dir, Standing standing) {
    std::string path = dir.path("name");
    switch (standing) {
    case NOTHING: break;
    case REGULAR: write_file(path, "old"); break;
    case LINK_TO_FILE:
        write_file(dir.path("outside"), "outside");
        // The link text is the full path of "outside", so it leads there whatever the working
        // directory is.
        symlink(dir.path("outside").c_str(), path.c_str());
        break;
    case DANGLING_LINK: symlink(dir.path("outside").c_str(), path.c_str()); break;
    case FIFO: mkfifo(path.c_str(), 0600); break;
    case DIRECTORY: mkdir(path.c_str(), 0700); break;
    }
    return path;
}

// Gives the permission bits only, and follows links, since it uses stat. A missing file gives 0,
// which fails a comparison with a real mode such as 0600.
mode_t modeOf(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

// Uses lstat to look at the name itself: stat would follow the link and report on its target, or
// fail if the link dangles.
bool isLink(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Opens each kind of standing thing with zq_open_file and checks the errno it leaves. ZQ_NEW meets
// a link with EEXIST, a plain write meets it with ELOOP, and a read goes through it.
TEST(OpenFileRule, WhatStandsAtTheNameDecides) {
    struct Case {
        const char* label;
        Standing standing;
        int flags;
        int error;  // 0: opened
    } cases[] = {
        {"new file, made new", NOTHING, ZQ_WRITE | ZQ_NEW, 0},
        {"new file, plain write", NOTHING, ZQ_WRITE | ZQ_TRUNCATE, 0},
        {"existing file, made new", REGULAR, ZQ_WRITE | ZQ_NEW, EEXIST},
        {"existing file, plain write", REGULAR, ZQ_WRITE | ZQ_TRUNCATE, 0},
        {"existing file, read", REGULAR, ZQ_READ, 0},
        {"link to a file, made new", LINK_TO_FILE, ZQ_WRITE | ZQ_NEW, EEXIST},
        {"link to a file, plain write", LINK_TO_FILE, ZQ_WRITE | ZQ_TRUNCATE, ELOOP},
        {"link to a file, append", LINK_TO_FILE, ZQ_WRITE | ZQ_APPEND, ELOOP},
        {"link to a file, read", LINK_TO_FILE, ZQ_READ, 0},
        {"dangling link, made new", DANGLING_LINK, ZQ_WRITE | ZQ_NEW, EEXIST},
        {"dangling link, plain write", DANGLING_LINK, ZQ_WRITE, ELOOP},
        {"FIFO, read (never waited on)", FIFO, ZQ_READ, EINVAL},
        {"FIFO, write", FIFO, ZQ_WRITE, ENXIO},
        {"directory, read", DIRECTORY, ZQ_READ, EISDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Made inside the loop, so what one case creates can't stand in the way of the next.
        scratch_dir dir;
        std::string path = plant(dir, c.standing);
        // Cleared first, so a value left from planting the file is not taken for the cause of the
        // failure.
        errno = 0;
        std::unique_ptr<zq_unix_file_class> file(zq_open_file(path.c_str(), c.flags));
        if (c.error == 0) {
            EXPECT_NE(file, nullptr);
        } else {
            EXPECT_EQ(file, nullptr);
            // A FIFO opened for writing without a reader: refused by the system
            // (ENXIO) before the rule's own check; either way, not waited on.
            int expected = c.standing == FIFO && (c.flags & ZQ_WRITE) && errno == EINVAL ? EINVAL : c.error;
            EXPECT_EQ(errno, expected);
        }
        // Nothing is ever made or written through a link.
        bool outsideMade = zqtest::exists(dir.path("outside"));
        // Only LINK_TO_FILE plants "outside". If it turned up after DANGLING_LINK, the open would
        // have created the link's target.
        EXPECT_EQ(outsideMade, c.standing == LINK_TO_FILE);
        std::string outside = outsideMade ? read_file(dir.path("outside")) : "";
        // The text matters as well as the existence: a truncating open that followed the link
        // would leave "outside" there but empty.
        EXPECT_EQ(outside, c.standing == LINK_TO_FILE ? "outside" : "");
    }
}

// The reader of many files opens each once and reads its status from the open
// descriptor; the same rule holds: regular files only, a FIFO never waited on.
TEST(ReadFileRule, RegularFilesOnlyWithTheirStatus) {
    // Unlike writing, reading may follow a link, so a dangling one gives ENOENT for the missing
    // target and not ELOOP.
    struct Case {
        const char* label;
        Standing standing;
        int error;  // 0: opened
    } cases[] = {
        {"missing", NOTHING, ENOENT},
        {"regular file", REGULAR, 0},
        {"link to a file (read through it)", LINK_TO_FILE, 0},
        {"dangling link", DANGLING_LINK, ENOENT},
        {"FIFO (never waited on)", FIFO, EINVAL},
        {"directory", DIRECTORY, EISDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        scratch_dir dir;
        std::string path = plant(dir, c.standing);
        zq_file_status status;
        errno = 0;
        // The status is filled by the same call that opens the file, so both describe one file
        // even if the name is given to another later.
        std::unique_ptr<zq_read_file_class> file(zq_open_read_file(path.c_str(), status));
        if (c.error != 0) {
            EXPECT_EQ(file, nullptr);
            EXPECT_EQ(errno, c.error);
            continue;
        }
        ASSERT_NE(file, nullptr);
        std::string content = c.standing == REGULAR ? "old" : "outside";
        // For a link this is the size of the target, 7 for "outside", not the length of the link's
        // own text.
        EXPECT_EQ(status.size, content.size());
        EXPECT_EQ(status.is_regular, 1u);
        EXPECT_NE(status.modified, 0u);
        // Reads go from a position of the file's own; going back costs nothing.
        char buffer[16] = {};
        // The buffer starts zeroed and is longer than either text, so after the two reads it is
        // still terminated and can be compared as a string.
        EXPECT_EQ(file->read(buffer, 2), 2);
        EXPECT_EQ(file->tell(), 2);
        // Asks for more than is left and gets the rest: 1 byte of "old", 5 of "outside".
        EXPECT_EQ(file->read(buffer + 2, 10), static_cast<int>(content.size()) - 2);
        EXPECT_EQ(std::string(buffer), content);
        // At the end of the file a read gives 0, not an error.
        EXPECT_EQ(file->read(buffer, 10), 0);
        // seek returns the new position, and the next read starts there: 'l' of "old" or 'u' of
        // "outside".
        EXPECT_EQ(file->seek(1), 1);
        EXPECT_EQ(file->read(buffer, 1), 1);
        EXPECT_EQ(buffer[0], content[1]);
        // A negative position is refused with -1.
        EXPECT_EQ(file->seek(-1), -1);
        EXPECT_EQ(file->size(), static_cast<int64_t>(content.size()));
        // The reader can't write: the call reports -1.
        EXPECT_EQ(file->write("x", 1), -1);
    }
    zq_file_status status;
    EXPECT_EQ(zq_open_read_file(nullptr, status), nullptr);
}

TEST(OpenFileRule, ModesOfNewFiles) {
    scratch_dir dir;
    // The expected 0644 depends on the process mask, so the mask is fixed for the two opens and
    // then put back for the tests that follow.
    mode_t old = umask(022);
    // Only the file left on disk matters, so the object is deleted at once. If the open fails,
    // delete gets null, which is harmless, and modeOf gives 0 below.
    delete zq_open_file(dir.path("private").c_str(), ZQ_WRITE | ZQ_NEW | ZQ_PRIVATE);
    delete zq_open_file(dir.path("shared").c_str(), ZQ_WRITE | ZQ_NEW);
    umask(old);
    EXPECT_EQ(modeOf(dir.path("private")), 0600u);
    EXPECT_EQ(modeOf(dir.path("shared")), 0644u);
}

// zq_open_own_file returns a descriptor, not an object. It may create the file or reuse a plain
// one, but refuses links, FIFOs and files with more than one hard link.
TEST(OwnFileRule, ReusedOnlyAsAPlainFileOfOneName) {
    struct Case {
        const char* label;
        Standing standing;
        bool hardLink;
        bool opened;
    } cases[] = {
        {"missing: made new", NOTHING, false, true},
        {"plain file: reused", REGULAR, false, true},
        {"link to a file", LINK_TO_FILE, false, false},
        {"dangling link", DANGLING_LINK, false, false},
        {"FIFO", FIFO, false, false},
        {"file with a second name", REGULAR, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        scratch_dir dir;
        std::string path = plant(dir, c.standing);
        // A hard link is a regular file under both names, so only the link count, now 2, gives it
        // away.
        if (c.hardLink) link(path.c_str(), dir.path("other").c_str());
        int fd = zq_open_own_file(path.c_str(), ZQ_WRITE | ZQ_APPEND);
        // Kept right after the call, because later calls may change errno and zq_open_trouble
        // needs the value from the open.
        int error = errno;
        EXPECT_EQ(fd >= 0, c.opened);
        if (fd >= 0) {
            // Writing one byte shows that the old content was kept: "old" becomes "old+", while a
            // newly made file holds just "+".
            EXPECT_EQ(write(fd, "+", 1), 1);
            close(fd);
            EXPECT_EQ(read_file(path), c.standing == REGULAR ? "old+" : "+");
        } else {
            // One line can say what stands there.
            std::string trouble = zq_open_trouble(path.c_str(), error).c_str();
            std::string expected = c.hardLink ? "the file there has other names (hard links)"
                                   : c.standing == FIFO ? "it is not a regular file"
                                                        : "a symbolic link is there, which is not followed";
            EXPECT_EQ(trouble, expected);
        }
        bool outsideMade = zqtest::exists(dir.path("outside"));
        EXPECT_EQ(outsideMade, c.standing == LINK_TO_FILE);
        std::string outside = outsideMade ? read_file(dir.path("outside")) : "";
        EXPECT_EQ(outside, c.standing == LINK_TO_FILE ? "outside" : "");
        // The second name shares its content with the first, so a write through the refused name
        // would show here. Without a hard link, "old" is filled in and the check passes.
        std::string other = c.hardLink ? read_file(dir.path("other")) : "old";
        EXPECT_EQ(other, "old");
    }
}

// Root writes into read-only directories, so the open runs in a child that,
// when the tests run as root, has given its privileges up first.
TEST(OwnFileRule, AReadOnlyDirectoryTellsItsOwnCause) {
    const uid_t nobody = 65534;
    scratch_dir dir;
    std::string sub = dir.path("ro");
    // Mode 0500 lets the owner list and enter the directory but not create a file in it.
    mkdir(sub.c_str(), 0500);
    bool root = geteuid() == 0;
    if (root) {
        // The child gives up root for this user, so it must own both directories for their owner
        // bits to apply to it. The single | runs both chown calls and is 0 only if both succeed.
        ASSERT_EQ(chown(dir.dir.c_str(), nobody, nobody) | chown(sub.c_str(), nobody, nobody), 0);
    }
    std::string path = sub + "/lock";
    // The exit code tells which step failed: 2 giving up root, 3 the open succeeding, 4 another
    // errno, 5 another text. The group is changed before the user, because after setuid the
    // process no longer has the right to change it.
    EXPECT_EXIT(
        {
            if (root && (setgid(nobody) != 0 || setuid(nobody) != 0)) _exit(2);
            int fd = zq_open_own_file(path.c_str(), ZQ_READ | ZQ_WRITE);
            int error = errno;
            std::string trouble = zq_open_trouble(path.c_str(), error).c_str();
            if (fd >= 0) _exit(3);
            if (error != EACCES) _exit(4);
            _exit(trouble == "Permission denied" ? 0 : 5);
        },
        ::testing::ExitedWithCode(0), "");
    chmod(sub.c_str(), 0700);
}

TEST(SafeFileRule, TemporaryNameIsMadeNewAndALinkThereIsNamed) {
    scratch_dir dir;
    std::string target = dir.path("state.met");
    // Asked from the class itself, so the link is planted at exactly the name the save will use.
    std::string temp = zq_safe_file::temp_path_for(target.c_str());
    write_file(dir.path("outside"), "outside");
    symlink(dir.path("outside").c_str(), temp.c_str());
    {
        zq_safe_file save(target.c_str(), ZQ_WRITE | ZQ_TRUNCATE);
        // The refusal happens in the constructor: there is no file to write to, commit() fails and
        // reason() names the temporary path, not the target.
        EXPECT_EQ(save.getFile(), nullptr);
        EXPECT_FALSE(save.commit());
        EXPECT_EQ(std::string(save.reason()), temp + ": a symbolic link is there, which is not followed");
    }
    EXPECT_EQ(read_file(dir.path("outside")), "outside");
    // The link is left as it was; only a plain leftover file is removed, as the second half shows.
    EXPECT_TRUE(isLink(temp));
    EXPECT_FALSE(zqtest::exists(target));

    // A plain file under this process's own temporary name is a leftover of an
    // earlier process with the same id: it goes, and the save is made.
    unlink(temp.c_str());
    write_file(temp, "left over");
    // Set while the saver creates its file, so that 0600 on the target comes from ZQ_PRIVATE and
    // not from a strict mask in the environment.
    mode_t old = umask(022);
    {
        zq_safe_file save(target.c_str(), ZQ_WRITE | ZQ_TRUNCATE | ZQ_PRIVATE);
        ASSERT_NE(save.getFile(), nullptr);
        EXPECT_EQ(save.getFile()->write("new", 3), 3);
        // After the commit the content and the mode are found at the target, and the temporary
        // name is gone.
        EXPECT_TRUE(save.commit());
    }
    umask(old);
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(modeOf(target), 0600u);
    EXPECT_FALSE(zqtest::exists(temp));
}

TEST(TextFileRule, AFifoIsNeverWaitedOn) {
    scratch_dir dir;
    std::string path = plant(dir, FIFO);
    errno = 0;
    EXPECT_EQ(zq_open_text_file(path.c_str()), nullptr);
    EXPECT_EQ(errno, EINVAL);
    // A regular file still opens, so the null above is about the FIFO and not a refusal of
    // everything.
    write_file(dir.path("words"), "a\n");
    FILE* f = zq_open_text_file(dir.path("words").c_str());
    ASSERT_NE(f, nullptr);
    fclose(f);
}

}  // namespace
