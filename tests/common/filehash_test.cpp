/*
 * Checks the hashing of files against MD4 digests computed directly over the same bytes. The
 * fixture gives a test its own temporary directory, and a repeatable pseudo-random pattern
 * supplies the contents. Two routes are driven: a job that is opened and then stepped, where 1
 * means more to do, 0 finished and -1 failed, and one-call functions that append heap-allocated
 * part hashes to a list. That list holds bare pointers, so a test frees what a call leaves in it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/digest/MD4.h"
#include "common/hash/FileHasher.h"
#include "common/list/LL.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/fs/zq_fs.h"

namespace {

// The reference digest for the expectations, taken over the whole string in one update. The
// std::string result copies the characters before the temporary hex text is gone.
std::string md4Hex(const std::string& data) {
    MD4Context c;
    c.update(data.data(), data.size());
    UniqueID id;
    md4FinalInto(c, id);
    return id.toHex().c_str();
}

// Bytes come from a 32-bit generator that wraps around, taking bits 16 to 23 of each state. The
// start value is fixed, so a given size always yields the same bytes, while neighbouring parts
// differ and a mixed-up offset shows in the hash.
std::string pattern(size_t n) {
    std::string s(n, 0);
    uint32_t x = 12345;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = char(x >> 16);
    }
    return s;
}

// The elements are deleted through their real type first, because the list knows them only as void
// pointers; clear then drops the nodes, which still point at freed memory until that moment.
void freeAll(LL& list) {
    LLNode* cursor = nullptr;
    while (void* e = LL::nextElement(&list, cursor)) delete static_cast<UniqueID*>(e);
    list.clear();
}

// Only reads the list: the elements stay in it, and the caller still has to free them.
std::vector<std::string> hexes(LL& list) {
    std::vector<std::string> out;
    LLNode* cursor = nullptr;
    while (void* e = LL::nextElement(&list, cursor)) out.push_back(static_cast<UniqueID*>(e)->toHex().c_str());
    return out;
}

class FileHashFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, since mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/tw-filehash-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    // Opening with "wb" empties an earlier file of that name, so table-driven tests can reuse one
    // name. The close flushes the bytes to the file before anything hashes it.
    std::string write(const char* name, const std::string& content) {
        std::string path = dir + "/" + name;
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
        return path;
    }
    std::string dir;
};

}  // namespace

// Parts are 9,728,000 bytes and crumbs 486,400, twenty to a part, both rounded up. For 0xFFFFFFFF
// bytes, 441 full parts leave 4,919,295 bytes: one more part, and 11 crumbs on top of 8,820, which
// gives 442 and 8,831. An exact multiple adds no empty part.
TEST(FileHashCounts, ExactCeilings) {
    struct Case {
        uint64_t size;
        int parts, crumbs;
    } cases[] = {
        {0, 0, 0},
        {1, 1, 1},
        {486400, 1, 1},
        {486401, 1, 2},
        {9728000, 1, 20},
        {9728001, 2, 21},
        {19456000, 2, 40},
        {0xFFFFFFFFull, 442, 8831},
        {9728000ull * 441, 441, 8820},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(partCountOf(c.size), c.parts) << c.size;
        EXPECT_EQ(crumbCountOf(c.size), c.crumbs) << c.size;
    }
    unsigned char digest[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The first eight digest bytes are read with the lowest byte first; the ninth, set to 9, must
    // not show up in the value.
    EXPECT_EQ(crumbHashValue(digest), 0x0807060504030201ull);
}

// A file of exactly one crumb keeps no crumb hashes, although its crumb count is 1. One byte more
// makes two crumbs, and then both hashes are kept and a second step is needed.
TEST_F(FileHashFixture, StepsOfSmallFiles) {
    struct Case {
        size_t size;
        int steps;
        size_t crumbs;
    } cases[] = {{0, 1, 0}, {1, 1, 0}, {486400, 1, 0}, {486401, 2, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::string data = pattern(c.size);
        std::string path = write("small", data);
        FileHashJob job;
        ASSERT_TRUE(job.open(path.c_str()));
        // Starts at one to count the call that ends the loop: for 486,401 bytes step returns 1 and
        // then 0, which makes two steps.
        int steps = 1;
        int r;
        while ((r = job.step()) == 1) ++steps;
        EXPECT_EQ(r, 0);
        EXPECT_EQ(steps, c.steps);
        EXPECT_EQ(job.fileHash.toHex().c_str(), md4Hex(data));
        EXPECT_TRUE(job.partHashes.empty());
        EXPECT_EQ(job.crumbHashes.size(), c.crumbs);
        EXPECT_EQ(job.file, nullptr);  // closed once done
        EXPECT_EQ(job.step(), 0);     // finished stays finished
    }
}

TEST_F(FileHashFixture, FailuresStayWithTheirFile) {
    FileHashJob missing;
    EXPECT_FALSE(missing.open((dir + "/absent").c_str()));
    EXPECT_STREQ(missing.errorText(), "couldn't open");
    EXPECT_EQ(missing.step(), -1);
    // A job that was never opened answers like one whose open failed.
    FileHashJob never;
    EXPECT_EQ(never.step(), -1);
    EXPECT_STREQ(never.errorText(), "couldn't open");

    // A file that shrinks between steps fails with "not all read".
    std::string path = write("shrinks", pattern(1200000));
    FileHashJob shrinking;
    ASSERT_TRUE(shrinking.open(path.c_str()));
    EXPECT_EQ(shrinking.step(), 1);
    // The first step took 486,400 bytes, so 113,600 remain where the second crumb expects 486,400.
    ASSERT_EQ(truncate(path.c_str(), 600000), 0);
    EXPECT_EQ(shrinking.step(), -1);
    EXPECT_STREQ(shrinking.errorText(), "not all read");
    EXPECT_EQ(shrinking.file, nullptr);
    EXPECT_EQ(shrinking.step(), -1);

    // The next file hashes normally, also with the same job.
    std::string data = pattern(5000);
    std::string good = write("good", data);
    ASSERT_TRUE(shrinking.open(good.c_str()));
    EXPECT_EQ(shrinking.step(), 0);
    EXPECT_EQ(shrinking.fileHash.toHex().c_str(), md4Hex(data));
}

// A file the caller opened is hashed from its start and stays open for the
// caller (the media importers read it next); the same job hashes the next one.
TEST_F(FileHashFixture, OpenFileIsHashedAndLeftOpen) {
    for (size_t size : {size_t(0), size_t(33), size_t(600000)}) {
        SCOPED_TRACE(size);
        std::string data = pattern(size);
        std::string path = write("open", data);
        zq_file_status status;
        std::unique_ptr<zq_read_file_class> file(zq_open_read_file(path.c_str(), status));
        ASSERT_NE(file, nullptr);
        // Moves off the start, so the hash only matches if the job goes back to the beginning
        // itself.
        file->seek(7);
        FileHashJob job;
        ASSERT_TRUE(job.open(file.get(), status.size));
        int r;
        while ((r = job.step()) == 1) {
        }
        EXPECT_EQ(r, 0);
        // At most one part: the file hash is the MD4 of the bytes.
        EXPECT_EQ(job.fileHash.toHex().c_str(), md4Hex(data));
        EXPECT_EQ(job.crumbHashes.size(), size > 486400 ? 2u : 0u);
        // The job lets go of its pointer without closing the file; the unique_ptr still owns it
        // and deletes it later.
        EXPECT_EQ(job.file, nullptr);
        // Still the caller's, still readable.
        char first = 0;
        file->seek(0);
        EXPECT_EQ(file->read(&first, 1), size > 0 ? 1 : 0);
    }
    FileHashJob none;
    EXPECT_FALSE(none.open(nullptr, 10));
    EXPECT_STREQ(none.errorText(), "couldn't open");
    // The size the caller gives is the one hashed: a file shorter fails.
    std::string path = write("short", pattern(100));
    zq_file_status status;
    std::unique_ptr<zq_read_file_class> file(zq_open_read_file(path.c_str(), status));
    ASSERT_NE(file, nullptr);
    FileHashJob job;
    ASSERT_TRUE(job.open(file.get(), 200));
    EXPECT_EQ(job.step(), -1);
    EXPECT_STREQ(job.errorText(), "not all read");
    // The file has just 100 bytes, so the refusal rests on the size passed in, one above the
    // largest 32-bit value.
    EXPECT_FALSE(job.open(file.get(), uint64_t(0x100000000ull)));
    EXPECT_STREQ(job.errorText(), "file too large");
}

TEST_F(FileHashFixture, OnlyRegularFilesAreHashed) {
    // A directory would read as an empty file and a FIFO could block forever.
    std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {dir, fifo}) {
        SCOPED_TRACE(path);
        FileHashJob job;
        EXPECT_FALSE(job.open(path.c_str()));
        EXPECT_STREQ(job.errorText(), "not a regular file");
        EXPECT_EQ(job.step(), -1);
        LL parts;
        UniqueID out;
        EXPECT_FALSE(hashFile(out, path.c_str(), PART_SIZE_UNITS, &parts));
        EXPECT_EQ(parts.count(), 0);
    }
}

TEST_F(FileHashFixture, WholeFileHashIgnoresWhatTheListHeld) {
    std::string data = pattern(2500);
    std::string path = write("held", data);
    // Stays owned by the test through both passes: each pass has its own list holding this
    // pointer, so it is deleted only after the loop.
    UniqueID* old = new UniqueID();
    old->data[0] = 0xEE;
    // With 1 unit the 2,500 bytes split into parts of 1,024, 1,024 and 452; 9,500 units are
    // 9,728,000 bytes, so everything fits in one part.
    for (int units : {1, 9500}) {
        SCOPED_TRACE(units);
        LL parts;
        parts.append(old);
        UniqueID out;
        ASSERT_TRUE(hashFile(out, path.c_str(), units, &parts));
        EXPECT_EQ(parts.get(0), old);  // kept, first
        if (units == 1) {
            EXPECT_EQ(parts.count(), 4);  // and the three parts after it
            std::string joined;
            // Joins the raw 16-byte digests, not their hex text, starting at index 1 to skip the
            // element that was there before.
            for (int i = 1; i <= 3; ++i) joined.append(reinterpret_cast<char*>(static_cast<UniqueID*>(parts.get(i))->data), 16);
            EXPECT_EQ(out.toHex().c_str(), md4Hex(joined));
            for (int i = 1; i <= 3; ++i) delete static_cast<UniqueID*>(parts.get(i));
        } else {
            EXPECT_EQ(parts.count(), 1);  // one part: its hash is the file hash
            EXPECT_EQ(out.toHex().c_str(), md4Hex(data));
        }
    }
    delete old;
}

TEST_F(FileHashFixture, FilesOfFourGigabytesAreRefused) {
    std::string big = dir + "/big";
    FILE* f = std::fopen(big.c_str(), "wb");
    std::fclose(f);
    ASSERT_EQ(truncate(big.c_str(), 0x100000000LL), 0);  // sparse
    FileHashJob job;
    EXPECT_FALSE(job.open(big.c_str()));
    EXPECT_STREQ(job.errorText(), "file too large");
    LL parts;
    UniqueID out;
    EXPECT_FALSE(hashFile(out, big.c_str(), PART_SIZE_UNITS, &parts));
    EXPECT_EQ(parts.count(), 0);

    // One byte less is the largest size there is: accepted, counted in 64 bits.
    ASSERT_EQ(truncate(big.c_str(), 0xFFFFFFFFLL), 0);
    ASSERT_TRUE(job.open(big.c_str()));
    EXPECT_EQ(job.size, 0xFFFFFFFFull);
    EXPECT_EQ(job.partCount, 442);
    EXPECT_EQ(job.crumbCount, 8831);
    // Both vectors have their full length right after open, before any step has filled them.
    EXPECT_EQ(job.partHashes.size(), 442u);
    EXPECT_EQ(job.crumbHashes.size(), 8831u);
    EXPECT_EQ(job.step(), 1);
    // Ends the job early, as one step is enough to show that hashing starts.
    job.closeFile();
}

TEST_F(FileHashFixture, WholeFileHashingCountsExactParts) {
    // Parts of 1,024 bytes keep the files small.
    struct Case {
        size_t size;
        size_t hashes;  // left in the list
    } cases[] = {{0, 0}, {1, 0}, {1024, 0}, {1025, 2}, {3072, 3}, {3073, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::string data = pattern(c.size);
        std::string path = write("whole", data);
        LL parts;
        UniqueID out;
        ASSERT_TRUE(hashFile(out, path.c_str(), 1, &parts));
        std::vector<std::string> got = hexes(parts);
        EXPECT_EQ(got.size(), c.hashes);
        std::string joined;
        for (size_t i = 0; i < got.size(); ++i) {
            std::string part = data.substr(i * 1024, 1024);
            EXPECT_EQ(got[i], md4Hex(part));
            LLNode* cursor = nullptr;
            // Walks from the head again each time; i + 1 calls leave the cursor on node i.
            for (size_t k = 0; k <= i; ++k) LL::nextElement(&parts, cursor);
            joined.append(reinterpret_cast<char*>(static_cast<UniqueID*>(cursor->element)->data), 16);
        }
        EXPECT_EQ(out.toHex().c_str(), c.hashes ? md4Hex(joined) : md4Hex(data));
        freeAll(parts);
    }
    LL parts;
    UniqueID out;
    EXPECT_FALSE(hashFile(out, (dir + "/absent").c_str(), 1, &parts));
    // A file whose bytes do not match its size (it changed while read, as a
    // /proc file always seems to) fails and leaves the list as it was.
    EXPECT_FALSE(hashFile(out, "/proc/self/status", 1, &parts));
    EXPECT_EQ(parts.count(), 0);
    // Zero units would mean parts of no bytes, so the call fails even though the file is readable.
    EXPECT_FALSE(hashFile(out, write("x", "abc").c_str(), 0, &parts));
}

TEST_F(FileHashFixture, RangesAndParts) {
    std::string data = pattern(5000);
    std::string path = write("range", data);
    zq_file* file = zq_open_file(path.c_str(), ZQ_READ);
    ASSERT_NE(file, nullptr);
    UniqueID out;
    // The end is exclusive: 100 to 3,100 covers 3,000 bytes. An empty range at the very end is
    // valid and gives the MD4 of nothing.
    EXPECT_TRUE(hashFileRange(out, file, 100, 3100));
    EXPECT_EQ(out.toHex().c_str(), md4Hex(data.substr(100, 3000)));
    EXPECT_TRUE(hashFileRange(out, file, 5000, 5000));
    EXPECT_EQ(out.toHex().c_str(), md4Hex(""));
    EXPECT_FALSE(hashFileRange(out, file, 4000, 5001));  // runs past the end
    EXPECT_FALSE(hashFileRange(out, file, 10, 5));

    // Parts are read from the current position, which the range calls have moved, so the file is
    // rewound first.
    file->seek(0);
    EXPECT_TRUE(hashPart(out, file, 2));  // a whole part of 2,048 bytes
    EXPECT_EQ(out.toHex().c_str(), md4Hex(data.substr(0, 2048)));
    EXPECT_TRUE(hashPart(out, file, 2));
    EXPECT_FALSE(hashPart(out, file, 2));  // 904 bytes left
    // The failed call still leaves the hash of the 904 bytes it did read, from 4,096 on.
    EXPECT_EQ(out.toHex().c_str(), md4Hex(data.substr(4096)));

    LL steps;
    // A step is 3 units, or 3,072 bytes. Each entry is the running hash from the start of the
    // range, not of its own stretch, so the last one equals the result.
    EXPECT_TRUE(hashRangeWithSteps(out, file, 0, 5000, 3, &steps));
    EXPECT_EQ(out.toHex().c_str(), md4Hex(data));
    EXPECT_EQ(hexes(steps), (std::vector<std::string>{md4Hex(data.substr(0, 3072)), md4Hex(data)}));
    freeAll(steps);
    EXPECT_TRUE(hashRangeWithSteps(out, file, 0, 1000, 3, &steps));  // too short for a step
    EXPECT_EQ(hexes(steps), (std::vector<std::string>{md4Hex(data.substr(0, 1000))}));
    freeAll(steps);
    EXPECT_TRUE(hashRangeWithSteps(out, file, 10, 10, 1, &steps));  // nothing read
    EXPECT_EQ(steps.count(), 0);
    delete file;
}

TEST(HashOfPartHashes, OneOrMany) {
    LL list;
    UniqueID out;
    EXPECT_FALSE(hashOfPartHashes(out, 1, &list));
    UniqueID* only = new UniqueID();
    only->data[0] = 7;
    list.append(only);
    // A single hash is copied to the result as it is, not hashed again. The call also removes and
    // frees the element, so the test must not touch it afterwards.
    EXPECT_TRUE(hashOfPartHashes(out, 1, &list));
    EXPECT_EQ(out.data[0], 7);
    EXPECT_EQ(list.count(), 0);  // taken and freed

    UniqueID* a = new UniqueID();
    UniqueID* b = new UniqueID();
    a->data[0] = 1;
    b->data[0] = 2;
    list.append(a);
    list.append(b);
    // With two hashes the list keeps its elements, which is why both can still be read below and
    // are freed at the end.
    EXPECT_TRUE(hashOfPartHashes(out, 2, &list));
    std::string joined(reinterpret_cast<char*>(a->data), 16);
    joined.append(reinterpret_cast<char*>(b->data), 16);
    EXPECT_EQ(out.toHex().c_str(), md4Hex(joined));
    UniqueID arr[2];
    arr[0].copy(*a);
    arr[1].copy(*b);
    UniqueID viaArray;
    // The same two digests side by side in an array must give the same result as the list.
    md4OfHashes(viaArray, arr, 2);
    EXPECT_TRUE(viaArray == out);
    freeAll(list);
}
