// The directory layout: the download's directory and its numbered fallback,
// part files made on first write at offsets from 0, the record with the part
// stamps, parts trusted at the next start when their time is unchanged,
// joining and moving the finished file, cutting a wrong file back so that only
// the bad part is fetched again, a finished file that can't be moved, and cancel.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>

#include "tests/core/capture_ui.h"
#include "common/meta/OneByteTags.h"
#include "download/partial/CompPartialFile.h"
#include "tests/download/partial_file_support.h"

using namespace pftest;

namespace {

class CompFileTest : public ::testing::Test {
protected:
    CompFileTest() : context(root.path) {}

    CompPartialFile* create(const Bytes& bytes, bool withHashSet, const char* name = "a.bin") {
        FileMeta* record = recordOf(root.path, name, bytes, withHashSet);
        CompPartialFile* file = new CompPartialFile(nullptr, &context);
        file->addRef();
        created = file->createNew(record);
        delete record;
        return file;
    }

    CompPartialFile* resume(const std::string& met) {
        FileMeta record;
        EXPECT_EQ(readRecordFile(met, record), PartialFile::DIRECTORY_VERSION);
        CompPartialFile* file = new CompPartialFile(nullptr, &context);
        file->addRef();
        EXPECT_TRUE(file->loadFromMet(&record, DLPool::leadingNumber(std::filesystem::path(met).filename().c_str())));
        return file;
    }

    std::string dir(CompPartialFile* file) { return file->getDirectory(); }

    TempRoot root;
    CaptureUI ui;
    TestContext context;
    bool created = false;
};

uint32_t mtimeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? uint32_t(st.st_mtime) : 0;
}

}  // namespace

TEST_F(CompFileTest, DirectoryNamedAfterTheFileOrNumbered) {
    std::filesystem::create_directories(context.temp + "/a.bin");
    CompPartialFile* file = create(makeBytes(10), false);
    ASSERT_TRUE(created);
    EXPECT_EQ(dir(file), context.temp + "/a.bin.1/");
    EXPECT_EQ(file->getNumber(), 1);
    // No part file is made before the first write.
    EXPECT_FALSE(exists(dir(file) + "1.1.part"));
    // A name from outside stays one directory below temp.
    CompPartialFile* other = create(makeBytes(10), false, "../../up");
    ASSERT_TRUE(created);
    EXPECT_EQ(dir(other), context.temp + "/up/");
    file->release();
    other->release();
}

TEST_F(CompFileTest, PartFilesHoldTheirPartFromOffsetZero) {
    Bytes bytes = makeBytes(PART_SIZE + 1, 31);
    CompPartialFile* file = create(bytes, false);
    ASSERT_EQ(file->getPartCount(), 2);
    writeRange(*file, bytes, 100, 200);
    writeRange(*file, bytes, PART_SIZE, PART_SIZE + 1);
    file->closeData();
    Bytes first = readFile(dir(file) + "1.1.part");
    ASSERT_EQ(first.size(), 200u);
    EXPECT_TRUE(std::equal(bytes.begin() + 100, bytes.begin() + 200, first.begin() + 100));
    EXPECT_EQ(readFile(dir(file) + "1.2.part"), (Bytes{bytes[PART_SIZE]}));
    file->release();
}

