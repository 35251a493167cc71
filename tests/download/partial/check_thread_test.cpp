// Checks hashed on the download's check threads while blocks go on arriving: a
// file in any crumb order ends verified, only after every check is judged; a bad
// crumb is put back; and a hash taken of bytes that were written again before it
// was judged decides nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <random>
#include <vector>

#include "tests/core/capture_ui.h"
#include "download/partial/CompPartialFile.h"
#include "tests/download/partial_file_support.h"

using namespace pftest;

namespace {

class ThreadedContext : public TestContext {
public:
    using TestContext::TestContext;
    bool checksOnThread() override { return true; }
};

// Reaches the steps of a check that the tests take one by one.
template <class Layout>
class Exposed : public Layout {
public:
    using Layout::Layout;
    using Layout::crumbCheck;
    using Layout::hashChecks;
    using Layout::judgeHanded;
    using Layout::writesIn;
    using Layout::handed;
    using Layout::hashing;
    // Crumb j's check as it is handed to a check thread.
    PartialFile::Check placed(int crumb) {
        PartialFile::Check check = this->crumbCheck(crumb / PartialFile::CRUMBS_PER_PART, crumb);
        this->placeForThread(check);
        return check;
    }
};
using ExposedFile = Exposed<PartialFile>;

class CheckThreadTest : public ::testing::TestWithParam<bool> {
protected:
    CheckThreadTest() : context(root.path) {}

    // A new download of the record, one data file or a file per part.
    PartialFile* create(FileMeta* record) { return createInLayout(GetParam(), context, record); }

    static bool write(PartialFile* file, const Bytes& bytes, uint32_t a, uint32_t b) {
        return writeBlockOnly(*file, bytes, a, b);
    }

    size_t corruptionLines() { return occurrences(ui.shown(), "Corruption found in"); }

    TempRoot root;
    CaptureUI ui;
    ThreadedContext context;
};

TEST_P(CheckThreadTest, AnyCrumbOrderEndsVerifiedAndBadCrumbsComeBack) {
    // Three parts and a bit, crumbs in a shuffled order, two of them bad at first.
    Bytes bytes = makeBytes(3 * PART_SIZE + 5000, 21);
    std::unique_ptr<FileMeta> record(recordOf(root.path, "t.bin", bytes, true));
    PartialFile* file = create(record.get());
    int crumbs = file->getCrumbCount();
    std::vector<int> order(size_t(crumbs), 0);
    for (int j = 0; j < crumbs; j++) order[size_t(j)] = j;
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    Bytes bad = bytes;
    bad[5 * CRUMB_SIZE + 1] ^= 0x10;
    bad[33 * CRUMB_SIZE + 2] ^= 0x20;
    for (int j : order) {
        uint32_t a = uint32_t(j) * CRUMB_SIZE, b = std::min<uint32_t>(a + CRUMB_SIZE, uint32_t(bytes.size()));
        write(file, bad, a, b);
    }
    // The data is all there, but not checked: the download may not finish yet.
    // The bad crumbs come back; written right, everything is verified.
    for (int round = 0; round < 10 && !file->dataComplete(); round++) {
        file->checkDueNow();
        for (const Gap& gap : file->gaps()) write(file, bytes, gap.start, gap.end);
    }
    EXPECT_TRUE(file->dataComplete());
    for (int i = 0; i < file->getPartCount(); i++) EXPECT_TRUE(file->isPartVerified(i)) << i;
    EXPECT_EQ(corruptionLines(), 2u);
    file->release();
}

TEST_P(CheckThreadTest, ABadLastPartComesBackThroughTheCheckThreads) {
    Bytes bytes = makeBytes(PART_SIZE + 7, 22);
    std::unique_ptr<FileMeta> record(recordOf(root.path, "l.bin", bytes, true));
    PartialFile* file = create(record.get());
    Bytes bad = bytes;
    bad[PART_SIZE + 3] ^= 0x01;
    EXPECT_FALSE(write(file, bad, 0, uint32_t(bytes.size())));
    // Until the check threads have judged, the data is not complete; once they
    // have, the bad part is missing again.
    file->checkDueNow();
    EXPECT_FALSE(file->dataComplete());
    EXPECT_TRUE(file->isPartVerified(0));
    EXPECT_FALSE(file->isPartVerified(1));
    EXPECT_TRUE(file->overlaps(PART_SIZE, PART_SIZE + 7));
    EXPECT_FALSE(write(file, bytes, PART_SIZE, PART_SIZE + 7));
    file->checkDueNow();
    EXPECT_TRUE(file->dataComplete());
    file->release();
}

TEST_P(CheckThreadTest, TheCheckThreadReadsEachCheckFromWhereItsBytesAre) {
    // Its own handle on the file a check names, at the check's offset less the
    // file's base, holds the check's bytes: in a part's own file, or in the one
    // data file that holds every part.
    Bytes bytes = makeBytes(2 * PART_SIZE + 300, 24);
    std::unique_ptr<FileMeta> record(recordOf(root.path, "p.bin", bytes, true));
    PartialFile* file = GetParam() ? static_cast<PartialFile*>(new Exposed<CompPartialFile>(nullptr, &context))
                                   : static_cast<PartialFile*>(new Exposed<PartialFile>(nullptr, &context));
    ASSERT_TRUE(file->createNew(record.get()));
    file->addRef();
    write(file, bytes, 0, uint32_t(bytes.size()));
    file->checkDueNow();
    for (int crumb : {3, 21, 40}) {
        PartialFile::Check check = GetParam() ? static_cast<Exposed<CompPartialFile>*>(file)->placed(crumb)
                                              : static_cast<Exposed<PartialFile>*>(file)->placed(crumb);
        ASSERT_TRUE(check.read) << crumb;
        std::ifstream in(check.path, std::ios::binary);
        ASSERT_TRUE(in.good()) << check.path;
        Bytes got(check.to - check.from);
        in.seekg(std::streamoff(check.from - check.baseOffset));
        in.read(reinterpret_cast<char*>(got.data()), std::streamsize(got.size()));
        EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin() + check.from)) << crumb;
    }
    file->release();
}

