/*
 * Checks that a buffered file behaves like a plain array of bytes, whatever its buffer size and
 * whichever file lies beneath it. A random driver applies each operation to both the file and a
 * vector and compares them, first over memory and then over a disk file. Two smaller tests pin the
 * start position and the handling of bytes not yet written through. Where the inner file has
 * allocated its own memory, the test frees it and resets the inner file before the buffered file's
 * destructor flushes once more.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "file_test_support.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/memory/zq_memory.h"

namespace {

// Drives a buffered file and a byte vector with the same random reads, writes
// and seeks and compares every result. Seeking alone never extends the file.
void run_against_model(zq_buffered_file_class& file, std::vector<char>& model, unsigned seed) {
    // The fixed seed makes a failing run repeatable, and the op number in the messages then finds
    // the same step again. A failed ASSERT leaves only this function, so the caller still carries
    // on with its own checks.
    std::mt19937 random(seed);
    size_t position = 0;
    for (int op = 0; op < 5000; op++) {
        int kind = random() % 7;
        if (kind < 3) {
            int count = random() % 200;
            std::vector<char> bytes(count);
            for (char& b : bytes) b = static_cast<char>(random());
            ASSERT_EQ(file.write(bytes.data(), count), count);
            // Writing beyond the end makes the vector fill the gap with zeros, so later reads
            // require the file to show zeros there too.
            if (position + count > model.size()) model.resize(position + count);
            std::copy(bytes.begin(), bytes.end(), model.begin() + position);
            position += count;
        } else if (kind < 5) {
            int count = random() % 200;
            std::vector<char> got(count);
            // A read is cut at the end and gives 0 beyond it: with 250 bytes, position 200 and
            // count 120, 50 bytes are expected and the position becomes 250.
            int expected = position >= model.size() ? 0 : static_cast<int>(std::min<size_t>(count, model.size() - position));
            ASSERT_EQ(file.read(got.data(), count), expected) << "op " << op;
            ASSERT_TRUE(std::equal(got.begin(), got.begin() + expected, model.begin() + position)) << "op " << op;
            position += expected;
        } else if (kind == 5) {
            // The target may lie up to 99 bytes past the end, which sets up both empty reads and
            // writes that leave a gap.
            position = random() % (model.size() + 100);
            file.seek(static_cast<int64_t>(position));
        } else {
            if (random() % 4 == 0) file.flush();
            ASSERT_EQ(file.size(), static_cast<int64_t>(model.size())) << "op " << op;
        }
        ASSERT_EQ(file.tell(), static_cast<int64_t>(position));
    }
}

TEST(BufferedFile, OverMemoryFileMatchesModel) {
    // Transfers reach 199 bytes, so they can overrun the three smaller buffers but always fit in
    // the largest.
    for (int buffer_size : {1, 16, 64, 4096}) {
        zq_ram_file_class* inner = new zq_ram_file_class(nullptr, 0, 100);
        std::vector<char> model;
        {
            zq_buffered_file_class file(inner, buffer_size, 0);
            run_against_model(file, model, 1000 + buffer_size);
            file.flush();
            ASSERT_EQ(inner->size(), static_cast<int64_t>(model.size()));
            EXPECT_TRUE(std::equal(model.begin(), model.end(), inner->buffer()));
            zq_free(inner->buffer());
            // The destructor still flushes; point the inner file at nothing that
            // needs freeing first.
            inner->reset(nullptr, 0, 100);
        }
    }
}

TEST(BufferedFile, OverDiskFileMatchesModel) {
    zqtest::scratch_dir dir;
    std::string path = dir.path("data");
    std::vector<char> model;
    {
        // The driver reads as well as writes, hence O_RDWR, and the file must start empty like the
        // model.
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        zq_buffered_file_class file(new zq_unix_file_class(fd), 50, 0);
        run_against_model(file, model, 77);
    }
    // The destructor wrote everything through.
    std::string on_disk = zqtest::read_file(path);
    EXPECT_EQ(on_disk, std::string(model.begin(), model.end()));
}

TEST(BufferedFile, StartsAtTheGivenPosition) {
    char bytes[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    zq_buffered_file_class file(new zq_ram_file_class(bytes, 8, 0), 4, 5);
    EXPECT_EQ(file.tell(), 5);
    EXPECT_EQ(file.read_8(), 'f');
    // The read moved the position from 5 to 6, so XY must replace g and h, however far the buffer
    // has read ahead. It ends exactly at the 8 bytes of the array.
    file.write("XY", 2);
    file.seek(0);
    EXPECT_EQ(file.read_8(), 'a');  // reading writes the pending bytes through first
    EXPECT_EQ(std::string(bytes, 8), "abcdefXY");
    EXPECT_TRUE(file.has_data_pointer());
    EXPECT_EQ(file.data_pointer(2), bytes + 2);
}

TEST(BufferedFile, SizeCountsPendingBytes) {
    zq_ram_file_class* inner = new zq_ram_file_class(nullptr, 0, 64);
    zq_buffered_file_class file(inner, 1024, 0);
    file.write("hello", 5);
    EXPECT_EQ(inner->size(), 0);
    EXPECT_EQ(file.size(), 5);
    file.flush();
    EXPECT_EQ(inner->size(), 5);
    char* buffer = inner->buffer();
    // With nothing pending, a second flush must leave the bytes already written as they are.
    file.flush();
    EXPECT_EQ(std::string(buffer, 5), "hello");
    zq_free(buffer);
    inner->reset(nullptr, 0, 64);
}

}  // namespace
