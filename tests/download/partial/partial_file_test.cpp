// The single-file partial file: new downloads, block writes split at part
// boundaries, part and crumb verification, sharing, uploads, the ".part.met"
// record (its tags, resuming from it, damaged records, a save that fails on a
// full disk), completion and cancel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

#include "tests/core/capture_ui.h"
#include "common/hash/FileHasher.h"
#include "common/meta/MetaTag.h"
#include "common/meta/OneByteTags.h"
#include "download/partial/TempName.h"
#include "zqmin/memory/zq_memory.h"
#include "tests/download/partial_file_support.h"

using namespace pftest;

namespace {

// Drives a single-file PartialFile with made-up bytes on real files below a temporary root, then
// compares its gaps, counters, verified flags, messages and disk contents with what those bytes
// imply. A test usually gets its file from create(), feeds it ranges, and looks at the hooks and
// the shared list that the context records. Resuming goes through the disk: saveMet() writes the
// record, the first object is released, and resume() builds a second one and leaves the outcome in
// a member. The tests give back the reference they hold with release(), so names and counts needed
// later are taken before it.
class SingleFileTest : public ::testing::Test {
protected:
    SingleFileTest() : context(root.path) {}

    // A new single-file download of the bytes; the record is the caller's.
    PartialFile* create(const Bytes& bytes, bool withHashSet, const char* name = "file.bin") {
        // The record is deleted as soon as createNew() returns, so the tests also show that the
        // partial file works on without the caller's object.
        FileMeta* record = recordOf(root.path, name, bytes, withHashSet);
        PartialFile* file = new PartialFile(nullptr, &context);
        // EXPECT and not ASSERT: a fatal googletest assertion returns without a value and so
        // compiles only in functions returning void.
        EXPECT_TRUE(file->createNew(record));
        delete record;
        // This reference belongs to the test and is the one its closing release() gives back.
        file->addRef();
        return file;
    }

    std::string dataPath(PartialFile* file) { return context.temp + "/" + file->dataFileName(); }
    std::string metPath(PartialFile* file) { return dataPath(file) + ".met"; }

    // Resumes from the record on disk, the way the download pool hands it over.
    PartialFile* resume(const std::string& met) {
        // The record lives on the stack and is gone when resume() returns, while the partial file
        // goes on being used.
        FileMeta record;
        EXPECT_EQ(readRecordFile(met, record), PartialFile::SINGLE_FILE_VERSION);
        // stem() drops only the last extension, so "1.part.met" gives "1.part", the data file's
        // name. It has to be in the record before loadFromMet() looks for the data.
        std::string stem = std::filesystem::path(met).stem().string();
        record.setSpecialTag(ST_TEMP_FILE_NAME, stem.c_str());
        PartialFile* file = new PartialFile(nullptr, &context);
        // Taken before loading, so that a file whose load fails can still be cancelled and
        // released by the test.
        file->addRef();
        loaded = file->loadFromMet(&record, 0);
        return file;
    }

    // Members are constructed in the order declared: the root must stand before the context, which
    // takes its path in the constructor.
    TempRoot root;
    CaptureUI ui;
    TestContext context;
    // Result of the last resume(). It is kept here because resume() returns the file itself, even
    // when loading failed.
    bool loaded = false;
};

}  // namespace

// The smallest download: one byte makes one part and one crumb, and its arrival sets off
// verification, announcement, publishing and sharing at once.
TEST_F(SingleFileTest, OneByteDownloadFinishesAndVerifies) {
    Bytes bytes = makeBytes(1);
    PartialFile* file = create(bytes, true);
    EXPECT_EQ(file->getPartCount(), 1);
    EXPECT_EQ(file->getCrumbCount(), 1);
    ASSERT_EQ(file->gaps().size(), 1u);
    EXPECT_EQ(file->gaps()[0], (Gap{0, 1}));
    EXPECT_TRUE(file->hashSetKnown());
    // False comes with the write that leaves no gap. Where bytes are still missing, or a failed
    // check has put them back, the tests expect true.
    EXPECT_FALSE(writeRange(*file, bytes, 0, 1));
    EXPECT_TRUE(file->isPartVerified(0));
    EXPECT_TRUE(file->isCrumbVerified(0));
    EXPECT_EQ(context.announced, (std::vector<uint32_t>{0}));
    EXPECT_EQ(context.publishes, 1);
    EXPECT_EQ(context.shared.count(), 1);
    EXPECT_EQ(file->getTransferred(), 1u);
    file->release();
}

