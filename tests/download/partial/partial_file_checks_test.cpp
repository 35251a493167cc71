// The checks after each block and what they may change: only the crumb and the
// part a block touched are checked; only bytes still missing are written; a
// crumb whose data differs twice from its crumb hash waits for its part's hash,
// which decides (so wrong crumb hashes can't stall a download); the ranges a
// failed check put back are handed on for the sources; only a few part files
// stay open; and the gap tags of a record, saved and read back whole.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>

#include "tests/core/capture_ui.h"
#include "common/digest/MD4Lanes.h"
#include "common/meta/MetaTag.h"
#include "common/meta/OneByteTags.h"
#include "download/partial/CompPartialFile.h"
#include "zqmin/memory/zq_memory.h"
#include "tests/download/partial_file_support.h"

using namespace pftest;

namespace {

class ChecksTest : public ::testing::Test {
protected:
    ChecksTest() : context(root.path) {}

    // A new single-file download of a record; the record stays the caller's.
    PartialFile* create(FileMeta* record) {
        PartialFile* file = new PartialFile(nullptr, &context);
        EXPECT_TRUE(file->createNew(record));
        file->addRef();
        return file;
    }

    size_t corruptionLines() { return occurrences(ui.shown(), "Corruption found in"); }

    TempRoot root;
    CaptureUI ui;
    TestContext context;
};

// The record of the bytes with every crumb hash wrong (the part hashes right).
FileMeta* recordWithWrongCrumbHashes(const std::string& scratch, const Bytes& bytes) {
    std::unique_ptr<FileMeta> good(recordOf(scratch, "w.bin", bytes, true));
    zq_ram_file_class block(nullptr, 0, 4096);
    EXPECT_TRUE(good->writeHashSets(&block));
    int64_t length = block.tell();
    std::vector<unsigned char> bytesOut(static_cast<size_t>(length));
    block.seek(0);
    block.read(bytesOut.data(), int(length));
    zq_free(block.buffer());
    size_t crumbsAt = 1 + 16 * size_t(good->partCount()) + 1;
    for (size_t i = crumbsAt; i < bytesOut.size(); i++) bytesOut[i] ^= 0x5A;
    FileMeta* bad = recordOf(scratch, "w.bin", bytes, false);
    zq_ram_file_class in(bytesOut.data(), int(bytesOut.size()), 0);
    EXPECT_TRUE(bad->readHashSets(&in));
    EXPECT_TRUE(bad->hasAllCrumbHashes());
    return bad;
}

int openDescriptors() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir)) count++;
        closedir(dir);
    }
    return count;
}

}  // namespace

