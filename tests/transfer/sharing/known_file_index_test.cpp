// The known files kept as their disk bytes: records come back whole, changes
// and renames are found under their new name only, lookups by hash and name
// keep the order of the list, packing again after many changes loses nothing,
// saving writes what a record list would; and the hash thread's index over
// them: a record found by name, size and date, taken by a file of the run, and
// left to hashing when records of different content could be it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/hash/FileHasher.h"
#include "common/meta/MetaTag.h"
#include "common/meta/OneByteTags.h"
#include "common/records/FileList.h"
#include "common/records/FileMeta.h"
#include "tests/common/record_test_support.h"
#include "tests/zqmin/file_test_support.h"
#include "transfer/KnownFileIndex.h"
#include "transfer/KnownFiles.h"

using namespace zqtest;

namespace {

SpecialTagSetup g_setup;

std::unique_ptr<FileMeta> knownRecord(const char* name, uint32_t size, uint32_t date, uint8_t content) {
    auto record = std::make_unique<FileMeta>();
    record->setName(name);
    record->setSize(size);
    record->setDate(date);
    UniqueID hash;
    memset(hash.data, content, sizeof hash.data);
    record->setFileHash(hash);
    return record;
}

// A record hashed from a real file, with part or crumb hashes.
std::unique_ptr<FileMeta> hashedFile(scratch_dir& dir, const char* name, size_t size) {
    write_file(dir.path(name), std::string(size, 'h'));
    FileHashJob job;
    EXPECT_TRUE(job.open(dir.path(name).c_str()));
    while (job.step() > 0) {
    }
    return std::make_unique<FileMeta>(dir.path(name).c_str(), job);
}

UniqueID hashOf(uint8_t content) {
    UniqueID hash;
    memset(hash.data, content, sizeof hash.data);
    return hash;
}

std::vector<KnownFiles::Id> byName(KnownFiles& known, const char* name) {
    KnownFiles::Guard guard(known);
    std::vector<KnownFiles::Id> ids;
    guard.collectByName(name, ids);
    return ids;
}

std::vector<KnownFiles::Id> byHash(KnownFiles& known, uint8_t content) {
    KnownFiles::Guard guard(known);
    std::vector<KnownFiles::Id> ids;
    guard.collectByHash(hashOf(content), ids);
    return ids;
}

class KnownFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        known.add(*knownRecord("a.txt", 10, 100, 1));
        known.add(*knownRecord("b.txt", 20, 200, 2));
    }

    KnownFiles known;
    KnownFileIndex index;
};

}  // namespace

TEST_F(KnownFilesTest, RecordsComeBackWholeWithTheirHashes) {
    scratch_dir dir;
    std::unique_ptr<FileMeta> hashed = hashedFile(dir, "parts.bin", 2 * 486400 + 5);
    hashed->setTag("Artist", "someone", MetaTag::TYPE_STRING);
    known.add(*hashed);
    std::unique_ptr<FileMeta> back(known.copyAt(2));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(diskBytes(*back), diskBytes(*hashed));
    EXPECT_TRUE(back->hasAllCrumbHashes());
    EXPECT_EQ(known.copyAt(3), nullptr);
    EXPECT_EQ(known.copyAt(-1), nullptr);
}

TEST_F(KnownFilesTest, ChangesAreKeptAndRenamesFoundUnderTheNewNameOnly) {
    known.add(*knownRecord("c.txt", 30, 300, 1));  // the same content as a.txt
    EXPECT_EQ(byHash(known, 1), (std::vector<KnownFiles::Id>{0, 2}));
    float sent = 1.5f;
    known.changeEach(hashOf(1), [&](FileMeta& entry) { entry.setTag("# Sent", &sent, MetaTag::TYPE_FLOAT); });
    EXPECT_FLOAT_EQ(std::unique_ptr<FileMeta>(known.copyAt(0))->getFloat("# Sent"), 1.5f);
    EXPECT_FLOAT_EQ(std::unique_ptr<FileMeta>(known.copyAt(2))->getFloat("# Sent"), 1.5f);
    EXPECT_FLOAT_EQ(std::unique_ptr<FileMeta>(known.copyAt(1))->getFloat("# Sent"), 0.0f);

    {
        KnownFiles::Guard guard(known);
        std::unique_ptr<FileMeta> renamed(guard.copyOf(0));
        renamed->setName("z.txt");
        guard.replace(0, *renamed);
        EXPECT_EQ(guard.nameOf(0), "z.txt");
    }
    EXPECT_EQ(byName(known, "a.txt"), std::vector<KnownFiles::Id>{});
    EXPECT_EQ(byName(known, "z.txt"), std::vector<KnownFiles::Id>{0});
    // Still found by its content, and in the order of the list.
    EXPECT_EQ(byHash(known, 1), (std::vector<KnownFiles::Id>{0, 2}));
    EXPECT_EQ(known.count(), 3);
}