TEST_F(SingleFileTest, BlockAcrossPartsIsSplitAtThePartBoundary) {
    Bytes bytes = makeBytes(PART_SIZE + 5000, 3);
    PartialFile* file = create(bytes, false);
    ASSERT_EQ(file->getPartCount(), 2);
    // The 2000-byte block has 1000 bytes on each side of the boundary, so a single write touches
    // both parts.
    uint32_t a = PART_SIZE - 1000, b = PART_SIZE + 1000;
    EXPECT_TRUE(writeRange(*file, bytes, a, b));
    std::vector<Gap> left = file->gaps();
    // Only the set of gaps matters here, so they are sorted before comparing and the test does not
    // depend on how the file orders them.
    std::sort(left.begin(), left.end(), [](const Gap& x, const Gap& y) { return x.start < y.start; });
    EXPECT_EQ(left, (std::vector<Gap>{{0, a}, {b, PART_SIZE + 5000}}));
    // Closed first, because the bytes are now read through a separate handle and must not be
    // waiting in a buffer of the open file.
    file->closeData();
    Bytes onDisk = readFile(dataPath(file));
    // The tail has not arrived, so the data file may be shorter than the download; it only has to
    // reach the end of the block.
    ASSERT_GE(onDisk.size(), size_t(b));
    EXPECT_TRUE(std::equal(bytes.begin() + a, bytes.begin() + b, onDisk.begin() + a));
    file->release();
}

TEST_F(SingleFileTest, BlocksOutsideTheFileOrWhileNotDownloadingAreIgnored) {
    Bytes bytes = makeBytes(1000);
    PartialFile* file = create(bytes, false);
    struct Case {
        uint32_t start, end;
    } cases[] = {{10, 10}, {20, 10}, {990, 1001}, {1001, 1002}};
    for (const Case& c : cases) {
        // The stream holds 64 bytes, more than the longest case needs (990 to 1001 is 11), so a
        // short stream cannot be the reason for ignoring a block.
        Bytes junk(64, 0xAA);
        zq_ram_file_class stream(junk.data(), int(junk.size()), 0);
        EXPECT_TRUE(file->writeBlock(&stream, c.start, c.end));
    }
    EXPECT_EQ(file->getTransferred(), 0u);
    EXPECT_EQ(file->gaps(), (std::vector<Gap>{{0, 1000}}));
    // The range written next is valid and still missing; the state alone makes the file ignore it.
    file->setState(PFS_COMPLETING);
    EXPECT_TRUE(writeRange(*file, bytes, 0, 1000));
    EXPECT_EQ(file->gaps(), (std::vector<Gap>{{0, 1000}}));
    file->release();
}

TEST_F(SingleFileTest, BytesHeldNeverExceedTheSizeWhateverCameTwice) {
    // The figure a user sees: blocks that come again (a peer answering a range
    // listed twice) and data put back by a failed check count once at most.
    Bytes bytes = makeBytes(3 * CRUMB_SIZE, 4);
    PartialFile* file = create(bytes, true);
    for (int round = 0; round < 3; round++) EXPECT_TRUE(writeRange(*file, bytes, 0, CRUMB_SIZE + 500));
    // The transferred counter also counts repeated bytes, whereas heldBytes() follows what is
    // present: after three rounds it still says 486400 + 500 = 486900.
    EXPECT_GT(file->getTransferred(), uint64_t(CRUMB_SIZE + 500));
    EXPECT_EQ(file->heldBytes(), uint64_t(CRUMB_SIZE + 500));
    Bytes spoiled = bytes;
    // The damaged byte lies in crumb 2, so crumb 1, sent in the same write, stays good.
    spoiled[2 * CRUMB_SIZE + 9] ^= 1;
    // Checks are made to run at this point, before and again after the write, so that the figure
    // below does not depend on when one would otherwise fall due.
    file->checkDueNow();
    writeRange(*file, spoiled, CRUMB_SIZE, 3 * CRUMB_SIZE);
    file->checkDueNow();
    // The last crumb failed its check and is missing again.
    EXPECT_EQ(file->heldBytes(), uint64_t(2 * CRUMB_SIZE));
    // The good bytes cover the reopened crumb, and everything else comes twice more; the held
    // figure still stops at the size.
    for (int round = 0; round < 2; round++) writeRange(*file, bytes, 0, 3 * CRUMB_SIZE);
    file->checkDueNow();
    EXPECT_EQ(file->heldBytes(), uint64_t(file->getSize()));
    EXPECT_TRUE(file->isPartVerified(0));
    file->release();
}