// A byte changed on disk after its part was checked (a disk fault, another
// program writing in the temp directory), at the moments that matter, with
// the modification time put back or not: the end check reads every byte, so
// no recorded hash lets the changed file through; only the changed part is
// fetched again, in both layouts, and the file that is then moved is right.
TEST_F(ChecksTest, NoRecordedHashLetsAChangedFileThrough) {
    struct Case {
        bool partFiles;
        bool keepTime;
        const char* name;
    };
    const Case cases[] = {{true, true, "p1.bin"}, {true, false, "p2.bin"}, {false, true, "s1.bin"}, {false, false, "s2.bin"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = makeBytes(2 * PART_SIZE + 100, 31);
        std::unique_ptr<FileMeta> record(recordOf(root.path, c.name, bytes, true));
        PartialFile* file = createInLayout(c.partFiles, context, record.get());
        ASSERT_NE(file, nullptr);
        EXPECT_FALSE(writeAll(*file, bytes));
        file->checkDueNow();
        for (int i = 0; i < 3; i++) EXPECT_TRUE(file->isPartVerified(i));
        // Part 1's byte changes after the part was verified.
        std::string path = c.partFiles ? std::string(file->dataDirectory().c_str()) + "1.2.part"
                                       : std::string(file->getFileMeta()->getPath());
        uint32_t offset = c.partFiles ? 1234 : PART_SIZE + 1234;
        struct stat before = {};
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        {
            std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
            out.seekp(offset);
            out.put(char(bytes[PART_SIZE + 1234] ^ 0x5A));
        }
        if (c.keepTime) {
            struct timespec times[2] = {before.st_atim, before.st_mtim};
            ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        }
        file->setState(PFS_COMPLETING);
        EXPECT_FALSE(file->complete());
        EXPECT_EQ(file->getState(), PFS_DOWNLOADING);
        EXPECT_NE(ui.shown().find(std::string("Corrupted Download: ") + c.name), std::string::npos);
        EXPECT_FALSE(exists(context.incoming + "/" + c.name));
        EXPECT_TRUE(file->isPartVerified(0));
        EXPECT_FALSE(file->isPartVerified(1));
        EXPECT_TRUE(file->isPartVerified(2));
        EXPECT_EQ(file->missingIn(0, uint32_t(bytes.size())), uint64_t(PART_SIZE));
        // Fetched again, the part is right and the file goes.
        EXPECT_FALSE(writeRange(*file, bytes, PART_SIZE, 2 * PART_SIZE));
        file->checkDueNow();
        file->setState(PFS_COMPLETING);
        EXPECT_TRUE(file->complete());
        EXPECT_EQ(readFile(context.incoming + "/" + c.name), bytes);
        file->release();
    }
}

TEST_F(ChecksTest, ChecksWaitForABatchATickOrTheLastByte) {
    // 30 crumbs: one part of 20 and the start of a second.
    Bytes bytes = makeBytes(30 * CRUMB_SIZE, 12);
    std::unique_ptr<FileMeta> record(recordOf(root.path, "d.bin", bytes, true));
    PartialFile* file = create(record.get());
    Bytes bad = bytes;
    bad[21 * CRUMB_SIZE + 9] ^= 0xFF;
    auto write = [&](const Bytes& from, uint32_t a, uint32_t b) { return writeBlockOnly(*file, from, a, b); };
    const int lanes = md4_lanes::MAX_LANES;
    // Whole crumbs wait until there are enough of them to hash side by side;
    // the one that fills the batch checks them all, the bad one (21) among them.
    for (int c = 20; c < 20 + lanes - 1; c++) EXPECT_TRUE(write(bad, c * CRUMB_SIZE, (c + 1) * CRUMB_SIZE));
    EXPECT_TRUE(context.got.empty());
    EXPECT_FALSE(file->isCrumbVerified(20));
    EXPECT_TRUE(write(bad, (20 + lanes - 1) * CRUMB_SIZE, (20 + lanes) * CRUMB_SIZE));
    EXPECT_EQ(context.got.size(), size_t(lanes - 1));
    EXPECT_FALSE(file->isCrumbVerified(21));
    EXPECT_TRUE(file->overlaps(21 * CRUMB_SIZE, 22 * CRUMB_SIZE));
    EXPECT_EQ(corruptionLines(), 1u);
    // A lone crumb is checked once it has waited long enough on the ticks.
    EXPECT_TRUE(write(bytes, 21 * CRUMB_SIZE, 22 * CRUMB_SIZE));
    EXPECT_FALSE(file->tickChecks(PartialFile::MAX_CHECK_DELAY_MS - 1));
    EXPECT_FALSE(file->isCrumbVerified(21));
    EXPECT_TRUE(file->tickChecks(1));
    EXPECT_TRUE(file->isCrumbVerified(21));
    // Nothing due: the ticks run nothing and the wait starts again.
    EXPECT_FALSE(file->tickChecks(PartialFile::MAX_CHECK_DELAY_MS));
    EXPECT_TRUE(write(bytes, 0, CRUMB_SIZE));
    EXPECT_FALSE(file->tickChecks(PartialFile::MAX_CHECK_DELAY_MS - 1));
    // The last missing byte runs every check at once: the first part is judged
    // whole (its crumb 0 never had a check of its own) and the file is done.
    EXPECT_TRUE(write(bytes, 28 * CRUMB_SIZE, 30 * CRUMB_SIZE));
    EXPECT_FALSE(file->isPartVerified(1));
    EXPECT_FALSE(write(bytes, CRUMB_SIZE, 20 * CRUMB_SIZE));
    EXPECT_TRUE(file->isPartVerified(0));
    EXPECT_TRUE(file->isPartVerified(1));
    EXPECT_TRUE(file->isEmpty());
    EXPECT_EQ(corruptionLines(), 1u);
    file->release();
}

TEST_F(ChecksTest, OnlyTheTouchedCrumbIsChecked) {
    Bytes bytes = makeBytes(10 * CRUMB_SIZE, 11);
    std::unique_ptr<FileMeta> record(recordOf(root.path, "t.bin", bytes, true));
    PartialFile* file = create(record.get());
    Bytes bad = bytes;
    bad[3 * CRUMB_SIZE + 5] ^= 0xFF;
    // Crumb 3 wrong once: fetched again. Wrong a second time: its crumb hash is
    // suspect, so the data stays for the part's check, still unverified.
    EXPECT_TRUE(writeRange(*file, bad, 3 * CRUMB_SIZE, 4 * CRUMB_SIZE));
    EXPECT_TRUE(file->overlaps(3 * CRUMB_SIZE, 4 * CRUMB_SIZE));
    EXPECT_TRUE(writeRange(*file, bad, 3 * CRUMB_SIZE, 4 * CRUMB_SIZE));
    EXPECT_FALSE(file->overlaps(3 * CRUMB_SIZE, 4 * CRUMB_SIZE));
    EXPECT_FALSE(file->isCrumbVerified(3));
    EXPECT_EQ(corruptionLines(), 1u);
    EXPECT_EQ(context.reset, (std::vector<uint32_t>{3}));
    // Blocks elsewhere check their own crumbs and nothing else: crumb 3, complete
    // and unverified, is not hashed again.
    for (uint32_t c : {7u, 0u, 9u}) EXPECT_TRUE(writeRange(*file, bytes, c * CRUMB_SIZE, (c + 1) * CRUMB_SIZE));
    EXPECT_EQ(context.got, (std::vector<uint32_t>{7, 0, 9}));
    EXPECT_EQ(corruptionLines(), 1u);
    // A block that touches two crumbs checks both.
    EXPECT_TRUE(writeRange(*file, bytes, CRUMB_SIZE, 2 * CRUMB_SIZE - 100));
    EXPECT_TRUE(writeRange(*file, bytes, 2 * CRUMB_SIZE - 100, 3 * CRUMB_SIZE));
    EXPECT_EQ(context.got, (std::vector<uint32_t>{7, 0, 9, 1, 2}));
    // The last missing bytes make the part whole: its hash decides, and the
    // part is wrong; each unverified crumb is judged by its own hash, so only
    // crumb 3 is fetched again and the crumbs proven good stay.
    for (uint32_t c : {4u, 5u, 6u}) writeRange(*file, bytes, c * CRUMB_SIZE, (c + 1) * CRUMB_SIZE);
    EXPECT_TRUE(writeRange(*file, bytes, 8 * CRUMB_SIZE, 9 * CRUMB_SIZE));
    EXPECT_FALSE(file->isPartVerified(0));
    EXPECT_EQ(file->gaps(), (std::vector<Gap>{{3 * CRUMB_SIZE, 4 * CRUMB_SIZE}}));
    // Every range put back is handed on once, in order.
    std::vector<Gap> resets = file->takeResetRanges();
    EXPECT_EQ(resets, (std::vector<Gap>{{3 * CRUMB_SIZE, 4 * CRUMB_SIZE}, {3 * CRUMB_SIZE, 4 * CRUMB_SIZE}}));
    EXPECT_TRUE(file->takeResetRanges().empty());
    // Right data all through: verified.
    EXPECT_FALSE(writeAll(*file, bytes, 300000));
    EXPECT_TRUE(file->isPartVerified(0));
    file->release();
}

TEST_F(ChecksTest, WrongCrumbHashesGiveWayToTheRightPartHash) {
    // Two parts; every crumb hash of the record is wrong, the part hashes are right.
    Bytes bytes = makeBytes(PART_SIZE + 3 * CRUMB_SIZE, 13);
    std::unique_ptr<FileMeta> record(recordWithWrongCrumbHashes(root.path, bytes));
    PartialFile* file = create(record.get());
    // The first copy of every crumb fails and is fetched again; the second copy
    // fails as well and stays; once a part is whole its hash verifies it.
    bool more = true;
    for (int round = 0; round < 2 && more; round++) more = writeAll(*file, bytes, CRUMB_SIZE);
    EXPECT_FALSE(more);
    EXPECT_TRUE(file->isEmpty());
    EXPECT_TRUE(file->isPartVerified(0));
    EXPECT_TRUE(file->isPartVerified(1));
    for (int j = 0; j < file->getCrumbCount(); j++) EXPECT_TRUE(file->isCrumbVerified(j)) << j;
    file->release();
}

TEST_F(ChecksTest, OnlyMissingBytesAreWrittenAndVerifiedDataStays) {
    Bytes bytes = makeBytes(3 * CRUMB_SIZE, 17);
    std::unique_ptr<FileMeta> record(recordOf(root.path, "v.bin", bytes, true));
    PartialFile* file = create(record.get());
    EXPECT_TRUE(writeRange(*file, bytes, 0, CRUMB_SIZE));
    ASSERT_TRUE(file->isCrumbVerified(0));
    // Another copy over the verified crumb and into the next one: only the
    // missing bytes take it.
    Bytes other = makeBytes(3 * CRUMB_SIZE, 99);
    EXPECT_TRUE(writeRange(*file, other, CRUMB_SIZE - 1000, CRUMB_SIZE + 1000));
    unsigned char read[2000];
    ASSERT_EQ(file->readForUpload(read, CRUMB_SIZE - 1000, CRUMB_SIZE), PartialFile::READ_OK);
    EXPECT_TRUE(std::equal(read, read + 1000, bytes.begin() + (CRUMB_SIZE - 1000)));
    EXPECT_TRUE(file->isCrumbVerified(0));
    file->closeData();
    Bytes onDisk = readFile(context.temp + "/" + file->dataFileName());
    EXPECT_TRUE(std::equal(other.begin() + CRUMB_SIZE, other.begin() + CRUMB_SIZE + 1000, onDisk.begin() + CRUMB_SIZE));
    file->release();
}

TEST_F(ChecksTest, FewPartFilesStayOpen) {
    // 30 parts, sparse: a block in each part, then reads from all of them.
    const uint32_t parts = 30;
    FileMeta record;
    record.setName("many.bin");
    record.setSize(parts * PART_SIZE);
    record.setFileHash(UniqueID());
    CompPartialFile* file = new CompPartialFile(nullptr, &context);
    file->addRef();
    ASSERT_TRUE(file->createNew(&record));
    int before = openDescriptors();
    Bytes block = makeBytes(1000, 5);
    for (uint32_t k = 0; k < parts; k++) {
        zq_ram_file_class stream(block.data(), int(block.size()), 0);
        EXPECT_TRUE(file->writeBlock(&stream, k * PART_SIZE + 10, k * PART_SIZE + 1010));
        EXPECT_LE(openDescriptors() - before, int(PartialFile::MAX_OPEN_PART_FILES));
    }
    unsigned char read[1000];
    for (uint32_t k = 0; k < parts; k++) {
        ASSERT_EQ(file->readForUpload(read, k * PART_SIZE + 10, k * PART_SIZE + 1010), PartialFile::READ_OK) << k;
        EXPECT_TRUE(std::equal(read, read + 1000, block.begin()));
    }
    EXPECT_LE(openDescriptors() - before, int(PartialFile::MAX_OPEN_PART_FILES));
    EXPECT_EQ(ui.shown().find("Couldn't create Temp File"), std::string::npos);
    file->closeData();
    EXPECT_EQ(openDescriptors(), before);
    file->release();
}

TEST_F(ChecksTest, GapTagsAreSetInListOrderAndReplaceOldOnes) {
    FileMeta record;
    record.setName("g.bin");
    uint32_t stale = 7;
    record.setTag(gapName(ST_GAP_START, 5).c_str(), &stale, MetaTag::TYPE_INT);
    record.setTag("kept", &stale, MetaTag::TYPE_INT);
    std::vector<Gap> gaps;
    for (uint32_t g = 0; g < 100000; g++) gaps.push_back(Gap{g * 40 + 10, g * 40 + 20});
    PartialFile::appendGapTags(&record, gaps);
    EXPECT_EQ(record.getTagList()->getCount(), 2 + 2 * 100000);  // the name, "kept", the gaps
    uint32_t value = 0;
    EXPECT_TRUE(record.lookupInt("kept", &value));
    for (uint32_t g : {0u, 5u, 99999u}) {
        EXPECT_TRUE(record.lookupInt(gapName(ST_GAP_START, int(g)).c_str(), &value));
        EXPECT_EQ(value, g * 40 + 10);
        EXPECT_TRUE(record.lookupInt(gapName(ST_GAP_END, int(g)).c_str(), &value));
        EXPECT_EQ(value, g * 40 + 20);
    }
}

TEST_F(ChecksTest, ManyGapsSurviveASaveAndAResume) {
    Bytes bytes = makeBytes(20 * CRUMB_SIZE, 19);
    std::unique_ptr<FileMeta> record(recordOf(root.path, "r.bin", bytes, false));
    PartialFile* file = create(record.get());
    // 16,214 gaps of 300 bytes, every other 300 bytes received.
    for (uint32_t at = 300; at + 300 <= bytes.size(); at += 600) writeRange(*file, bytes, at, at + 300);
    std::vector<Gap> before = file->gaps();
    EXPECT_EQ(before.size(), 16214u);
    file->saveMet(nullptr);
    std::string met = context.temp + "/" + file->dataFileName() + ".met";
    std::string stem = file->dataFileName();
    file->release();

    FileMeta loaded;
    ASSERT_EQ(readRecordFile(met, loaded), PartialFile::SINGLE_FILE_VERSION);
    loaded.setSpecialTag(ST_TEMP_FILE_NAME, stem.c_str());
    PartialFile* again = new PartialFile(nullptr, &context);
    again->addRef();
    ASSERT_TRUE(again->loadFromMet(&loaded, 0));
    std::vector<Gap> after = again->gaps();
    std::sort(before.begin(), before.end(), [](const Gap& x, const Gap& y) { return x.start < y.start; });
    EXPECT_EQ(after, before);
    again->release();
}