// A file whose name is longer than a record holds is found by its whole name:
// the record keeps the name cut in its stem (with its extension), or, written
// by an earlier version, its first bytes.
TEST_F(KnownFilesTest, ALongNameIsFoundAsItsRecordKeepsIt) {
    const std::string name = std::string(200, 'L') + ".bin";
    known.add(*knownRecord(name.c_str(), 30, 300, 3));
    std::unique_ptr<FileMeta> earlier = knownRecord("x", 40, 400, 4);
    earlier->Meta::setName(name.c_str());
    known.add(*earlier);
    std::string stem(130, 's');
    known.add(*knownRecord((stem + "1").c_str(), 1, 1, 7));
    KnownFiles::Guard guard(known);
    EXPECT_EQ(guard.nameOf(2), std::string(124, 'L') + ".bin");
    EXPECT_EQ(index.find(guard, 30, 300, name.c_str()), 2u);
    EXPECT_EQ(index.find(guard, 40, 400, name.c_str()), 3u);
    EXPECT_EQ(index.find(guard, 30, 300, (std::string(200, 'L') + ".avi").c_str()), KnownFileIndex::NONE);
    // Without an extension both forms keep the first bytes: names alike up to
    // there are alike to the index (only the content tells them apart).
    EXPECT_EQ(index.find(guard, 1, 1, (stem + "2").c_str()), 4u);
    EXPECT_FALSE(index.knowsName(guard, stem.substr(0, 127).c_str()));
    EXPECT_EQ(index.sameContent(guard, hashOf(4), name.c_str()), 3u);
}

TEST_F(KnownFilesTest, ManyChangesArePackedAgainWithoutLoss) {
    const int files = 3000;
    for (int i = 0; i < files; i++) known.add(*knownRecord(("f" + std::to_string(i)).c_str(), i, i, 9));
    size_t packed = known.usedBytes();
    // Each change leaves the old bytes behind until they outweigh the rest:
    // then the entries are packed again, many times over these rounds.
    size_t replaced = 0;
    for (int round = 0; round < 20; round++) {
        uint32_t value = static_cast<uint32_t>(round);
        replaced += known.usedBytes();
        known.changeEach(hashOf(9), [&](FileMeta& entry) { entry.setSpecialTag(ST_PRIORITY, &value); });
        EXPECT_LE(known.unusedBytes(), std::max(known.usedBytes(), KnownFiles::BLOCK_SIZE));
    }
    EXPECT_GT(replaced, 2 * KnownFiles::BLOCK_SIZE);
    EXPECT_EQ(known.count(), files + 2);
    EXPECT_GT(known.usedBytes(), packed);
    for (int i : {0, files / 2, files - 1}) {
        std::unique_ptr<FileMeta> entry(known.copyAt(i + 2));
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(std::string(entry->getName()), "f" + std::to_string(i));
        EXPECT_EQ(entry->getSpecialInt(ST_PRIORITY), 19u);
        EXPECT_EQ(byName(known, entry->getName()), std::vector<KnownFiles::Id>{static_cast<KnownFiles::Id>(i + 2)});
    }
    std::unique_ptr<FileMeta> first(known.copyAt(0));
    EXPECT_STREQ(first->getName(), "a.txt");
}

TEST_F(KnownFilesTest, SavedAsARecordListAndLoadedBack) {
    scratch_dir dir;
    std::string path = dir.path("known.met");
    ASSERT_TRUE(known.save(path.c_str()));
    // The same bytes as the list of the same records.
    FileList list;
    list.add(knownRecord("a.txt", 10, 100, 1).release());
    list.add(knownRecord("b.txt", 20, 200, 2).release());
    ASSERT_TRUE(list.save(dir.path("list.met").c_str(), false));
    list.deleteAll();
    EXPECT_EQ(read_file(path), read_file(dir.path("list.met")));

    KnownFiles again;
    int seen = 0;
    EXPECT_TRUE(again.load(path.c_str(), [&](FileMeta& record) { return seen++ == 1 || record.getSize() == 10; }));
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(again.count(), 2);
    EXPECT_EQ(byName(again, "b.txt"), std::vector<KnownFiles::Id>{1});

    // Cut short: what was read whole stays.
    std::string bytes = read_file(path);
    write_file(path, bytes.substr(0, bytes.size() - 3));
    KnownFiles cut;
    EXPECT_FALSE(cut.load(path.c_str(), [](FileMeta&) { return true; }));
    EXPECT_EQ(cut.count(), 1);
    known.clear();
    EXPECT_EQ(known.count(), 0);
    EXPECT_EQ(byName(known, "a.txt"), std::vector<KnownFiles::Id>{});
}

TEST_F(KnownFilesTest, IndexFindsOnlyBySizeDateAndName) {
    const struct {
        uint32_t size, date;
        const char* name;
        bool found;
    } cases[] = {
        {10, 100, "a.txt", true}, {11, 100, "a.txt", false}, {10, 101, "a.txt", false},
        {10, 100, "A.txt", false}, {10, 100, "b.txt", false},
    };
    KnownFiles::Guard guard(known);
    for (const auto& c : cases)
        EXPECT_EQ(index.find(guard, c.size, c.date, c.name), c.found ? 0u : KnownFileIndex::NONE)
            << c.name << " " << c.size << " " << c.date;
    EXPECT_EQ(index.find(guard, 20, 200, "b.txt"), 1u);
    EXPECT_TRUE(index.knowsName(guard, "a.txt"));
    EXPECT_FALSE(index.knowsName(guard, "c.txt"));
}