// 2500000000 is above 2147483647, the largest signed 32-bit value. Printed as signed it would read
// -1794967296, which is what the expected message rules out.
TEST_F(SingleFileTest, OffsetsAbove2GiBArePrintedUnsigned) {
    // A sparse file of 2.5 GB with a made-up hash set: its last crumb arrives,
    // then the data file loses it before the check reads it.
    constexpr uint32_t SIZE = 2500000000u;
    // Adding one rounds up, which is right only because the size is no multiple of either unit.
    // For crumbs, 2500000000 / 486400 gives 5139, so there are 5140.
    constexpr uint32_t PARTS = SIZE / PART_SIZE + 1, CRUMBS = SIZE / CRUMB_SIZE + 1;
    std::vector<UniqueID> partHashes(PARTS);
    for (uint32_t k = 0; k < PARTS; k++) {
        unsigned char raw[16] = {};
        // The index goes into the first bytes of each hash, which makes all part hashes different
        // without any data to hash.
        std::memcpy(raw, &k, sizeof k);
        partHashes[k].set(raw);
    }
    UniqueID fileHash;
    // The file hash is computed from the made-up part hashes, so the set agrees with it and
    // hashSetKnown() can hold.
    md4OfHashes(fileHash, partHashes.data(), int(PARTS));
    zq_ram_file_class block(nullptr, 0, 256);
    // Layout that readHashSets() takes here: a byte 1 and the 16-byte part hashes, then a byte 1
    // and an 8-byte value for each crumb.
    block.write_8(1);
    for (const UniqueID& hash : partHashes) block.write(hash.bytes(), 16);
    block.write_8(1);
    for (uint32_t j = 0; j < CRUMBS; j++) block.write_64(j);
    // Writing left the position at the end; reading has to start from the front.
    block.seek(0);
    FileMeta record;
    record.setName("big.bin");
    record.setSize(SIZE);
    record.setFileHash(fileHash);
    ASSERT_TRUE(record.readHashSets(&block));
    // The stream was given no buffer and grew one while being written. It is freed here, after
    // readHashSets() has taken the hashes from it.
    zq_free(block.buffer());
    PartialFile* file = new PartialFile(nullptr, &context);
    ASSERT_TRUE(file->createNew(&record));
    file->addRef();
    ASSERT_TRUE(file->hashSetKnown());

    // Start of the last crumb: 5139 * 486400 = 2499609600. It is a short one, of 390400 bytes.
    uint32_t last = (CRUMBS - 1) * CRUMB_SIZE;
    Bytes bytes(SIZE - last, 0x5A);
    zq_ram_file_class stream(bytes.data(), int(bytes.size()), 0);
    EXPECT_TRUE(file->writeBlock(&stream, last, SIZE));
    // With the file cut to nothing the check cannot read the crumb, so the message tells of an
    // error in validating and not of corruption.
    ASSERT_EQ(truncate(dataPath(file).c_str(), 0), 0);
    file->checkDueNow();
    EXPECT_NE(ui.printed.find("Error validating crumb: big.bin (2499609600-2500000000)"), std::string::npos)
        << ui.printed;
    file->release();
}