TEST_F(CompFileTest, RecordCarriesPartStampsAndResumeTrustsUnchangedParts) {
    Bytes bytes = makeBytes(PART_SIZE + 2 * CRUMB_SIZE, 37);
    CompPartialFile* file = create(bytes, true);
    ASSERT_TRUE(created);
    writeRange(*file, bytes, 0, PART_SIZE);
    ASSERT_TRUE(file->isPartVerified(0));
    writeRange(*file, bytes, PART_SIZE, PART_SIZE + CRUMB_SIZE);
    ASSERT_TRUE(file->isCrumbVerified(20));
    file->saveMet(nullptr);
    file->closeData();
    std::string met = dir(file) + "1.part.met";
    FileMeta record;
    ASSERT_EQ(readRecordFile(met, record), PartialFile::DIRECTORY_VERSION);
    uint32_t stamp = 0;
    ASSERT_TRUE(record.lookupInt("0mod", &stamp));
    EXPECT_EQ(stamp, mtimeOf(dir(file) + "1.1.part"));
    EXPECT_TRUE(record.lookupInt("1mod", &stamp));
    char stored[16] = "x";
    record.getSpecialTagText(ST_TEMP_FILE_NAME, stored, sizeof stored);
    EXPECT_STREQ(stored, "");
    std::string part1 = dir(file) + "1.1.part";
    std::string part2 = dir(file) + "1.2.part";
    std::string directory = dir(file);
    file->release();

    // Part 1 damaged but its time put back: trusted without hashing. Part 2
    // touched: stale, so its finished crumb is not taken on trust.
    uint32_t time1 = mtimeOf(part1);
    {
        std::fstream f(part1, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(10);
        f.put('\x55');
    }
    struct utimbuf back = {time_t(time1), time_t(time1)};
    utime(part1.c_str(), &back);
    struct utimbuf later = {time_t(mtimeOf(part2) + 5), time_t(mtimeOf(part2) + 5)};
    utime(part2.c_str(), &later);

    context.shared.deleteAll();
    context.publishes = 0;
    CompPartialFile* again = resume(met);
    EXPECT_EQ(dir(again), directory);
    EXPECT_TRUE(again->isPartVerified(0));
    EXPECT_FALSE(again->isCrumbVerified(20));
    EXPECT_EQ(context.publishes, 1);
    EXPECT_EQ(again->getFileMeta()->findTag("0mod"), nullptr);
    // The check on resume finds the crumb of part 2 by hashing.
    again->verifyPass();
    EXPECT_TRUE(again->isCrumbVerified(20));
    again->release();
}

TEST_F(CompFileTest, CompletionJoinsMovesAndRemovesTheDirectory) {
    Bytes bytes = makeBytes(PART_SIZE + 1, 41);
    CompPartialFile* file = create(bytes, true, "whole.bin");
    EXPECT_FALSE(writeAll(*file, bytes));
    file->saveMet(nullptr);
    std::string where = dir(file);
    file->setState(PFS_COMPLETING);
    EXPECT_TRUE(file->complete());
    EXPECT_EQ(file->getState(), PFS_COMPLETE);
    EXPECT_EQ(readFile(context.incoming + "/whole.bin"), bytes);
    EXPECT_FALSE(exists(where));
    FileMeta* entry = context.shared.findByHash(file->getFileHash());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(std::string(entry->getPath()), context.incoming + "/whole.bin");
    file->release();
}

TEST_F(CompFileTest, WrongFileIsCutBackAndOnlyTheBadPartReopened) {
    Bytes bytes = makeBytes(2 * PART_SIZE, 43);
    CompPartialFile* file = create(bytes, true, "two.bin");
    EXPECT_FALSE(writeAll(*file, bytes));
    ASSERT_TRUE(file->isPartVerified(1));
    file->closeData();
    // Damage part 2 on disk after it was verified.
    {
        std::fstream f(dir(file) + "1.2.part", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(5);
        f.put(char(bytes[PART_SIZE + 5] ^ 0x10));
    }
    file->setState(PFS_COMPLETING);
    EXPECT_FALSE(file->complete());
    EXPECT_EQ(file->getState(), PFS_DOWNLOADING);
    EXPECT_NE(ui.shown().find("Corrupted Download: two.bin"), std::string::npos);
    EXPECT_EQ(std::filesystem::file_size(dir(file) + "1.1.part"), uint64_t(PART_SIZE));
    EXPECT_EQ(std::filesystem::file_size(dir(file) + "1.2.part"), uint64_t(PART_SIZE));
    EXPECT_EQ(file->gaps(), (std::vector<Gap>{{PART_SIZE, 2 * PART_SIZE}}));
    EXPECT_TRUE(file->isPartVerified(0));
    EXPECT_FALSE(file->isPartVerified(1));
    // Fetching part 2 again finishes the download.
    EXPECT_FALSE(writeRange(*file, bytes, PART_SIZE, 2 * PART_SIZE));
    EXPECT_TRUE(file->isPartVerified(1));
    file->release();
}

TEST_F(CompFileTest, FileThatCantBeMovedStaysJoinedForTheNextStart) {
    Bytes bytes = makeBytes(PART_SIZE + 10, 47);
    CompPartialFile* file = create(bytes, true, "stuck.bin");
    EXPECT_FALSE(writeAll(*file, bytes));
    file->saveMet(nullptr);
    // A plain file where the incoming directory should be: it can't be made again.
    std::filesystem::remove_all(context.incoming);
    { std::ofstream blocker(context.incoming); }
    file->setState(PFS_COMPLETING);
    EXPECT_FALSE(file->complete());
    EXPECT_EQ(file->getState(), PFS_DOWNLOADING);
    EXPECT_NE(ui.shown().find("could not be moved to " + context.incoming + "/stuck.bin: Not a directory"),
              std::string::npos) << ui.shown();
    EXPECT_EQ(file->getMoveError(), ENOTDIR);
    EXPECT_EQ(file->getCheckError(), 0);
    // The joined file stays whole beside its record: nothing is cut back and
    // joined again for the next try.
    std::string where = dir(file);
    EXPECT_TRUE(exists(where + "1.part.met"));
    EXPECT_EQ(readFile(where + "1.1.part"), bytes);
    EXPECT_FALSE(exists(where + "1.2.part"));
    file->closeData();
    file->release();

    // The next start takes it up as it is: the end reads it whole (no part is
    // checked on its own, none fetched again) and moves it.
    std::filesystem::remove(context.incoming);
    CompPartialFile* again = resume(where + "1.part.met");
    EXPECT_TRUE(again->verifyResumed());
    EXPECT_TRUE(again->dataComplete());
    again->setState(PFS_COMPLETING);
    EXPECT_TRUE(again->complete());
    EXPECT_EQ(readFile(context.incoming + "/stuck.bin"), bytes);
    EXPECT_FALSE(exists(where));
    EXPECT_EQ(ui.shown().find("Corrupted"), std::string::npos);
    again->release();
}

TEST_F(CompFileTest, DiskFullWhileJoiningLosesNoPart) {
    Bytes bytes = makeBytes(PART_SIZE + 5000, 59);
    CompPartialFile* file = create(bytes, true, "full.bin");
    EXPECT_FALSE(writeAll(*file, bytes));
    file->saveMet(nullptr);
    Bytes record = readFile(dir(file) + "1.part.met");
    file->setState(PFS_COMPLETING);

    bool completed;
    {
        // No file may grow past part 1 and a little: the join runs out of room.
        FileSizeLimit full(PART_SIZE + 100);
        completed = file->complete();
    }

    EXPECT_FALSE(completed);
    EXPECT_EQ(file->getState(), PFS_DOWNLOADING);
    EXPECT_NE(ui.shown().find("Error assembling complete file"), std::string::npos);
    Bytes first = readFile(dir(file) + "1.1.part");
    Bytes second = readFile(dir(file) + "1.2.part");
    ASSERT_EQ(first.size(), size_t(PART_SIZE));
    ASSERT_EQ(second.size(), 5000u);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), bytes.begin()));
    EXPECT_TRUE(std::equal(second.begin(), second.end(), bytes.begin() + PART_SIZE));
    EXPECT_EQ(readFile(dir(file) + "1.part.met"), record);
    EXPECT_FALSE(exists(context.incoming + "/full.bin"));
    // With room again the download completes.
    file->setState(PFS_COMPLETING);
    EXPECT_TRUE(file->complete());
    EXPECT_EQ(readFile(context.incoming + "/full.bin"), bytes);
    file->release();
}