TEST_F(KnownFilesTest, IndexLeavesTakenAndUndecidableMatchesToHashing) {
    {
        KnownFiles::Guard guard(known);
        index.take(0);
        EXPECT_EQ(index.find(guard, 10, 100, "a.txt"), KnownFileIndex::NONE);
        // Taken, the name is still known: its file must be looked at.
        EXPECT_TRUE(index.knowsName(guard, "a.txt"));
    }

    // Two records for the same name, size and date: of one content either will
    // do; of different contents only hashing can tell.
    known.add(*knownRecord("b.txt", 20, 200, 2));
    {
        KnownFiles::Guard guard(known);
        EXPECT_EQ(index.find(guard, 20, 200, "b.txt"), 1u);
    }
    known.add(*knownRecord("b.txt", 20, 200, 3));
    {
        KnownFiles::Guard guard(known);
        EXPECT_EQ(index.find(guard, 20, 200, "b.txt"), KnownFileIndex::NONE);
    }

    // A new run forgets what the last one took.
    index.reset();
    KnownFiles::Guard guard(known);
    EXPECT_EQ(index.find(guard, 10, 100, "a.txt"), 0u);
    EXPECT_FALSE(index.isTaken(0));
}

TEST_F(KnownFilesTest, SameContentPrefersAnUntakenEntryOfTheNameThenAnyUntakenThenTheFirst) {
    known.add(*knownRecord("c.txt", 30, 300, 1));
    known.add(*knownRecord("d.txt", 40, 400, 1));
    // Entries of content 1: 0 a.txt, 2 c.txt, 3 d.txt.
    KnownFiles::Guard guard(known);
    EXPECT_EQ(index.sameContent(guard, hashOf(1), "c.txt"), 2u);
    index.take(2);
    EXPECT_EQ(index.sameContent(guard, hashOf(1), "c.txt"), 0u);
    index.take(0);
    EXPECT_EQ(index.sameContent(guard, hashOf(1), "x.txt"), 3u);
    index.take(3);
    // All taken: the first, also after a file of this content added its own
    // entry and took it.
    EXPECT_EQ(index.sameContent(guard, hashOf(1), "d.txt"), 0u);
    std::unique_ptr<FileMeta> more = knownRecord("e.txt", 50, 500, 1);
    index.take(guard.add(*more));
    EXPECT_EQ(index.sameContent(guard, hashOf(1), "e.txt"), 0u);
    EXPECT_EQ(index.sameContent(guard, hashOf(5), "a.txt"), KnownFileIndex::NONE);
    index.reset();
    EXPECT_EQ(index.sameContent(guard, hashOf(1), "d.txt"), 3u);
}

// Thousands of files of one content or one name share one chain: an entry
// taken out of the middle of one (renamed, or of new content) leaves the others
// found, in order, also after the indexes grew.
TEST_F(KnownFilesTest, EntriesOfOneNameOrContentStayFoundThroughChanges) {
    for (int i = 0; i < 5; i++) known.add(*knownRecord("same.txt", 1, 1, 7));  // entries 2 to 6
    auto change = [&](KnownFiles::Id id, const std::function<void(FileMeta&)>& how) {
        KnownFiles::Guard guard(known);
        std::unique_ptr<FileMeta> record(guard.copyOf(id));
        how(*record);
        guard.replace(id, *record);
    };
    change(4, [](FileMeta& r) { r.setName("other.txt"); });
    change(3, [](FileMeta& r) { r.setFileHash(hashOf(8)); });
    for (int i = 0; i < 200; i++) known.add(*knownRecord("same.txt", 2, 2, 7));  // 7 to 206, the indexes grow
    change(4, [](FileMeta& r) { r.setName("same.txt"); });
    std::vector<KnownFiles::Id> named = byName(known, "same.txt");
    ASSERT_EQ(named.size(), 205u);
    EXPECT_EQ(named[0], 2u);
    EXPECT_EQ(named[1], 3u);
    EXPECT_EQ(named[2], 4u);
    EXPECT_EQ(named.back(), 206u);
    EXPECT_EQ(byName(known, "other.txt"), std::vector<KnownFiles::Id>{});
    std::vector<KnownFiles::Id> content = byHash(known, 7);
    ASSERT_EQ(content.size(), 204u);
    EXPECT_EQ(content[0], 2u);
    EXPECT_EQ(content[1], 4u);
    EXPECT_EQ(byHash(known, 8), std::vector<KnownFiles::Id>{3});
    EXPECT_EQ(byHash(known, 1), std::vector<KnownFiles::Id>{0});
}