TEST_F(SingleFileTest, WithoutHashSetNothingIsVerifiedOrShared) {
    // A file of one part is always checked against the file hash itself.
    Bytes bytes = makeBytes(PART_SIZE + 10, 5);
    PartialFile* file = create(bytes, false);
    EXPECT_FALSE(file->hashSetKnown());
    // False again means only that no gap is left; the download is full although nothing in it
    // could be verified.
    EXPECT_FALSE(writeAll(*file, bytes, 100000));
    EXPECT_FALSE(file->isCrumbVerified(0));
    EXPECT_EQ(context.shared.count(), 0);
    EXPECT_EQ(context.publishes, 0);
    file->release();
}

TEST_F(SingleFileTest, CrumbsAreVerifiedAndBadOnesReopened) {
    Bytes bytes = makeBytes(3 * CRUMB_SIZE, 7);
    PartialFile* file = create(bytes, true);
    ASSERT_EQ(file->getCrumbCount(), 3);
    // Crumb 1 right: verified, announced, shared once.
    EXPECT_TRUE(writeRange(*file, bytes, CRUMB_SIZE, 2 * CRUMB_SIZE));
    EXPECT_TRUE(file->isCrumbVerified(1));
    EXPECT_EQ(context.announced, (std::vector<uint32_t>{1}));
    EXPECT_EQ(context.got, (std::vector<uint32_t>{1}));
    EXPECT_EQ(context.publishes, 1);
    // Crumb 0 wrong: back into the gaps, its progress reset, the count lowered.
    Bytes bad = bytes;
    bad[100] ^= 0xFF;
    EXPECT_TRUE(writeRange(*file, bad, 0, CRUMB_SIZE));
    EXPECT_FALSE(file->isCrumbVerified(0));
    EXPECT_TRUE(file->overlaps(0, CRUMB_SIZE));
    EXPECT_EQ(context.reset, (std::vector<uint32_t>{0}));
    // The count stood at two crumbs after the bad one came in; the failed check took that one off
    // again.
    EXPECT_EQ(file->getTransferred(), uint64_t(CRUMB_SIZE));
    EXPECT_NE(ui.shown().find("Corruption found in file.bin at 0-486400"), std::string::npos);
    // Still the one publish from crumb 1: a failed crumb causes none.
    EXPECT_EQ(context.publishes, 1);
    file->release();
}

TEST_F(SingleFileTest, WrongPartGoesBackWhole) {
    Bytes bytes = makeBytes(1000, 9);
    PartialFile* file = create(bytes, true);
    Bytes bad = bytes;
    // One wrong byte at the very end is enough to send all 1000 bytes back, since the check covers
    // the part as a whole.
    bad[999] ^= 1;
    EXPECT_TRUE(writeRange(*file, bad, 0, 1000));
    EXPECT_FALSE(file->isPartVerified(0));
    EXPECT_EQ(file->gaps(), (std::vector<Gap>{{0, 1000}}));
    EXPECT_EQ(file->getTransferred(), 0u);
    EXPECT_EQ(context.shared.count(), 0);
    EXPECT_FALSE(writeRange(*file, bytes, 0, 1000));
    EXPECT_TRUE(file->isPartVerified(0));
    file->release();
}

TEST_F(SingleFileTest, HashSetArrivingLaterVerifiesWhatIsThere) {
    Bytes bytes = makeBytes(PART_SIZE + 100, 11);
    // Built from the same bytes, this record serves only as the source of the correct part hashes;
    // the download itself starts without them.
    FileMeta* full = recordOf(root.path, "late.bin", bytes, true);
    PartialFile* file = create(bytes, false, "late.bin");
    EXPECT_TRUE(writeRange(*file, bytes, 0, PART_SIZE));
    EXPECT_FALSE(file->isPartVerified(0));
    // The body of a hash-set answer: u16 count, then the part hashes.
    Bytes body(2 + 32);
    // The low byte of the count is 2 and the high byte stays zero. The two hashes follow at
    // offsets 2 and 18.
    body[0] = 2;
    memcpy(&body[2], full->getPartHash(0)->data, 16);
    memcpy(&body[18], full->getPartHash(1)->data, 16);
    Bytes wrong = body;
    // Offset 5 lies inside the first part hash, so the count stays valid and only the match with
    // the file hash is broken.
    wrong[5] ^= 1;
    zq_ram_file_class bad(wrong.data(), int(wrong.size()), 0);
    EXPECT_FALSE(file->setHashSet(&bad));
    EXPECT_FALSE(file->hashSetKnown());
    zq_ram_file_class good(body.data(), int(body.size()), 0);
    EXPECT_TRUE(file->setHashSet(&good));
    // No block was written in between: accepting the set makes the file check the part it already
    // had. Part 1 has not arrived and stays unverified.
    EXPECT_TRUE(file->isPartVerified(0));
    EXPECT_FALSE(file->isPartVerified(1));
    delete full;
    file->release();
}

