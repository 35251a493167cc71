/*
 * Checks how the parts of a file are stored, read back, hashed and stamped. partBounds cuts a size
 * into ranges with exclusive ends; a CompFilePart keeps its range in a file of its own, counted
 * from the part's start, while a FilePart works at absolute offsets in a data file handed to it
 * through setFile. The tests feed bytes in from a stream, then compare the disk contents and
 * digests with values computed apart from the part classes. CaptureUI collects the printed
 * messages, so refusals are checked by their exact text and order. Files are made below a fresh
 * temporary directory for each fixture test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

#include "common/digest/MD4.h"
#include "common/digest/UniqueID.h"
#include "common/hash/FileHasher.h"
#include "common/list/LL.h"
#include "common/meta/Meta.h"
#include "download/partial/CompFilePart.h"
#include "download/partial/FilePart.h"
#include "tests/core/capture_ui.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/fs/zq_fs.h"

namespace {

// Repeatable noise from a generator that wraps at 32 bits, so a seed names its bytes. Bits 16 to
// 23 are used because the low bits of such a generator repeat after a short period. With seed 3
// the first x is 3310558080, and x >> 16 is 50515, whose low byte is 0x53.
std::string pattern(size_t n, uint32_t seed) {
    std::string s(n, 0);
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = char(x >> 16);
    }
    return s;
}

// The digest comes back as 16 raw bytes, not hex. The length is passed explicitly because a digest
// may contain a zero byte.
std::string md4Of(const std::string& data) {
    MD4Context c;
    c.update(data.data(), data.size());
    unsigned char out[16];
    c.finalize(out);
    return std::string(reinterpret_cast<char*>(out), 16);
}

// A memory stream over a copy of the bytes (the form a received block comes in).
class Block {
public:
    explicit Block(const std::string& bytes) : data(bytes), stream(data.data(), int(data.size()), 0) {}
    zq_file* get() { return &stream; }

private:
    // Must stay declared before stream: members are built in this order, and stream is given a
    // pointer into this string.
    std::string data;
    zq_ram_file_class stream;
};

class FilePartTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so the template has to be a writable array
        // and not a literal.
        char tmpl[] = "/tmp/tw-filepart-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string path(const char* name) { return dir + "/" + name; }
    // A missing file and an empty one both give an empty string; tests that must tell them apart
    // ask access().
    std::string contents(const std::string& p) {
        std::string out;
        FILE* f = std::fopen(p.c_str(), "rb");
        if (!f) return out;
        char buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        std::fclose(f);
        return out;
    }
    void put(const std::string& p, const std::string& bytes) {
        FILE* f = std::fopen(p.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    // Gives 0 when stat fails, so 0 can also mean that there is no file.
    uint32_t mtime(const std::string& p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 ? uint32_t(st.st_mtime) : 0;
    }
    // Sets the time in whole seconds, so the stamp tests can differ by exactly one second without
    // waiting for the clock.
    void setMtime(const std::string& p, time_t when) {
        struct utimbuf times{when, when};
        utime(p.c_str(), &times);
    }
    std::string dir;
};

TEST(PartBounds, PartsOfAFile) {
    struct Case {
        uint64_t size;
        int parts;
        uint32_t lastStart, lastEnd;
    };
    // The sizes sit on both sides of a multiple of PART_SIZE: an exact multiple must not produce
    // an empty extra part, and one byte more must produce a part of one byte. The last row is the
    // largest 32-bit size, where 441 full parts are followed by a shorter one.
    const std::vector<Case> cases = {
        {1, 1, 0, 1},
        {PART_SIZE - 1, 1, 0, PART_SIZE - 1},
        {PART_SIZE, 1, 0, PART_SIZE},
        {PART_SIZE + 1, 2, PART_SIZE, PART_SIZE + 1},
        {2ull * PART_SIZE, 2, PART_SIZE, 2 * PART_SIZE},
        {3ull * PART_SIZE, 3, 2 * PART_SIZE, 3 * PART_SIZE},
        {441ull * PART_SIZE, 441, 440u * PART_SIZE, 441u * PART_SIZE},
        {0xFFFFFFFFull, 442, 441u * PART_SIZE, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        // Both start at 1 so that a call which returns true without setting the start fails the
        // first comparison with previousEnd, which is 0.
        uint32_t s = 1, e = 1;
        uint64_t covered = 0;
        int n = 0;
        uint32_t previousEnd = 0;
        while (partBounds(c.size, n, s, e)) {
            // A start equal to the previous end rules out holes and overlaps; together with the
            // covered sum this shows that the parts tile the file exactly.
            EXPECT_EQ(s, previousEnd) << c.size;
            EXPECT_LE(uint64_t(e) - s, PART_SIZE) << c.size;
            covered += uint64_t(e) - s;
            previousEnd = e;
            n++;
        }
        EXPECT_EQ(n, c.parts) << c.size;
        EXPECT_EQ(covered, c.size);
        // Asked again because the loop ended on a refused call, after which s and e need not
        // describe the last part.
        ASSERT_TRUE(partBounds(c.size, c.parts - 1, s, e));
        EXPECT_EQ(s, c.lastStart) << c.size;
        EXPECT_EQ(e, c.lastEnd) << c.size;
        EXPECT_FALSE(partBounds(c.size, -1, s, e));
    }
    uint32_t s, e;
    EXPECT_FALSE(partBounds(0, 0, s, e)) << "an empty file has no part";
    // One past the largest 32-bit value: the end of such a file would not fit the uint32_t bounds.
    EXPECT_FALSE(partBounds(0x100000000ull, 0, s, e));
}

TEST_F(FilePartTest, CompPartWritesAtItsOwnOffsets) {
    const uint32_t s = 3 * PART_SIZE;
    std::string p = path("1.4.part");
    CompFilePart part(p.c_str(), s, 4 * PART_SIZE, 0);
    EXPECT_EQ(part.getBaseOffset(), s);
    Block block("hello");
    // Offset s + 100 belongs at byte 100 of the part's own file, so five bytes make it 105 long,
    // and the untouched first 100 bytes read as zeros.
    ASSERT_TRUE(part.write(block.get(), s + 100, 5));
    EXPECT_EQ(block.get()->tell(), 5);
    part.closeFile();
    std::string onDisk = contents(p);
    ASSERT_EQ(onDisk.size(), 105u);
    EXPECT_EQ(onDisk.substr(100), "hello");
    EXPECT_EQ(onDisk.substr(0, 100), std::string(100, '\0'));
    char back[5];
    // Reading after closeFile has to work without any reopening by the caller.
    ASSERT_TRUE(part.read(back, s + 100, 5));
    EXPECT_EQ(std::string(back, 5), "hello");
}

TEST_F(FilePartTest, PlainPartUsesAbsoluteOffsetsOfTheDataFile) {
    std::string p = path("7.part");
    std::unique_ptr<zq_file> data(zq_open_file(p.c_str(), ZQ_READ | ZQ_WRITE | ZQ_TRUNCATE));
    ASSERT_TRUE(data);
    FilePart first(path("7.1.part").c_str(), 0, 1000, 0);
    FilePart second(path("7.2.part").c_str(), 1000, 1500, 0);
    first.setFile(data.get());
    second.setFile(data.get());
    std::string bytes = pattern(1500, 3);
    Block a(bytes.substr(0, 1000)), b(bytes.substr(1000));
    // The later part is written first, into a data file that is still empty; the earlier part must
    // then fill the front without disturbing it.
    ASSERT_TRUE(second.write(b.get(), 1000, 500));
    ASSERT_TRUE(first.write(a.get(), 0, 1000));
    // The check reads through a second handle, so buffered bytes have to reach the file first.
    data->flush();
    EXPECT_EQ(contents(p), bytes);
    unsigned char digest[16];
    ASSERT_TRUE(second.hashPart(digest));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(digest), 16), md4Of(bytes.substr(1000)));
    unsigned char crumb[8];
    // The second argument is an end, not a length: 100 to 600 covers 500 bytes. The result is the
    // first 8 bytes of their MD4.
    ASSERT_TRUE(first.hash(100, 600, crumb));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(crumb), 8), md4Of(bytes.substr(100, 500)).substr(0, 8));
    // The parts only borrow the stream; data owns it and closes it when the test ends.
    first.setFile(nullptr);
    second.setFile(nullptr);
}

TEST_F(FilePartTest, PartsOfAFileOfExactlyTwoPartsHashLikeTheWholeFile) {
    const uint64_t size = 2ull * PART_SIZE;
    std::string bytes = pattern(size_t(size), 11);
    std::vector<std::unique_ptr<CompFilePart>> parts;
    uint32_t s, e;
    // partBounds counts parts from 0 while the file names count from 1, hence k + 1.
    for (int k = 0; partBounds(size, k, s, e); k++) {
        std::string name = path(("1." + std::to_string(k + 1) + ".part").c_str());
        parts.emplace_back(new CompFilePart(name.c_str(), s, e, 0));
        // Received in blocks that end exactly on the part's last byte.
        for (uint64_t at = s; at < e; at += 184320) {
            uint32_t to = uint32_t(std::min<uint64_t>(at + 184320, e));
            Block block(bytes.substr(size_t(at), to - at));
            ASSERT_TRUE(parts.back()->write(block.get(), uint32_t(at), to - uint32_t(at)));
        }
    }
    ASSERT_EQ(parts.size(), 2u);
    for (auto& part : parts) part->closeFile();
    // Counted from the part's start, the second file holds one PART_SIZE; absolute offsets would
    // have made it twice as long.
    EXPECT_EQ(contents(parts[1]->getPath()).size(), size_t(PART_SIZE));

    std::string whole = path("whole");
    put(whole, bytes);
    LL hashes;
    UniqueID fileHash;
    ASSERT_TRUE(hashFile(fileHash, whole.c_str(), PART_SIZE_UNITS, &hashes));
    // An exact multiple gives one hash per part and no additional hash for an empty tail.
    ASSERT_EQ(hashes.count(), 2);
    for (int k = 0; k < 2; k++) {
        unsigned char digest[16];
        ASSERT_TRUE(parts[size_t(k)]->hashPart(digest));
        UniqueID* expected = static_cast<UniqueID*>(hashes.get(k));
        EXPECT_EQ(memcmp(digest, expected->bytes(), 16), 0) << "part " << k;
    }
    // The last crumb of the last part ends exactly at the file's end.
    unsigned char crumb[8];
    ASSERT_TRUE(parts[1]->hash(uint32_t(size - CRUMB_SIZE), uint32_t(size), crumb));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(crumb), 8),
              md4Of(bytes.substr(size_t(size - CRUMB_SIZE))).substr(0, 8));
    // The list stores plain pointers, so the hashes are deleted here before clear() drops the
    // nodes.
    LLNode* cursor = nullptr;
    while (void* h = LL::nextElement(&hashes, cursor)) delete static_cast<UniqueID*>(h);
    hashes.clear();
}

TEST_F(FilePartTest, AccessOutsideThePartIsRefused) {
    CaptureUI ui;
    std::string p = path("1.2.part");
    CompFilePart part(p.c_str(), 1000, 2000, 0);
    Block block(std::string(200, 'x'));
    char buf[200];
    unsigned char out[16];
    struct Case {
        const char* what;
        bool ok;
        const char* line;
    };
    // Braced initializers are evaluated from left to right, so these calls run in row order and
    // their messages can be joined into one expected text. In the far case 4294967280 + 100 wraps
    // to 84 in 32 bits, which is below the end 2000, so a check of the wrapped sum alone would
    // miss it. For hash the second number is an end, so 2001 is one byte too far.
    const std::vector<Case> cases = {
        {"write before", part.write(block.get(), 999, 10), "ERROR in FilePart::write(999,10)[1000,2000]\n"},
        {"write past", part.write(block.get(), 1900, 101), "ERROR in FilePart::write(1900,101)[1000,2000]\n"},
        {"write far past", part.write(block.get(), 0xFFFFFFF0u, 100),
         "ERROR in FilePart::write(4294967280,100)[1000,2000]\n"},
        {"read before", part.read(buf, 0, 10), "ERROR in FilePart::read(0,10)[1000,2000]\n"},
        {"read past", part.read(buf, 1999, 2), "ERROR in FilePart::read(1999,2)[1000,2000]\n"},
        {"hash before", part.hash(999, 1500, out), "ERROR in FilePart::hash(999,1500)[1000,2000]\n"},
        {"hash past", part.hash(1500, 2001, out), "ERROR in FilePart::hash(1500,2001)[1000,2000]\n"},
        {"hash reversed", part.hash(1600, 1500, out), "ERROR in FilePart::hash(1600,1500)[1000,2000]\n"},
    };
    std::string expected;
    for (const Case& c : cases) {
        EXPECT_FALSE(c.ok) << c.what;
        expected += c.line;
    }
    EXPECT_EQ(ui.printed, expected);
    // A refused write must leave the stream where it was, so the caller can still use the block.
    EXPECT_EQ(block.get()->tell(), 0);
    // Nothing was created or written by any of them.
    EXPECT_NE(access(p.c_str(), F_OK), 0);
    // The part's own last byte and an empty block at its end are fine.
    ASSERT_TRUE(part.write(block.get(), 1999, 1));
    // An offset equal to the end is accepted when the length is 0, since 2000 + 0 does not pass
    // 2000. The file size stays at 1000, set by the byte written at 1999 - 1000 = 999.
    ASSERT_TRUE(part.write(block.get(), 2000, 0));
    EXPECT_EQ(contents(p).size(), 1000u);
}

TEST_F(FilePartTest, AShortStreamWritesNothing) {
    CaptureUI ui;
    std::string p = path("1.1.part");
    CompFilePart part(p.c_str(), 0, 1000, 0);
    Block block("abc");
    // From position 1 two bytes are left, so a request for three must fail before anything is
    // consumed. The later request for two succeeds and moves the position to 3.
    block.get()->seek(1);
    EXPECT_FALSE(part.write(block.get(), 0, 3));
    EXPECT_EQ(ui.printed, "Not all written(0,3)\n");
    EXPECT_EQ(block.get()->tell(), 1);
    part.closeFile();
    EXPECT_EQ(contents(p).size(), 0u);
    ASSERT_TRUE(part.write(block.get(), 10, 2));
    EXPECT_EQ(block.get()->tell(), 3);
    part.closeFile();
    EXPECT_EQ(contents(p).substr(10), "bc");
}

TEST_F(FilePartTest, WriteFromAStreamWithoutDirectAccess) {
    std::string source = path("source");
    std::string bytes = pattern(3 * 1048576 + 5, 9);
    put(source, bytes);
    std::unique_ptr<zq_file> in(zq_open_file(source.c_str(), ZQ_READ));
    ASSERT_TRUE(in);
    // Starting at 5 leaves exactly 3 * 1048576 bytes to copy. Source position and target offset
    // differ, so mixing them up would shift the result.
    in->seek(5);
    std::string p = path("1.1.part");
    CompFilePart part(p.c_str(), 0, PART_SIZE, 0);
    ASSERT_TRUE(part.write(in.get(), 7, uint32_t(bytes.size() - 5)));
    EXPECT_EQ(in->tell(), int64_t(bytes.size()));
    part.closeFile();
    EXPECT_EQ(contents(p).substr(7), bytes.substr(5));
}

TEST_F(FilePartTest, MissingShortAndChangedPartFiles) {
    CaptureUI ui;
    ui.setVerbose(true);
    std::string bytes = pattern(1000, 5);
    std::string p = path("1.1.part");
    {
        CompFilePart part(p.c_str(), 0, 1000, 0);
        Block block(bytes);
        ASSERT_TRUE(part.write(block.get(), 0, 1000));
    }
    // Cut short behind the part's back: reads and hashes past the new end fail.
    ASSERT_EQ(truncate(p.c_str(), 600), 0);
    CompFilePart part(p.c_str(), 0, 1000, 0);
    char buf[1000];
    // The range 500 to 700 passes the bounds check, but the file now ends at 600; the message
    // gives the 100 bytes found of the 200 wanted.
    EXPECT_FALSE(part.read(buf, 500, 200));
    EXPECT_EQ(ui.verbose, "Not all readc: 500 + (100/200) " + p + "\n");
    unsigned char digest[16], crumb[8];
    EXPECT_FALSE(part.hashPart(digest));
    // One byte past the new end fails, while the next call, ending exactly at 600, succeeds.
    EXPECT_FALSE(part.hash(0, 601, crumb));
    ASSERT_TRUE(part.hash(0, 600, crumb));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(crumb), 8), md4Of(bytes.substr(0, 600)).substr(0, 8));

    // Changed on disk: the check value changes with it.
    part.closeFile();
    // Same length with a single bit flipped, so nothing but the content can account for a
    // different check value.
    std::string changed = bytes.substr(0, 600);
    changed[300] ^= 1;
    put(p, changed);
    unsigned char after[8];
    ASSERT_TRUE(part.hash(0, 600, after));
    EXPECT_NE(memcmp(after, crumb, 8), 0);

    // Deleted: the part file comes back empty, so nothing can be read from it.
    part.closeFile();
    ASSERT_EQ(unlink(p.c_str()), 0);
    ui.clear();
    EXPECT_FALSE(part.read(buf, 0, 10));
    EXPECT_EQ(ui.verbose, "Not all readc: 0 + (0/10) " + p + "\n");
    EXPECT_FALSE(part.hashPart(digest));
}

TEST_F(FilePartTest, APartFileThatCannotBeCreated) {
    CaptureUI ui;
    std::string p = path("no-such-dir/1.1.part");
    CompFilePart part(p.c_str(), 0, 100, 0);
    Block block("abc");
    char buf[3];
    unsigned char out[16];
    // A failed write is not printed: the partial file reports its cause once.
    EXPECT_FALSE(part.write(block.get(), 0, 3));
    // The cause stays available from the part after the failed write, which itself prints nothing.
    EXPECT_EQ(part.lastError(), ENOENT);
    EXPECT_EQ(ui.printed, "");
    EXPECT_FALSE(part.read(buf, 0, 3));
    EXPECT_FALSE(part.hash(0, 3, out));
    EXPECT_FALSE(part.hashPart(out));
    // Three failing calls follow the write, and together they print this single line.
    EXPECT_EQ(ui.printed, "Couldn't create Temp File\n");
    EXPECT_FALSE(part.closeFile());
}

TEST_F(FilePartTest, APlainPartWithoutItsDataFile) {
    CaptureUI ui;
    FilePart part(path("3.1.part").c_str(), 0, 100, 0);
    char buf[3];
    unsigned char out[16];
    EXPECT_FALSE(part.read(buf, 0, 3));
    // With no setFile call there is no stream to use, and a plain part does not create one: the
    // read fails with both messages, hashPart with just the first.
    EXPECT_EQ(ui.printed, "ERROR: makeTempFile\nCouldn't create Temp File\n");
    ui.clear();
    EXPECT_FALSE(part.hashPart(out));
    EXPECT_EQ(ui.printed, "ERROR: makeTempFile\n");
    EXPECT_FALSE(part.closeFile());
    part.removeFile();
    Meta record;
    part.saveStamp(&record, 0);
    EXPECT_EQ(record.tagCount(), 0);
}

TEST_F(FilePartTest, StaleUnlessTheStampIsTheFileTime) {
    std::string p = path("1.1.part");
    put(p, "data");
    setMtime(p, 1700000000);
    struct Case {
        uint32_t stamp;
        bool stale;
    };
    // The times must be equal: a file one second older or newer than its stamp is stale as well.
    const std::vector<Case> cases = {{1700000000, false}, {1700000001, true}, {1699999999, true}, {0, true}};
    for (const Case& c : cases) {
        CompFilePart part(p.c_str(), 0, 4, c.stamp);
        EXPECT_EQ(part.stale, c.stale) << c.stamp;
        FilePart plain(p.c_str(), 0, 4, c.stamp);
        EXPECT_EQ(plain.stale, c.stale) << c.stamp;
    }
    // The stamp 0 must not pass as a match for a file that has no time at all.
    CompFilePart missing(path("1.2.part").c_str(), 4, 8, 0);
    EXPECT_TRUE(missing.stale);
    ASSERT_EQ(mkdir(path("1.3.part").c_str(), 0700), 0);
    // The stamp equals the directory's real time, so it has to be refused for not being a regular
    // file.
    CompFilePart directory(path("1.3.part").c_str(), 8, 12, mtime(path("1.3.part")));
    EXPECT_TRUE(directory.stale);
}

TEST_F(FilePartTest, SaveStampRecordsTheFileTime) {
    std::string p = path("1.3.part");
    CompFilePart part(p.c_str(), 0, 10, 0);
    Meta record;
    part.saveStamp(&record, 2);
    EXPECT_EQ(record.tagCount(), 0) << "no file yet, no stamp";
    Block block("x");
    ASSERT_TRUE(part.write(block.get(), 0, 1));
    setMtime(p, 1600000000);
    part.saveStamp(&record, 2);
    uint32_t value = 0;
    // The tag name is the number given to saveStamp followed by "mod".
    ASSERT_TRUE(record.lookupInt("2mod", &value));
    EXPECT_EQ(value, 1600000000u);
    setMtime(p, 1600000005);
    // Saving under the same number replaces the value, so the count stays at 1.
    part.saveStamp(&record, 2);
    EXPECT_EQ(record.getInt("2mod"), 1600000005u);
    EXPECT_EQ(record.tagCount(), 1);
    // Constructed again with the saved stamp, the part is trusted.
    part.closeFile();
    CompFilePart again(p.c_str(), 0, 10, record.getInt("2mod"));
    EXPECT_FALSE(again.stale);
}

TEST_F(FilePartTest, CloseAndRemove) {
    std::string p = path("1.1.part");
    CompFilePart part(p.c_str(), 0, 10, 0);
    Block block("abc");
    ASSERT_TRUE(part.write(block.get(), 0, 3));
    EXPECT_TRUE(part.closeFile());
    // The result tells whether a file was open, so a second close gives false.
    EXPECT_FALSE(part.closeFile());
    EXPECT_EQ(access(p.c_str(), F_OK), 0);
    // Removal works by path and does not need the part to be open.
    part.removeFile();
    EXPECT_NE(access(p.c_str(), F_OK), 0);
    EXPECT_FALSE(part.closeFile());
}

}  // namespace
