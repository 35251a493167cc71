// The check of a part that has just become complete goes on from the running
// digest its verified crumbs fed: whatever order the crumbs come in, the part
// is judged as a fresh hash of its bytes would judge it, in both layouts, and
// a crumb that fails, or a part reopened after its crumbs passed, leaves no
// trace in that digest.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/core/capture_ui.h"
#include "download/partial/CompPartialFile.h"
#include "zqmin/memory/zq_memory.h"
#include "tests/download/partial_file_support.h"

using namespace pftest;

namespace {

class PartHashFeedTest : public ::testing::TestWithParam<bool> {
protected:
    PartHashFeedTest() : context(root.path) {}

    // A new download of the record in the layout of the test's parameter
    // (true: a directory of part files); the record stays the caller's.
    PartialFile* create(FileMeta* record) { return createInLayout(GetParam(), context, record); }

    bool writeCrumb(PartialFile& file, const Bytes& bytes, uint32_t crumb) {
        uint32_t end = std::min<uint32_t>((crumb + 1) * CRUMB_SIZE, uint32_t(bytes.size()));
        return writeRange(file, bytes, crumb * CRUMB_SIZE, end);
    }

    size_t corruptionLines() { return occurrences(ui.shown(), "Corruption found in"); }

    TempRoot root;
    CaptureUI ui;
    TestContext context;
};

// The hash sets of a record as written to disk: the part hashes, then the crumb hashes.
Bytes hashSetBytes(FileMeta& record) {
    zq_ram_file_class block(nullptr, 0, 4096);
    EXPECT_TRUE(record.writeHashSets(&block));
    Bytes out(static_cast<size_t>(block.tell()));
    block.seek(0);
    block.read(out.data(), int(out.size()));
    zq_free(block.buffer());
    return out;
}

// The record of good with its part hashes, but the crumb hashes of bad: every
// crumb of bad passes while its parts fail.
FileMeta* recordWithCrumbHashesOf(const std::string& scratch, const Bytes& good, const Bytes& bad) {
    std::unique_ptr<FileMeta> right(recordOf(scratch, "f.bin", good, true));
    std::unique_ptr<FileMeta> lying(recordOf(scratch, "f.bin", bad, true));
    Bytes mixed = hashSetBytes(*right);
    Bytes crumbs = hashSetBytes(*lying);
    size_t crumbsAt = 1 + 16 * size_t(right->partCount()) + 1;
    std::copy(crumbs.begin() + long(crumbsAt), crumbs.end(), mixed.begin() + long(crumbsAt));
    FileMeta* record = recordOf(scratch, "f.bin", good, false);
    zq_ram_file_class in(mixed.data(), int(mixed.size()), 0);
    EXPECT_TRUE(record->readHashSets(&in));
    return record;
}

}  // namespace

TEST_P(PartHashFeedTest, AnyCrumbOrderVerifiesEveryPart) {
    // Two whole parts and a short third one (last crumb short).
    Bytes bytes = makeBytes(2 * PART_SIZE + 3 * CRUMB_SIZE + 777, 21);
    uint32_t crumbs = uint32_t(crumbCountOf(bytes.size()));
    std::vector<std::vector<uint32_t>> orders(4);
    for (uint32_t j = 0; j < crumbs; j++) orders[0].push_back(j);                 // in order
    for (uint32_t j = crumbs; j-- > 0;) orders[1].push_back(j);                   // backwards
    for (uint32_t j = 0; j < crumbs; j++) orders[2].push_back((j * 17) % crumbs);  // scattered (17 is prime to 44)
    for (uint32_t j = 0; j < 20; j++)                                             // the parts side by side
        for (uint32_t p = 0; p < 3; p++)
            if (p * 20 + j < crumbs) orders[3].push_back(p * 20 + j);
    ASSERT_EQ(crumbs, 44u);
    for (size_t o = 0; o < orders.size(); o++) {
        std::unique_ptr<FileMeta> record(recordOf(root.path, ("o" + std::to_string(o) + ".bin").c_str(), bytes, true));
        PartialFile* file = create(record.get());
        bool more = true;
        for (uint32_t j : orders[o]) more = writeCrumb(*file, bytes, j);
        EXPECT_FALSE(more) << o;
        for (int p = 0; p < 3; p++) EXPECT_TRUE(file->isPartVerified(p)) << o << " part " << p;
        EXPECT_TRUE(file->takeResetRanges().empty()) << o;
        file->release();
    }
    EXPECT_EQ(corruptionLines(), 0u);
}