TEST_F(SingleFileTest, UploadsReadOnlyCompleteRangesWhileDownloading) {
    Bytes bytes = makeBytes(PART_SIZE + 3000, 13);
    PartialFile* file = create(bytes, false);
    writeRange(*file, bytes, PART_SIZE - 2000, PART_SIZE + 2000);
    Bytes buffer(4000);
    // The range crosses the part boundary, so the read has to be put together from both sides just
    // as the write was split.
    EXPECT_EQ(file->readForUpload(buffer.data(), PART_SIZE - 2000, PART_SIZE + 2000), PartialFile::READ_OK);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), bytes.begin() + (PART_SIZE - 2000)));
    EXPECT_EQ(file->readForUpload(buffer.data(), 0, 10), PartialFile::READ_UNAVAILABLE);
    EXPECT_EQ(file->readForUpload(buffer.data(), 10, 10), PartialFile::READ_UNAVAILABLE);
    // Starts in held bytes but runs past the 2000 that are there, and past the file's end at 3000
    // beyond the boundary; a range available only in part is refused as a whole.
    EXPECT_EQ(file->readForUpload(buffer.data(), PART_SIZE, PART_SIZE + 4000), PartialFile::READ_UNAVAILABLE);
    file->setState(PFS_COMPLETING);
    // Outside downloading the result is the state itself and not one of the read codes, even for a
    // range that is fully held.
    EXPECT_EQ(file->readForUpload(buffer.data(), PART_SIZE - 2000, PART_SIZE + 2000), PFS_COMPLETING);
    file->release();
}

TEST_F(SingleFileTest, RecordHoldsGapTagsAndDownloadTags) {
    Bytes bytes = makeBytes(1000);
    PartialFile* file = create(bytes, false);
    writeRange(*file, bytes, 100, 500);
    writeRange(*file, bytes, 600, 1000);
    // Set before saving, because the state tag expected below is that of a paused download.
    context.paused = true;
    file->saveMet(nullptr);
    FileMeta record;
    ASSERT_EQ(readRecordFile(metPath(file), record), PartialFile::SINGLE_FILE_VERSION);
    // No expected value is 99, so the 0 of the first gap's start must really have come from the
    // record.
    uint32_t value = 99;
    struct Tag {
        std::string name;
        uint32_t value;
    } tags[] = {
        {gapName(ST_GAP_START, 0), 0},   {gapName(ST_GAP_END, 0), 100},
        {gapName(ST_GAP_START, 1), 500}, {gapName(ST_GAP_END, 1), 600},
        {g_specialTags[ST_PART_TRANS].name, 800}, {g_specialTags[ST_STATE].name, 1},
        {g_specialTags[ST_DOWNLOAD_PRIORITY].name, 1},
    };
    for (const Tag& t : tags) {
        ASSERT_TRUE(record.lookupInt(t.name.c_str(), &value)) << int(t.name[0]);
        EXPECT_EQ(value, t.value) << int(t.name[0]);
    }
    // Two gaps use the numbers 0 and 1; a tag numbered 2 would bring back a gap that does not
    // exist.
    EXPECT_FALSE(record.lookupInt(gapName(ST_GAP_START, 2).c_str(), &value));
    char stored[64];
    record.getSpecialTagText(ST_TEMP_FILE_NAME, stored, sizeof stored);
    EXPECT_STREQ(stored, file->dataFileName());
    EXPECT_EQ(record.getFileHash(), file->getFileHash());
    EXPECT_FALSE(exists(metPath(file) + ".bak"));
    file->release();
}