INSTANTIATE_TEST_SUITE_P(Layouts, CheckThreadTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "PartFiles" : "OneDataFile";
                         });

// One download of four crumbs whose checks run on the writing thread, taken
// step by step through what the check threads do.
class CheckThreadJudging : public ::testing::Test {
protected:
    CheckThreadJudging() : context(root.path), bytes(makeBytes(4 * CRUMB_SIZE, 23)) {}
    void SetUp() override {
        record.reset(recordOf(root.path, "w.bin", bytes, true));
        file = new ExposedFile(nullptr, &context);
        ASSERT_TRUE(file->createNew(record.get()));
        file->addRef();
    }
    void TearDown() override { file->release(); }

    TempRoot root;
    CaptureUI ui;
    TestContext context;
    Bytes bytes;
    std::unique_ptr<FileMeta> record;
    ExposedFile* file = nullptr;
};

TEST_F(CheckThreadJudging, DataWithChecksOutIsNotCompleteYet) {
    // No byte is missing, but while a check is with the check threads (handed
    // out, or taken and being hashed) the file may not finish: the check may
    // yet put bytes back.
    EXPECT_FALSE(writeRange(*file, bytes, 0, uint32_t(bytes.size())));
    EXPECT_TRUE(file->dataComplete());
    file->handed.push_back(file->crumbCheck(0, 1));
    EXPECT_FALSE(file->dataComplete());
    file->handed.clear();
    file->hashing = 1;
    EXPECT_FALSE(file->dataComplete());
    file->hashing = 0;
    EXPECT_TRUE(file->dataComplete());
}

TEST_F(CheckThreadJudging, AHashOfBytesWrittenAgainBeforeItIsJudgedDecidesNothing) {
    Bytes bad = bytes;
    bad[2 * CRUMB_SIZE + 9] ^= 0xFF;
    // Crumb 2 arrives wrong and its check is hashed, as on a check thread...
    writeBlockOnly(*file, bad, 2 * CRUMB_SIZE, 3 * CRUMB_SIZE);
    std::vector<PartialFile::Check> checks{file->crumbCheck(0, 2)};
    checks[0].writes = file->writesIn(2 * CRUMB_SIZE, 3 * CRUMB_SIZE);
    file->hashChecks(checks);
    // ...while its bytes are put back and written again, right this time.
    file->addGap(2 * CRUMB_SIZE, 3 * CRUMB_SIZE);
    writeBlockOnly(*file, bytes, 2 * CRUMB_SIZE, 3 * CRUMB_SIZE);
    // The stale hash fails nothing and verifies nothing: the crumb is checked
    // again, from what is there now.
    EXPECT_FALSE(file->judgeHanded(checks));
    EXPECT_FALSE(file->overlaps(2 * CRUMB_SIZE, 3 * CRUMB_SIZE));
    EXPECT_EQ(occurrences(ui.shown(), "Corruption found in"), 0u);
    EXPECT_FALSE(file->isCrumbVerified(2));
    EXPECT_TRUE(file->checkDueNow());
    EXPECT_TRUE(file->isCrumbVerified(2));
}

}  // namespace
