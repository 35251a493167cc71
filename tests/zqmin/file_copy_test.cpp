/*
 * Checks appending one file to another, copying from a descriptor, and splitting the tail of one
 * file off into another. Each test works in its own scratch directory and compares whole contents
 * afterwards, so lost, repeated or left-over bytes show up. The refusal cases also check that a
 * failed call leaves both files as they were.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "file_test_support.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/fs/zq_fs.h"

namespace {

using zqtest::exists;
using zqtest::read_file;
using zqtest::write_file;

std::string pattern(size_t count, int seed) {
    std::string out(count, 0);
    // Seed 1 gives 1, 132, 12 and so on, repeating only after 251 bytes. As 251 divides no power
    // of two, data shifted by a block of such a size cannot match by accident.
    for (size_t i = 0; i < count; i++) out[i] = static_cast<char>((i * 131 + seed) % 251);
    return out;
}

TEST(FileCopy, AppendJoinsFiles) {
    zqtest::scratch_dir dir;
    std::string first = pattern(100000, 1), second = pattern(50001, 2);
    write_file(dir.path("a"), first);
    write_file(dir.path("b"), second);
    EXPECT_TRUE(zq_append_file(dir.path("a").c_str(), dir.path("b").c_str()));
    EXPECT_EQ(read_file(dir.path("a")), first + second);
    EXPECT_EQ(read_file(dir.path("b")), second);

    // A missing destination is created; a missing source fails.
    EXPECT_TRUE(zq_append_file(dir.path("new").c_str(), dir.path("b").c_str()));
    EXPECT_EQ(read_file(dir.path("new")), second);
    EXPECT_FALSE(zq_append_file(dir.path("a").c_str(), dir.path("none").c_str()));
}

TEST(FileCopy, AppendFromDirectoryReportsFailure) {
    zqtest::scratch_dir dir;
    write_file(dir.path("a"), "x");
    zqtest::scratch_dir other;
    // Reading a directory fails: a copy that could not read is no success.
    EXPECT_FALSE(zq_append_file(dir.path("a").c_str(), other.dir.c_str()));
}

TEST(FileCopy, DataTheKernelCantCopyGoesThroughABuffer) {
    zqtest::scratch_dir dir;
    std::string bytes = pattern(300000, 3);
    // A pipe is no file the kernel copies from: the bytes are read and written.
    for (int64_t count : {int64_t(-1), int64_t(200000)}) {
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        // The data is larger than a pipe holds by default, so writing it on this thread would
        // block before the copy began. One write may also take only part of the data, hence the
        // loop.
        std::thread writer([&] {
            size_t done = 0;
            while (done < bytes.size()) {
                ssize_t put = write(ends[1], bytes.data() + done, bytes.size() - done);
                if (put <= 0) break;
                done += size_t(put);
            }
            // Closing the write end is what signals the end of the data; without it the copy with
            // count -1 would wait forever.
            close(ends[1]);
        });
        zq_unix_file_class source(ends[0]);
        std::unique_ptr<zq_unix_file_class> target(zq_open_file(dir.path("out").c_str(), ZQ_WRITE | ZQ_TRUNCATE));
        ASSERT_TRUE(target);
        EXPECT_TRUE(zq_copy_file_data(&source, target.get(), count));
        // The target is closed before its contents are read back.
        target.reset();
        EXPECT_EQ(read_file(dir.path("out")), count < 0 ? bytes : bytes.substr(0, size_t(count)));
        // The rest of the pipe is drained so the writer ends.
        char sink[4096];
        // After the limited copy about 100000 bytes remain, more than the pipe holds by default,
        // so without this loop the writer would stay blocked and the join would hang.
        while (read(ends[0], sink, sizeof sink) > 0) {
        }
        writer.join();
    }
}

TEST(FileCopy, MoveTailSplitsTheFile) {
    zqtest::scratch_dir dir;
    std::string whole = pattern(123457, 3);
    write_file(dir.path("part1"), whole);
    // An old, longer destination is replaced, not overwritten in front.
    write_file(dir.path("part2"), pattern(200000, 9));
    EXPECT_TRUE(zq_move_file_tail(dir.path("part1").c_str(), dir.path("part2").c_str(), 41000));
    // Of 123457 bytes the first 82457 stay and the last 41000 move.
    EXPECT_EQ(read_file(dir.path("part1")), whole.substr(0, whole.size() - 41000));
    EXPECT_EQ(read_file(dir.path("part2")), whole.substr(whole.size() - 41000));
}

TEST(FileCopy, MoveTailOfWholeFileRenames) {
    zqtest::scratch_dir dir;
    write_file(dir.path("src"), "everything");
    // The count equals the file's full length of 10, so the source must disappear instead of
    // staying behind empty.
    EXPECT_TRUE(zq_move_file_tail(dir.path("src").c_str(), dir.path("dst").c_str(), 10));
    EXPECT_FALSE(exists(dir.path("src")));
    EXPECT_EQ(read_file(dir.path("dst")), "everything");
}

TEST(FileCopy, MoveTailOntoItselfKeepsTheFile) {
    zqtest::scratch_dir dir;
    write_file(dir.path("one"), "keep me");
    EXPECT_TRUE(zq_move_file_tail(dir.path("one").c_str(), dir.path("one").c_str(), 7));
    EXPECT_EQ(read_file(dir.path("one")), "keep me");
    // Moving all 7 bytes onto the same name changes nothing and succeeds, but a part of 3 is
    // refused, as one file cannot hold both halves of the split.
    EXPECT_FALSE(zq_move_file_tail(dir.path("one").c_str(), dir.path("one").c_str(), 3));
    EXPECT_EQ(read_file(dir.path("one")), "keep me");
}

TEST(FileCopy, MoveTailRefusals) {
    zqtest::scratch_dir dir;
    write_file(dir.path("src"), "short");
    write_file(dir.path("dst"), "untouched");
    // The source has 5 bytes, so 6 is the smallest count that is too large. The refusal must come
    // before the destination is truncated.
    EXPECT_FALSE(zq_move_file_tail(dir.path("src").c_str(), dir.path("dst").c_str(), 6));
    EXPECT_FALSE(zq_move_file_tail(dir.path("src").c_str(), dir.path("dst").c_str(), -1));
    EXPECT_FALSE(zq_move_file_tail(dir.path("none").c_str(), dir.path("dst").c_str(), 1));
    EXPECT_EQ(read_file(dir.path("src")), "short");
    EXPECT_EQ(read_file(dir.path("dst")), "untouched");
}

}  // namespace