TEST_F(SingleFileTest, ResumesFromItsRecord) {
    Bytes bytes = makeBytes(2 * CRUMB_SIZE + 77, 17);
    PartialFile* file = create(bytes, true);
    writeRange(*file, bytes, 0, CRUMB_SIZE);
    // Ten bytes in the middle of crumb 1 split what is missing, leaving 486400-486450 and
    // 486460-972877 to be restored.
    writeRange(*file, bytes, CRUMB_SIZE + 50, CRUMB_SIZE + 60);
    std::vector<Gap> before = file->gaps();
    std::string met = metPath(file);
    file->saveMet(nullptr);
    file->closeData();
    uint64_t transferred = file->getTransferred();
    file->release();

    PartialFile* again = resume(met);
    ASSERT_TRUE(loaded);
    // Compared without sorting, so saving and loading must also keep the order of the gaps.
    EXPECT_EQ(again->gaps(), before);
    EXPECT_EQ(again->getTransferred(), transferred);
    EXPECT_TRUE(again->hashSetKnown());
    // Only the file's own tags stay in memory.
    FileMeta* own = again->getFileMeta();
    EXPECT_EQ(own->findTag(gapName(ST_GAP_START, 0).c_str()), nullptr);
    EXPECT_EQ(own->findTag(g_specialTags[ST_PART_TRANS].name), nullptr);
    EXPECT_EQ(own->findTag(g_specialTags[ST_TEMP_FILE_NAME].name), nullptr);
    // Nothing is trusted in this layout: the check on resume hashes.
    EXPECT_FALSE(again->isCrumbVerified(0));
    again->verifyPass();
    EXPECT_TRUE(again->isCrumbVerified(0));
    // Covers the rest of the file, including the ten bytes already held; filling the last gap
    // completes the single part.
    EXPECT_FALSE(writeRange(*again, bytes, CRUMB_SIZE, uint32_t(bytes.size())));
    EXPECT_TRUE(again->isPartVerified(0));
    again->release();
}

TEST_F(SingleFileTest, ResumeWithoutItsDataFails) {
    Bytes bytes = makeBytes(500);
    PartialFile* file = create(bytes, false);
    // Both paths are taken now, since they are built from the file's name and the file is released
    // before they are used.
    std::string met = metPath(file);
    std::string data = dataPath(file);
    file->saveMet(nullptr);
    file->closeData();
    file->release();
    std::filesystem::remove(data);
    PartialFile* again = resume(met);
    EXPECT_FALSE(loaded);
    EXPECT_NE(ui.shown().find(data + " not found."), std::string::npos);
    // Cancelling it removes its record.
    again->cancel();
    EXPECT_FALSE(exists(met));
    again->release();
}

TEST_F(SingleFileTest, DamagedRecordValuesAreCheckedBeforeUse) {
    Bytes bytes = makeBytes(1000);
    FileMeta* record = recordOf(root.path, "x.bin", bytes, false);
    // The data file exists at full size, so loading depends on the record's values and does not
    // stop at missing data.
    writeFile(context.temp + "/5.part", Bytes(1000, 0));
    auto setInt = [&](const std::string& name, uint32_t v) { record->setTag(name.c_str(), &v, MetaTag::TYPE_INT); };
    // Gaps past the end, reversed, empty and overlapping; a hole in the numbering.
    setInt(gapName(ST_GAP_START, 0), 900);
    setInt(gapName(ST_GAP_END, 0), 5000);
    setInt(gapName(ST_GAP_START, 1), 300);
    setInt(gapName(ST_GAP_END, 1), 200);
    setInt(gapName(ST_GAP_START, 2), 850);
    setInt(gapName(ST_GAP_END, 2), 950);
    setInt(gapName(ST_GAP_START, 4), 0);
    setInt(gapName(ST_GAP_END, 4), 10);
    // Far more than a 1000-byte file could account for; the count is expected to start again at 0.
    setInt(g_specialTags[ST_PART_TRANS].name, 0xFFFFFF00u);
    // Only the last component may survive, so that the data file stays inside the temp directory
    // whatever path the record names.
    record->setSpecialTag(ST_TEMP_FILE_NAME, "../../5.part");
    PartialFile* file = new PartialFile(nullptr, &context);
    file->addRef();
    ASSERT_TRUE(file->loadFromMet(record, 0));
    // The gap after the hole still counts as missing.
    EXPECT_EQ(file->gaps(), (std::vector<Gap>{{0, 10}, {850, 1000}}));
    EXPECT_EQ(file->getTransferred(), 0u);
    EXPECT_STREQ(file->dataFileName(), "5.part");
    EXPECT_EQ(std::string(file->getFileMeta()->getPath()), context.temp + "/5.part");
    EXPECT_EQ(file->getFileMeta()->findTag(gapName(ST_GAP_START, 4).c_str()), nullptr);
    file->release();
    delete record;

    // A record of no bytes describes nothing that can be downloaded.
    FileMeta empty;
    empty.setName("empty");
    empty.setSize(0);
    PartialFile* none = new PartialFile(nullptr, &context);
    none->addRef();
    EXPECT_FALSE(none->loadFromMet(&empty, 0));
    none->release();
}

