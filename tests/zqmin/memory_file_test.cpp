/*
 * Exercises the memory file in its two forms: over a caller's buffer with step 0, where the
 * capacity is fixed, and from nothing with a positive step, where it grows. Growing tests end by
 * passing the file's buffer to zq_free themselves. The last test runs random operations against a
 * plain vector as the reference.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "zqmin/file/zq_file.h"
#include "zqmin/memory/zq_memory.h"

namespace {

TEST(MemoryFile, FixedBufferCutsWrites) {
    char buffer[10];
    zq_ram_file_class file(buffer, sizeof buffer, 0);
    // The whole buffer counts as content from the start, even though nothing has been written yet.
    EXPECT_EQ(file.size(), 10);
    EXPECT_EQ(file.tell(), 0);
    // Fifteen bytes are offered and ten fit; the return value tells how many were taken.
    EXPECT_EQ(file.write("0123456789abcde", 15), 10);
    EXPECT_EQ(file.write("x", 1), 0);
    EXPECT_EQ(file.seek(50), 10);  // clamped to the capacity
    EXPECT_EQ(std::string(buffer, 10), "0123456789");
}

TEST(MemoryFile, FreshFileOverABuffer) {
    std::vector<char> buffer(1024, 'k');
    zq_ram_file_class file(buffer.data(), 1024, 0);
    EXPECT_EQ(file.size(), 1024);
    EXPECT_EQ(file.tell(), 0);
    char got[4];
    EXPECT_EQ(file.read(got, 4), 4);
    EXPECT_EQ(std::string(got, 4), "kkkk");
    EXPECT_TRUE(file.has_data_pointer());
    // The pointer leads into the caller's buffer itself, not into a copy.
    EXPECT_EQ(file.data_pointer(3), buffer.data() + 3);
}

TEST(MemoryFile, GrowsInWholeSteps) {
    zq_ram_file_class file(nullptr, 0, 512);
    EXPECT_EQ(file.write("a", 1), 1);
    EXPECT_EQ(file.get_capacity(), 512);
    std::vector<char> block(1000, 'b');
    EXPECT_EQ(file.write(block.data(), 1000), 1000);
    // 1 + 1000 = 1001 bytes need two steps of 512.
    EXPECT_EQ(file.get_capacity(), 1024);
    EXPECT_EQ(file.size(), 1001);
    EXPECT_EQ(file.tell(), 1001);
    // The pointer is fetched only now, since growing may have moved the buffer.
    zq_free(file.buffer());
}

TEST(MemoryFile, SeekGrowsAndZeroesTheGap) {
    zq_ram_file_class file(nullptr, 0, 512);
    file.write("x", 1);
    EXPECT_EQ(file.get_capacity(), 512);
    EXPECT_EQ(file.seek(5000), 5000);
    // Nine steps give only 4608 bytes, so ten are needed for 5000.
    EXPECT_EQ(file.get_capacity(), 5120);
    EXPECT_EQ(file.size(), 5000);
    file.seek(1);
    // Filled with 'z' first, so the zeroes found afterwards must have come from the file. From
    // position 1 to the end at 5000 there are 4999 bytes.
    std::vector<char> gap(4999, 'z');
    EXPECT_EQ(file.read(gap.data(), 6000), 4999);
    EXPECT_EQ(gap, std::vector<char>(4999, 0));
    zq_free(file.buffer());
}

TEST(MemoryFile, CloneSharesTheBuffer) {
    char buffer[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    zq_ram_file_class file(buffer, 8, 0);
    file.seek(3);
    // The clone starts at the original's position but moves on its own: reading 'd' at 3 leaves
    // the original at 3. Deleting it must not free the buffer, which is a local array here.
    std::unique_ptr<zq_ram_file_class> copy(file.clone());
    EXPECT_EQ(copy->tell(), 3);
    EXPECT_EQ(copy->size(), 8);
    EXPECT_EQ(copy->buffer(), buffer);
    EXPECT_EQ(copy->read_8(), 'd');
    EXPECT_EQ(file.tell(), 3);
}

TEST(MemoryFile, ResetPointsAtAnotherBuffer) {
    char first[4] = {1, 2, 3, 4};
    char second[2] = {9, 8};
    zq_ram_file_class file(first, 4, 0);
    file.seek(2);
    file.reset(second, 2, 0);
    // Position and size both start over with the new buffer; the old position 2 would already be
    // its end.
    EXPECT_EQ(file.tell(), 0);
    EXPECT_EQ(file.size(), 2);
    EXPECT_EQ(file.read_8(), 9);
}

TEST(MemoryFile, FillWritesTheByte) {
    zq_ram_file_class file(nullptr, 0, 512);
    // 3000 bytes take six steps of 512, so the fill has to continue across growth. It returns 1
    // when everything was written.
    EXPECT_EQ(file.fill('#', 3000), 1);
    EXPECT_EQ(file.size(), 3000);
    EXPECT_EQ(std::string(file.buffer(), 3000), std::string(3000, '#'));
    zq_free(file.buffer());
}

TEST(MemoryFile, FillStopsWhenNothingIsTaken) {
    // A full fixed buffer takes nothing: fill must give up, not spin.
    char buffer[100];
    zq_ram_file_class file(buffer, sizeof buffer, 0);
    // The result is 0 although the first 100 bytes were filled, so a failed fill may still have
    // changed the buffer.
    EXPECT_EQ(file.fill(0, 5000), 0);
    EXPECT_EQ(file.tell(), 100);
}

// Random reads, writes and seeks on a growing memory file checked against a
// plain byte vector.
TEST(MemoryFile, MatchesReferenceModel) {
    // The fixed seed makes a failure repeat with the same operations.
    std::mt19937 random(20240611);
    // Step 1 grows to the exact size, while 7 and 512 leave spare room that must not show in
    // size().
    for (int step_size : {1, 7, 512}) {
        zq_ram_file_class file(nullptr, 0, step_size);
        std::vector<char> model;
        // Stays within the model's size after each operation, so the unsigned subtraction in the
        // read case can't wrap.
        size_t position = 0;
        for (int op = 0; op < 4000; op++) {
            int kind = random() % 3;
            if (kind == 0) {
                int count = random() % 300;
                std::vector<char> bytes(count);
                for (char& b : bytes) b = static_cast<char>(random());
                ASSERT_EQ(file.write(bytes.data(), count), count);
                if (position + count > model.size()) model.resize(position + count);
                std::copy(bytes.begin(), bytes.end(), model.begin() + position);
                position += count;
            } else if (kind == 1) {
                int count = random() % 300;
                std::vector<char> got(count);
                int expected = static_cast<int>(std::min<size_t>(count, model.size() - position));
                ASSERT_EQ(file.read(got.data(), count), expected);
                ASSERT_TRUE(std::equal(got.begin(), got.begin() + expected, model.begin() + position));
                position += expected;
            } else {
                // Reaches up to 199 bytes past the end. The added 200 also keeps the divisor from
                // being zero while the model is empty.
                size_t target = random() % (model.size() + 200);
                ASSERT_EQ(file.seek(static_cast<int64_t>(target)), static_cast<int64_t>(target));
                position = target;
                // Seeking past the end extends the file with zeroes, and resize does the same to
                // the model.
                if (position > model.size()) model.resize(position);
            }
            ASSERT_EQ(file.tell(), static_cast<int64_t>(position));
            ASSERT_EQ(file.size(), static_cast<int64_t>(model.size()));
        }
        EXPECT_TRUE(std::equal(model.begin(), model.end(), file.buffer()));
        zq_free(file.buffer());
    }
}

}  // namespace
