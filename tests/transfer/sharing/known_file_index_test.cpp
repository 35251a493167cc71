// The hash thread's index of the known files by name, size and date: a record
// found, renamed (found under its new name only), removed, taken by a file of
// the run, and left to hashing when records of different content could be it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/records/FileList.h"
#include "common/records/FileMeta.h"
#include "tests/common/record_test_support.h"
#include "transfer/KnownFileIndex.h"

namespace {

SpecialTagSetup g_setup;

FileMeta* knownRecord(const char* name, uint32_t size, uint32_t date, uint8_t content) {
    FileMeta* record = new FileMeta();
    record->setName(name);
    record->setSize(size);
    record->setDate(date);
    UniqueID hash;
    memset(hash.data, content, sizeof hash.data);
    record->setFileHash(hash);
    return record;
}

class KnownFileIndexTest : public ::testing::Test {
protected:
    void SetUp() override {
        a = knownRecord("a.txt", 10, 100, 1);
        b = knownRecord("b.txt", 20, 200, 2);
        known.add(a);
        known.add(b);
        index.rebuild(&known);
    }
    void TearDown() override { known.deleteAll(); }

    FileList known;
    KnownFileIndex index;
    FileMeta* a = nullptr;
    FileMeta* b = nullptr;
};

TEST_F(KnownFileIndexTest, FoundOnlyBySizeDateAndName) {
    const struct {
        uint32_t size, date;
        const char* name;
        bool found;
    } cases[] = {
        {10, 100, "a.txt", true}, {11, 100, "a.txt", false}, {10, 101, "a.txt", false},
        {10, 100, "A.txt", false}, {10, 100, "b.txt", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(index.find(c.size, c.date, c.name), c.found ? a : nullptr) << c.name << " " << c.size << " " << c.date;
    EXPECT_EQ(index.find(20, 200, "b.txt"), b);
}

// A file whose name is longer than a record holds is found by its whole name:
// the record keeps the name cut as setName cuts it.
TEST_F(KnownFileIndexTest, ALongNameIsFoundAsItsRecordKeepsIt) {
    const std::string name = std::string(200, 'L') + ".bin";
    FileMeta* longer = knownRecord(name.c_str(), 30, 300, 3);
    known.add(longer);
    index.add(longer);
    EXPECT_EQ(index.find(30, 300, name.c_str()), longer);
    EXPECT_EQ(index.find(30, 300, (std::string(200, 'L') + ".avi").c_str()), nullptr);
    // A record of an earlier version, which kept the first bytes of the name.
    index.remove(longer);
    longer->Meta::setName(name.c_str());
    index.add(longer);
    EXPECT_EQ(index.find(30, 300, name.c_str()), longer);
}

TEST_F(KnownFileIndexTest, RenamedAndRemovedRecordsMoveWithTheirName) {
    index.remove(a);
    a->setName("c.txt");
    index.add(a);
    EXPECT_EQ(index.find(10, 100, "a.txt"), nullptr);
    EXPECT_EQ(index.find(10, 100, "c.txt"), a);

    index.remove(b);
    EXPECT_EQ(index.find(20, 200, "b.txt"), nullptr);
    EXPECT_EQ(index.find(10, 100, "c.txt"), a);
}

TEST_F(KnownFileIndexTest, TakenRecordsAndUndecidableMatchesAreLeftToHashing) {
    index.take(a);
    EXPECT_EQ(index.find(10, 100, "a.txt"), nullptr);

    // Two records for the same name, size and date: of one content either will
    // do; of different contents only hashing can tell.
    FileMeta* same = knownRecord("b.txt", 20, 200, 2);
    known.add(same);
    index.add(same);
    EXPECT_EQ(index.find(20, 200, "b.txt"), b);
    FileMeta* other = knownRecord("b.txt", 20, 200, 3);
    known.add(other);
    index.add(other);
    EXPECT_EQ(index.find(20, 200, "b.txt"), nullptr);

    // A new run forgets what the last one took.
    index.rebuild(&known);
    EXPECT_EQ(index.find(10, 100, "a.txt"), a);
}

}  // namespace