TEST_F(SingleFileTest, FailedSaveOnFullDiskKeepsThePreviousRecord) {
    Bytes bytes = makeBytes(1000);
    PartialFile* file = create(bytes, false);
    // A first good save gives the record that the failing one must leave untouched.
    file->saveMet(nullptr);
    std::string met = metPath(file);
    Bytes before = readFile(met);
    ASSERT_FALSE(before.empty());
    // Changes the gaps, so the next successful record has to differ from the old one; the last
    // comparison relies on this.
    writeRange(*file, bytes, 0, 500);

    {
        // The limit holds only within this block and is lifted before the files are read and saved
        // again.
        FileSizeLimit full(20);
        file->saveMet(nullptr);
    }

    EXPECT_EQ(readFile(met), before);
    EXPECT_FALSE(exists(met + ".bak"));
    EXPECT_NE(ui.shown().find("ERROR: partial info not saved: " + met), std::string::npos);
    // With room again the next save goes through.
    file->saveMet(nullptr);
    EXPECT_NE(readFile(met), before);
    file->release();
}

TEST_F(SingleFileTest, CompletionMovesTheFileAndDropsTheRecord) {
    Bytes bytes = makeBytes(3000, 21);
    PartialFile* file = create(bytes, true, "done.bin");
    // Takes the wanted name in incoming, so the finished file has to move to "2_done.bin" instead
    // of replacing what is there.
    writeFile(context.incoming + "/done.bin", Bytes{1});
    EXPECT_FALSE(writeAll(*file, bytes, 1000));
    file->saveMet(nullptr);
    // The paths are noted before complete(), which moves the file away from them.
    std::string met = metPath(file);
    std::string data = dataPath(file);
    file->setState(PFS_COMPLETING);
    EXPECT_TRUE(file->complete());
    EXPECT_EQ(file->getState(), PFS_COMPLETE);
    std::string target = context.incoming + "/2_done.bin";
    EXPECT_EQ(readFile(target), bytes);
    EXPECT_FALSE(exists(data));
    EXPECT_FALSE(exists(met));
    FileMeta* entry = context.shared.findByHash(file->getFileHash());
    ASSERT_NE(entry, nullptr);
    // The shared entry must follow the move; the old path in temp no longer exists.
    EXPECT_EQ(std::string(entry->getPath()), target);
    file->release();
}