TEST_F(CompFileTest, CancelRemovesPartsRecordAndDirectory) {
    Bytes bytes = makeBytes(PART_SIZE + 10, 53);
    CompPartialFile* file = create(bytes, false);
    writeRange(*file, bytes, 0, 1000);
    writeRange(*file, bytes, PART_SIZE, PART_SIZE + 10);
    file->saveMet(nullptr);
    std::string where = dir(file);
    writeFile(where + "1.part.met.bak", Bytes{1});
    file->cancel();
    EXPECT_FALSE(exists(where));
    file->release();

    // Anything else put in the directory stays, and so does the directory.
    CompPartialFile* other = create(bytes, false, "keep.bin");
    writeFile(dir(other) + "mine.txt", Bytes{1});
    other->cancel();
    EXPECT_TRUE(exists(dir(other) + "mine.txt"));
    other->release();
}

TEST_F(CompFileTest, ARemovedDirectoryComesBackWithTheBytesOfOpenParts) {
    Bytes bytes = makeBytes(PART_SIZE + 5000, 61);
    CompPartialFile* file = create(bytes, true, "gone.bin");
    ASSERT_TRUE(writeRange(*file, bytes, 0, 300000));
    EXPECT_EQ(file->takeRecordLag(), PartialFile::RECORD_DATA);
    std::filesystem::remove_all(context.temp);
    // The part file is still open: its bytes go back under its name.
    EXPECT_TRUE(file->keepStore());
    Bytes kept = readFile(dir(file) + "1.1.part");
    ASSERT_EQ(kept.size(), 300000u);
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), bytes.begin()));
    EXPECT_EQ(file->takeRecordLag(), PartialFile::RECORD_URGENT);
    EXPECT_EQ(file->takeRecordLag(), PartialFile::RECORD_CURRENT);
    zq_str where;
    bool told = true;
    EXPECT_EQ(file->takeStoreProblem(where, told), 0);
    // A verified part is worth saving at once.
    ASSERT_TRUE(writeRange(*file, bytes, PART_SIZE, PART_SIZE + 5000));
    EXPECT_TRUE(file->isPartVerified(1));
    EXPECT_EQ(file->takeRecordLag(), PartialFile::RECORD_URGENT);
    EXPECT_EQ(ui.shown().find("Part file deleted"), std::string::npos);
    file->release();
}