TEST_P(PartHashFeedTest, FailedCrumbsLeaveNoTraceInThePartCheck) {
    Bytes bytes = makeBytes(PART_SIZE + CRUMB_SIZE, 23);
    std::unique_ptr<FileMeta> record(recordOf(root.path, "c.bin", bytes, true));
    PartialFile* file = create(record.get());
    Bytes bad = bytes;
    bad[2 * CRUMB_SIZE + 9] ^= 0x01;
    bad[5 * CRUMB_SIZE + 9] ^= 0x01;
    // Crumbs 0 and 1 pass; crumb 2 is wrong once and fetched again.
    for (uint32_t j : {0u, 1u}) EXPECT_TRUE(writeCrumb(*file, bytes, j));
    EXPECT_TRUE(writeCrumb(*file, bad, 2));
    EXPECT_FALSE(file->isCrumbVerified(2));
    EXPECT_TRUE(file->overlaps(2 * CRUMB_SIZE, 3 * CRUMB_SIZE));
    // Crumb 5 is wrong twice: its data stays, unverified, for the part's check.
    for (int round = 0; round < 2; round++) EXPECT_TRUE(writeCrumb(*file, bad, 5));
    EXPECT_FALSE(file->overlaps(5 * CRUMB_SIZE, 6 * CRUMB_SIZE));
    EXPECT_FALSE(file->isCrumbVerified(5));
    // Everything else right, crumb 2 last: the part's check finds crumb 5 wrong
    // and fetches it again, the crumbs proven good stay.
    for (uint32_t j = 3; j < 21; j++)
        if (j != 5) writeCrumb(*file, bytes, j);
    EXPECT_TRUE(writeCrumb(*file, bytes, 2));
    EXPECT_FALSE(file->isPartVerified(0));
    EXPECT_EQ(file->gaps(), (std::vector<Gap>{{5 * CRUMB_SIZE, 6 * CRUMB_SIZE}}));
    EXPECT_TRUE(file->isCrumbVerified(2));
    // The right crumb 5 makes the part whole and right.
    EXPECT_FALSE(writeCrumb(*file, bytes, 5));
    EXPECT_TRUE(file->isPartVerified(0));
    EXPECT_TRUE(file->isPartVerified(1));
    file->release();
}

TEST_P(PartHashFeedTest, APartReopenedAfterItsCrumbsPassedIsCheckedAfresh) {
    // The record's crumb hashes are those of other bytes: those bytes pass crumb
    // by crumb, then their part fails and is reopened whole. The right bytes
    // then fail as crumbs (twice, so they stay) and the part's hash verifies them.
    Bytes good = makeBytes(PART_SIZE + CRUMB_SIZE, 27);
    Bytes bad = good;
    for (uint32_t j = 0; j < 21; j++) bad[j * CRUMB_SIZE + 3] ^= 0x40;
    std::unique_ptr<FileMeta> record(recordWithCrumbHashesOf(root.path, good, bad));
    PartialFile* file = create(record.get());
    for (uint32_t j = 0; j < 20; j++) writeCrumb(*file, bad, j);
    EXPECT_FALSE(file->isPartVerified(0));
    EXPECT_TRUE(file->overlaps(0, PART_SIZE));
    for (uint32_t j = 0; j < 20; j++) EXPECT_FALSE(file->isCrumbVerified(int(j))) << j;
    for (int round = 0; round < 2; round++)
        for (uint32_t j = 0; j < 20; j++) writeCrumb(*file, good, j);
    EXPECT_TRUE(file->isPartVerified(0));
    EXPECT_FALSE(file->overlaps(0, PART_SIZE));
    file->release();
}

INSTANTIATE_TEST_SUITE_P(Layouts, PartHashFeedTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("PartFiles") : std::string("OneDataFile");
                         });