TEST_F(SingleFileTest, CorruptCompletionFetchesTheWrongPartAgain) {
    Bytes bytes = makeBytes(3000, 23);
    PartialFile* file = create(bytes, true, "bad.bin");
    EXPECT_FALSE(writeAll(*file, bytes, 1000));
    file->saveMet(nullptr);
    std::string met = metPath(file);
    // Damaged on disk after it was verified.
    Bytes wrong = bytes;
    wrong[0] ^= 1;
    // The file's own handle is closed before the contents are replaced behind its back, so that
    // complete() has to look at the new bytes.
    file->closeData();
    writeFile(dataPath(file), wrong);
    file->setState(PFS_COMPLETING);
    EXPECT_FALSE(file->complete());
    // The data file and its record stay; the part is missing again.
    EXPECT_EQ(file->getState(), PFS_DOWNLOADING);
    EXPECT_EQ(readFile(dataPath(file)), wrong);
    EXPECT_TRUE(exists(met));
    EXPECT_FALSE(file->isPartVerified(0));
    // One changed bit costs the whole part: all 3000 bytes are missing again, not just the byte
    // that differs.
    EXPECT_EQ(file->missingIn(0, 3000), 3000u);
    EXPECT_NE(ui.shown().find("Corrupted Download: bad.bin"), std::string::npos);
    EXPECT_FALSE(exists(context.temp + "/bad.bin"));
    // Fetched again, it completes.
    EXPECT_FALSE(writeAll(*file, bytes, 1000));
    file->setState(PFS_COMPLETING);
    EXPECT_TRUE(file->complete());
    EXPECT_EQ(readFile(context.incoming + "/bad.bin"), bytes);
    file->release();
}

TEST_F(SingleFileTest, CompletionWithoutItsDataFetchesItAllAgain) {
    Bytes bytes = makeBytes(3000, 24);
    PartialFile* file = create(bytes, true, "gone.bin");
    EXPECT_FALSE(writeAll(*file, bytes, 1000));
    file->closeData();
    // The part was verified earlier, but complete() must not rely on that flag once the data is
    // gone.
    std::remove(dataPath(file).c_str());
    file->setState(PFS_COMPLETING);
    EXPECT_FALSE(file->complete());
    EXPECT_EQ(file->getState(), PFS_DOWNLOADING);
    EXPECT_EQ(file->missingIn(0, 3000), 3000u);
    EXPECT_NE(ui.shown().find("Corrupted Download: gone.bin"), std::string::npos);
    // The file was removed from disk, so it has to exist again with all 3000 bytes before the
    // second complete() can succeed.
    EXPECT_FALSE(writeAll(*file, bytes, 1000));
    file->setState(PFS_COMPLETING);
    EXPECT_TRUE(file->complete());
    EXPECT_EQ(readFile(context.incoming + "/gone.bin"), bytes);
    file->release();
}

TEST_F(SingleFileTest, CancelDeletesDataAndRecordUnderBothNames) {
    Bytes bytes = makeBytes(100);
    PartialFile* file = create(bytes, false);
    file->saveMet(nullptr);
    std::string met = metPath(file);
    // Planted by hand, because a successful save leaves no ".bak" of its own for cancel to remove.
    writeFile(met + ".bak", Bytes{1});
    file->cancel();
    EXPECT_EQ(file->getState(), PFS_CANCELLED);
    EXPECT_FALSE(exists(dataPath(file)));
    EXPECT_FALSE(exists(met));
    EXPECT_FALSE(exists(met + ".bak"));
    // A cancelled file writes no record any more.
    file->saveMet(nullptr);
    EXPECT_FALSE(exists(met));
    file->release();
}

TEST_F(SingleFileTest, CrumbMapsAgainstVerifiedCrumbs) {
    Bytes bytes = makeBytes(3 * CRUMB_SIZE, 29);
    PartialFile* file = create(bytes, true);
    writeRange(*file, bytes, 0, CRUMB_SIZE);
    ASSERT_TRUE(file->isCrumbVerified(0));
    // The file has crumb 0 of three. One map has four entries and one is made without a size; the
    // queries given these are expected to answer false.
    BoolArray onlyFirst(3), onlySecond(3), wrongSize(4), whole;
    onlyFirst.set(0, true);
    onlySecond.set(1, true);
    EXPECT_FALSE(file->lacksAnyOf(&onlyFirst));
    // The map offers crumb 1, which the file lacks. Asked the other way round, the file has crumb
    // 0, which that map does not list, so both answers are true.
    EXPECT_TRUE(file->lacksAnyOf(&onlySecond));
    EXPECT_FALSE(file->lacksAnyOf(&wrongSize));
    EXPECT_FALSE(file->hasAnyNotIn(&onlyFirst));
    EXPECT_TRUE(file->hasAnyNotIn(&onlySecond));
    EXPECT_FALSE(file->hasAnyNotIn(&whole));
    file->release();
}