TEST_F(CompFileTest, APartFileDeletedWhileClosedIsFetchedAgain) {
    Bytes bytes = makeBytes(PART_SIZE + 5000, 62);
    CompPartialFile* file = create(bytes, true, "lost.bin");
    ASSERT_TRUE(writeRange(*file, bytes, 0, 200000));
    file->closeData();
    std::filesystem::remove_all(context.temp);
    ASSERT_TRUE(writeRange(*file, bytes, 200000, 250000));
    // What the deleted file held is missing again (and only that).
    EXPECT_EQ(file->gaps(), (std::vector<Gap>{{0, 200000}, {250000, PART_SIZE + 5000}}));
    EXPECT_EQ(file->getTransferred(), 50000u);
    EXPECT_NE(ui.shown().find("Part file deleted: " + dir(file) + "1.1.part (200000 bytes to fetch again)"),
              std::string::npos)
        << ui.shown();
    EXPECT_EQ(file->takeRecordLag(), PartialFile::RECORD_URGENT);
    file->release();
}

TEST_F(CompFileTest, ADirectoryThatCantBeMadeIsReportedOnceUntilWritesWorkAgain) {
    Bytes bytes = makeBytes(300000, 63);
    CompPartialFile* file = create(bytes, true, "blocked.bin");
    ASSERT_TRUE(writeRange(*file, bytes, 0, 1000));
    file->closeData();
    std::filesystem::remove_all(context.temp);
    writeFile(context.temp, Bytes{1});
    EXPECT_FALSE(file->keepStore());
    zq_str where;
    bool told = true;
    EXPECT_EQ(file->takeStoreProblem(where, told), ENOTDIR);
    EXPECT_FALSE(told);
    EXPECT_EQ(std::string(where.c_str()), dir(file));
    EXPECT_EQ(file->takeStoreProblem(where, told), 0);
    // Blocks that come meanwhile fail again: the same trouble, told already.
    EXPECT_TRUE(writeRange(*file, bytes, 1000, 2000));
    EXPECT_EQ(file->takeStoreProblem(where, told), ENOTDIR);
    EXPECT_TRUE(told);
    EXPECT_TRUE(file->storeTroubled());
    // Put right and taken up again: writes work, and a new failure is new.
    std::filesystem::remove(context.temp);
    file->forgetStoreProblem();
    EXPECT_FALSE(file->storeTroubled());
    EXPECT_TRUE(writeRange(*file, bytes, 1000, 2000));
    EXPECT_EQ(file->takeStoreProblem(where, told), 0) << ui.shown();
    EXPECT_TRUE(exists(dir(file) + "1.1.part"));
    file->release();
}
