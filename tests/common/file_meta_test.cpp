// File records: the disk form with its hash sets, the older disk form, the wire
// form, hash sets from peers, and the file list's lookups.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "common/hash/FileHasher.h"
#include "common/list/LL.h"
#include "common/meta/MetaTag.h"
#include "common/records/FileList.h"
#include "common/records/FileMeta.h"
#include "tests/common/record_test_support.h"

namespace {

SpecialTagSetup g_setup;

UniqueID patternHash(int seed) {
    UniqueID hash;
    for (int i = 0; i < 16; i++) hash.data[i] = static_cast<unsigned char>(seed * 31 + i * 7 + 1);
    return hash;
}

// A record as the hashing of a local file of that size would leave it: every
// part and crumb hash, and the file hash made from them.
std::unique_ptr<FileMeta> hashedRecord(uint64_t size, int seed = 1) {
    FileHashJob job;
    job.size = size;
    int parts = partCountOf(size);
    int crumbs = crumbCountOf(size);
    if (parts >= 2)
        for (int i = 0; i < parts; i++) job.partHashes.push_back(patternHash(seed * 1000 + i));
    if (crumbs >= 2)
        for (int i = 0; i < crumbs; i++) job.crumbHashes.push_back(0x0102030405060708ull * (seed + i));
    if (parts >= 2) md4OfHashes(job.fileHash, job.partHashes.data(), parts);
    else job.fileHash = patternHash(seed);
    auto record = std::make_unique<FileMeta>("/some/dir/file.bin", job);
    record->setDate(0x11223344);
    return record;
}

// The record's tag list alone (its Meta form, without the file record's fields).
Bytes tagListBytes(FileMeta& record) {
    ByteWriter out;
    record.Meta::toNetwork(out.get());
    return out.bytes();
}

// The bytes of a hash-set block for a record.
Bytes hashBlock(FileMeta& record) {
    ByteWriter out;
    record.writeHashSets(out.get());
    return out.bytes();
}

struct SizeCase {
    uint64_t size;
    int parts;
    int crumbs;
    int blockBytes;
};

const SizeCase k_sizes[] = {
    {0, 0, 0, 0},
    {1, 1, 1, 0},
    {486400, 1, 1, 0},
    {486401, 1, 2, 1 + 16},
    {9728000, 1, 20, 1 + 160},
    {9728001, 2, 21, 1 + 32 + 1 + 168},
    {19456000, 2, 40, 1 + 32 + 1 + 320},
    {4294967295ull, 442, 8831, 1 + 442 * 16 + 1 + 8831 * 8},
};

TEST(FileMetaTest, CountsAndHashSetBlocks) {
    for (const SizeCase& c : k_sizes) {
        SCOPED_TRACE(c.size);
        auto record = hashedRecord(c.size);
        EXPECT_EQ(record->partCount(), c.parts);
        EXPECT_EQ(record->crumbCount(), c.crumbs);
        EXPECT_EQ(record->hashSetsSize(), c.blockBytes);
        EXPECT_EQ(static_cast<int>(hashBlock(*record).size()), c.blockBytes);
        EXPECT_TRUE(record->hasAllPartHashes());
        EXPECT_TRUE(record->hasAllCrumbHashes());
        EXPECT_STREQ(record->getName(), "file.bin");
        EXPECT_STREQ(record->getPath(), "/some/dir/file.bin");
    }
    auto onePart = hashedRecord(9728000);
    ASSERT_TRUE(onePart->getPartHash(0));
    EXPECT_EQ(*onePart->getPartHash(0), onePart->getFileHash());
    EXPECT_EQ(onePart->getPartHash(1), nullptr);
    EXPECT_EQ(onePart->getCrumbHash(19), 0x0102030405060708ull * 20);
    EXPECT_EQ(onePart->getCrumbHash(20), 0u);
    auto twoParts = hashedRecord(9728001);
    EXPECT_EQ(*twoParts->getPartHash(1), patternHash(1001));
    EXPECT_EQ(twoParts->getPartHash(2), nullptr);
}

TEST(FileMetaTest, DiskFormHasItsLayoutAndRoundTrips) {
    for (const SizeCase& c : k_sizes) {
        SCOPED_TRACE(c.size);
        auto record = hashedRecord(c.size);
        Bytes bytes = diskBytes(*record);
        Bytes head = {0x02, 0x44, 0x33, 0x22, 0x11};
        EXPECT_EQ(prefix(bytes, 5), head);
        EXPECT_EQ(Bytes(bytes.begin() + 5, bytes.begin() + 21),
                  Bytes(record->getFileHash().data, record->getFileHash().data + 16));
        Bytes tags = tagListBytes(*record);
        EXPECT_EQ(bytes.size(), 21 + tags.size() + static_cast<size_t>(c.blockBytes));

        FileMeta back;
        ByteReader in(bytes);
        ASSERT_TRUE(back.fromDisk(in.get()));
        EXPECT_EQ(in.position(), static_cast<int64_t>(bytes.size()));
        EXPECT_EQ(diskBytes(back), bytes);
        EXPECT_EQ(back.getDate(), 0x11223344u);
        EXPECT_TRUE(back.hasAllPartHashes());
        EXPECT_TRUE(back.hasAllCrumbHashes());
    }
}

TEST(FileMetaTest, WireFormRoundTrips) {
    auto record = hashedRecord(9728001);
    Bytes bytes = wireBytes(*record);
    EXPECT_EQ(static_cast<int>(bytes.size()), record->size());
    EXPECT_EQ(Bytes(bytes.begin() + 16, bytes.begin() + 22), Bytes(6, 0));
    // A client ID and port in a received record are skipped.
    Bytes received = bytes;
    for (int i = 16; i < 22; i++) received[static_cast<size_t>(i)] = 0xAB;
    FileMeta back;
    ByteReader in(received);
    ASSERT_TRUE(back.fromNetwork(in.get()));
    EXPECT_EQ(wireBytes(back), bytes);
    EXPECT_EQ(back.getFileHash(), record->getFileHash());
    EXPECT_EQ(back.getSize(), 9728001u);
    // The wire form carries no hashes.
    EXPECT_FALSE(back.hasAllPartHashes());
}

TEST(FileMetaTest, TruncatedRecordsFail) {
    for (const SizeCase& c : k_sizes) {
        if (c.size > 19456000) continue;
        SCOPED_TRACE(c.size);
        auto record = hashedRecord(c.size);
        Bytes disk = diskBytes(*record);
        Bytes wire = wireBytes(*record);
        CaptureUI ui;
        for (size_t length = 0; length < disk.size(); length++) {
            FileMeta back;
            ByteReader in(prefix(disk, length));
            EXPECT_FALSE(back.fromDisk(in.get())) << length;
        }
        for (size_t length = 0; length < wire.size(); length++) {
            FileMeta back;
            ByteReader in(prefix(wire, length));
            EXPECT_FALSE(back.fromNetwork(in.get())) << length;
        }
    }
}

TEST(FileMetaTest, KnownListWithOneWrongPartHashReadsBothRecords) {
    FileList list;
    list.add(hashedRecord(19456000, 1).release());
    list.add(hashedRecord(9728001, 2).release());
    Bytes bytes = diskBytes(list);
    // The first part hash of the first record: after the marker, the count, the
    // record head, its tags and the part flag.
    FileMeta* first = list.at(0);
    size_t at = 1 + 4 + 21 + static_cast<size_t>(static_cast<Meta*>(first)->Meta::size()) + 1;
    ASSERT_EQ(bytes[at], first->getPartHash(0)->data[0]);
    bytes[at] ^= 0xFF;
    list.deleteAll();

    FileList back;
    ByteReader in(bytes);
    ASSERT_TRUE(back.fromDisk(in.get()));
    ASSERT_EQ(back.count(), 2);
    EXPECT_FALSE(back.at(0)->hasAllPartHashes());
    // Crumb hashes are not trusted beside part hashes that failed.
    EXPECT_FALSE(back.at(0)->hasAllCrumbHashes());
    EXPECT_TRUE(back.at(1)->hasAllPartHashes());
    EXPECT_TRUE(back.at(1)->hasAllCrumbHashes());
    EXPECT_EQ(diskBytes(*back.at(1)), diskBytes(*hashedRecord(9728001, 2)));
    back.deleteAll();
}

// A peer's hash set: parts verified against the file hash; crumbs only beside
// verified parts and never over crumbs already known.
TEST(FileMetaTest, HashSetsFromPeers) {
    auto full = hashedRecord(19456000, 1);
    Bytes good = hashBlock(*full);

    FileMeta fresh;
    fresh.setSize(19456000);
    fresh.setFileHash(full->getFileHash());
    EXPECT_FALSE(fresh.hasAllPartHashes());
    ByteReader a(good);
    EXPECT_TRUE(fresh.readHashSets(a.get()));
    EXPECT_EQ(a.position(), static_cast<int64_t>(good.size()));
    EXPECT_EQ(hashBlock(fresh), good);

    // Different crumbs with good parts do not replace the known crumbs.
    auto other = hashedRecord(19456000, 1);
    Bytes changed = good;
    changed.back() ^= 0x55;
    ByteReader b(changed);
    EXPECT_TRUE(fresh.readHashSets(b.get()));
    EXPECT_EQ(fresh.getCrumbHash(39), full->getCrumbHash(39));

    // Parts that do not combine to the file hash: nothing is taken, but the
    // whole block is read.
    Bytes badParts = good;
    badParts[1] ^= 0x01;
    FileMeta doubtful;
    doubtful.setSize(19456000);
    doubtful.setFileHash(full->getFileHash());
    ByteReader c(badParts);
    EXPECT_FALSE(doubtful.readHashSets(c.get()));
    EXPECT_EQ(c.position(), static_cast<int64_t>(badParts.size()));
    EXPECT_FALSE(doubtful.hasAllPartHashes());
    EXPECT_FALSE(doubtful.hasAllCrumbHashes());

    // A block that says it has no parts: crumbs are not taken either.
    Bytes noParts = concat({{0x00, 0x01}, Bytes(good.end() - 320, good.end())});
    ByteReader d(noParts);
    EXPECT_FALSE(doubtful.readHashSets(d.get()));
    EXPECT_FALSE(doubtful.hasAllCrumbHashes());

    // Truncated blocks fail without taking anything.
    for (size_t length = 0; length < good.size(); length++) {
        FileMeta partial;
        partial.setSize(19456000);
        partial.setFileHash(full->getFileHash());
        ByteReader in(prefix(good, length));
        EXPECT_FALSE(partial.readHashSets(in.get()));
        EXPECT_FALSE(partial.hasAllCrumbHashes());
    }
}

TEST(FileMetaTest, PartHashesFromPeers) {
    auto full = hashedRecord(29184000, 3);   // three parts
    ASSERT_EQ(full->partCount(), 3);
    ByteWriter out;
    out->write_16(3);
    for (int i = 0; i < 3; i++) out->write(full->getPartHash(i)->data, 16);
    Bytes message = out.bytes();

    FileMeta record;
    record.setSize(29184000);
    record.setFileHash(full->getFileHash());
    ByteReader a(message);
    EXPECT_TRUE(record.readPartHashes(a.get()));
    EXPECT_TRUE(record.hasAllPartHashes());
    EXPECT_EQ(*record.getPartHash(2), *full->getPartHash(2));

    const struct {
        const char* what;
        Bytes bytes;
        int64_t consumed;
    } refused[] = {
        {"count one short", concat({{0x02, 0x00}, Bytes(message.begin() + 2, message.end())}), 2},
        {"count 0xFFFF", concat({{0xFF, 0xFF}, Bytes(message.begin() + 2, message.end())}), 2},
        {"wrong hash", concat({prefix(message, message.size() - 1), {0x00}}), 50},
        {"short", prefix(message, 20), 2},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        FileMeta other;
        other.setSize(29184000);
        other.setFileHash(full->getFileHash());
        ByteReader in(c.bytes);
        EXPECT_FALSE(other.readPartHashes(in.get()));
        EXPECT_FALSE(other.hasAllPartHashes());
        if (std::string(c.what) != "wrong hash") {
            EXPECT_EQ(in.position(), c.consumed);
        }
    }

    // From a list: taken only with exactly P values.
    LL hashes;
    UniqueID values[3] = {patternHash(7), patternHash(8), patternHash(9)};
    hashes.append(&values[0]);
    hashes.append(&values[1]);
    FileMeta listed;
    listed.setSize(29184000);
    EXPECT_FALSE(listed.setPartHashes(&hashes));
    hashes.append(&values[2]);
    EXPECT_TRUE(listed.setPartHashes(&hashes));
    EXPECT_EQ(*listed.getPartHash(1), values[1]);
}

// Older files: date, hash, u16 count and part hashes, then the tags.
TEST(FileMetaTest, OlderDiskFormIsRead) {
    auto full = hashedRecord(19456000, 4);
    Bytes tags = tagListBytes(*full);
    auto older = [&](int count, const UniqueID& fileHash) {
        ByteWriter out;
        out->write_32(0x55667788);
        out->write(fileHash.data, 16);
        out->write_16(static_cast<uint16_t>(count));
        for (int i = 0; i < count; i++) out->write(patternHash(4000 + i).data, 16);
        Bytes bytes = out.bytes();
        return concat({bytes, tags});
    };
    UniqueID threeHash;
    std::vector<UniqueID> three = {patternHash(4000), patternHash(4001), patternHash(4002)};
    md4OfHashes(threeHash, three.data(), 3);

    const struct {
        const char* what;
        Bytes bytes;
        bool parts;
    } cases[] = {
        {"right count and hash", older(2, full->getFileHash()), true},
        {"no part hashes", older(0, full->getFileHash()), false},
        {"wrong file hash", older(2, patternHash(5)), false},
        // Three hashes that do combine to the stored hash, for a file of two parts.
        {"wrong count", older(3, threeHash), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes stream = concat({c.bytes, diskBytes(*full)});
        ByteReader in(stream);
        FileMeta back, next;
        ASSERT_TRUE(back.fromDisk(in.get()));
        EXPECT_EQ(back.getDate(), 0x55667788u);
        EXPECT_EQ(back.getSize(), 19456000u);
        EXPECT_EQ(back.hasAllPartHashes(), c.parts);
        EXPECT_FALSE(back.hasAllCrumbHashes());
        // The next record starts at the right byte.
        ASSERT_TRUE(next.fromDisk(in.get()));
        EXPECT_EQ(diskBytes(next), diskBytes(*full));
    }
    // A count of part hashes that the bytes cannot hold.
    Bytes huge = older(0, full->getFileHash());
    huge[20] = 0xFF;
    huge[21] = 0xFF;
    FileMeta back;
    ByteReader in(huge);
    EXPECT_FALSE(back.fromDisk(in.get()));
}

TEST(FileMetaTest, CopyCarriesEverything) {
    auto full = hashedRecord(19456000, 6);
    FileMeta copy(*full);
    EXPECT_EQ(diskBytes(copy), diskBytes(*full));
    EXPECT_STREQ(copy.getPath(), full->getPath());
    FileMeta assigned;
    assigned.setName("old");
    assigned.copyFrom(full.get());
    EXPECT_EQ(diskBytes(assigned), diskBytes(*full));
    assigned.copyFrom(&assigned);
    assigned.copyFrom(nullptr);
    EXPECT_EQ(diskBytes(assigned), diskBytes(*full));
    // A plain record gives its tags only.
    Meta plain;
    plain.setSize(19456000);
    assigned.copyFrom(&plain);
    EXPECT_FALSE(assigned.hasAllPartHashes());
}

TEST(FileMetaTest, LocalTagsAndMatching) {
    auto record = hashedRecord(1000);
    uint32_t priority = 2;
    record->setSpecialTag(ST_PRIORITY, &priority);
    record->setTag("# Sent", &priority, MetaTag::TYPE_INT);
    record->setTag("Last Seen Complete", "Mon", MetaTag::TYPE_STRING);
    record->setSpecialTag(ST_DOWNLOAD_PRIORITY, &priority);
    record->stripLocalTags();
    EXPECT_EQ(record->findTag(g_specialTags[ST_PRIORITY].name), nullptr);
    EXPECT_EQ(record->findTag("# Sent"), nullptr);
    EXPECT_EQ(record->findTag("Last Seen Complete"), nullptr);
    EXPECT_NE(record->findTag(g_specialTags[ST_DOWNLOAD_PRIORITY].name), nullptr);

    EXPECT_TRUE(record->matchesSizeDateName(1000, 0x11223344, "file.bin"));
    EXPECT_FALSE(record->matchesSizeDateName(1001, 0x11223344, "file.bin"));
    EXPECT_FALSE(record->matchesSizeDateName(1000, 0, "file.bin"));
    EXPECT_FALSE(record->matchesSizeDateName(1000, 0x11223344, "File.bin"));
    EXPECT_FALSE(record->matchesSizeDateName(1000, 0x11223344, nullptr));

    // A name longer than the Name tag keeps is compared the way it was stored.
    std::string longName(200, 'x');
    record->setName(longName.c_str());
    EXPECT_EQ(strlen(record->getName()), 128u);
    EXPECT_TRUE(record->matchesSizeDateName(1000, 0x11223344, longName.c_str()));
    EXPECT_TRUE(record->matchesSizeDateName(1000, 0x11223344, (longName + "y").c_str()));
    EXPECT_FALSE(record->matchesSizeDateName(1000, 0x11223344, longName.substr(0, 127).c_str()));
    EXPECT_FALSE(record->matchesSizeDateName(1000, 0x11223344, (longName.substr(0, 127) + "z" + longName).c_str()));

    // A long name keeps its extension; a record stored with the first bytes of
    // the name (by an earlier version) still matches the file.
    std::string withExtension = std::string(200, 'L') + ".bin";
    record->setName(withExtension.c_str());
    EXPECT_EQ(std::string(record->getName()), std::string(124, 'L') + ".bin");
    EXPECT_TRUE(record->matchesSizeDateName(1000, 0x11223344, withExtension.c_str()));
    EXPECT_FALSE(record->matchesSizeDateName(1000, 0x11223344, (std::string(200, 'L') + ".avi").c_str()));
    record->Meta::setName(withExtension.c_str());
    EXPECT_EQ(std::string(record->getName()), std::string(128, 'L'));
    EXPECT_TRUE(record->matchesSizeDateName(1000, 0x11223344, withExtension.c_str()));
}

TEST(FileMetaTest, DumpListsHashes) {
    auto record = hashedRecord(486401);
    CaptureUI ui;
    record->dump(true);
    std::string hex = record->getFileHash().toHex().c_str();
    EXPECT_EQ(ui.lines, "Path: /some/dir/file.bin\nHash: " + hex + "\nPartHash: 0) " + hex +
                            "\nCrumb: 0) 0807060504030201\nCrumb: 1) 100e0c0a08060402\n");
}

// Records made by hashing real files: a size that is an exact multiple of the
// part size has exactly that many part hashes, the record's hash sets survive
// the disk form (their MD4 is checked on reading), and the whole-file check of a
// finished download agrees with the record.
TEST(FileMetaTest, HashedFilesOfExactPartMultiples) {
    char pattern[] = "/tmp/filemetaXXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    std::string dir = pattern;
    const struct {
        uint32_t size;
        int parts;
        int crumbs;
    } cases[] = {{9728000, 1, 20}, {19456000, 2, 40}, {486401, 1, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::string path = dir + "/data" + std::to_string(c.size) + ".bin";
        {
            std::string data(c.size, 0);
            uint32_t x = c.size;
            for (char& byte : data) {
                x = x * 1103515245u + 12345u;
                byte = static_cast<char>(x >> 16);
            }
            std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
        }
        FileHashJob job;
        ASSERT_TRUE(job.open(path.c_str()));
        int result;
        while ((result = job.step()) == 1) {
        }
        ASSERT_EQ(result, 0);
        FileMeta record(path.c_str(), job);
        EXPECT_EQ(record.getSize(), c.size);
        EXPECT_EQ(record.partCount(), c.parts);
        EXPECT_EQ(record.crumbCount(), c.crumbs);
        EXPECT_TRUE(record.hasAllPartHashes());
        EXPECT_TRUE(record.hasAllCrumbHashes());

        Bytes disk = diskBytes(record);
        FileMeta back;
        ByteReader in(disk);
        ASSERT_TRUE(back.fromDisk(in.get()));
        EXPECT_TRUE(back.hasAllPartHashes());
        EXPECT_TRUE(back.hasAllCrumbHashes());
        EXPECT_EQ(diskBytes(back), disk);

        UniqueID whole;
        LL parts;
        ASSERT_TRUE(hashFile(whole, path.c_str(), PART_SIZE_UNITS, &parts));
        EXPECT_EQ(whole, record.getFileHash());
        int index = 0;
        LLNode* cursor = nullptr;
        while (void* element = LL::nextElement(&parts, cursor)) {
            UniqueID* hash = static_cast<UniqueID*>(element);
            ASSERT_TRUE(record.getPartHash(index));
            EXPECT_EQ(*hash, *record.getPartHash(index));
            index++;
            delete hash;
        }
        parts.clear();
        if (c.parts >= 2) {
            EXPECT_EQ(index, c.parts);
        }
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

// A job over a file too large for a u32 size gives no Size and no hashes.
TEST(FileMetaTest, FilesOf4GBOrMoreGetNoSize) {
    FileHashJob job;
    job.size = 0x100000000ull;
    job.fileHash = patternHash(3);
    FileMeta record("/big/file", job);
    EXPECT_STREQ(record.getName(), "file");
    EXPECT_EQ(record.findTag(g_specialTags[ST_SIZE].name), nullptr);
    EXPECT_TRUE(record.getFileHash().isZero());
}

// Hash arrays count only while they fit the Size tag: a changed size makes
// them unknown, and the written block stays consistent with its length.
TEST(FileMetaTest, HashArraysFollowTheSize) {
    auto record = hashedRecord(19456000);
    record->setSize(29184000);
    EXPECT_FALSE(record->hasAllPartHashes());
    EXPECT_FALSE(record->hasAllCrumbHashes());
    EXPECT_EQ(record->getPartHash(0), nullptr);
    EXPECT_EQ(record->getCrumbHash(0), 0u);
    EXPECT_EQ(record->hashSetsSize(), 2);
    EXPECT_EQ(hashBlock(*record), (Bytes{0x00, 0x00}));
    record->setSize(19456000);
    EXPECT_TRUE(record->hasAllPartHashes());
    EXPECT_EQ(static_cast<int>(hashBlock(*record).size()), record->hashSetsSize());
}

class FileListTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 20; i++) {
            auto record = hashedRecord(static_cast<uint64_t>(i) + 1, i);
            record->setDate(static_cast<uint32_t>(i));
            list.add(record.release());
        }
    }
    void TearDown() override { list.deleteAll(); }
    FileList list;
};

TEST_F(FileListTest, Lookups) {
    FileMeta* seventh = list.at(7);
    EXPECT_EQ(list.findByHash(seventh->getFileHash()), seventh);
    EXPECT_EQ(list.findByHash(patternHash(999)), nullptr);
    EXPECT_EQ(list.findByNameSizeDate(8, 7, "file.bin"), seventh);
    EXPECT_EQ(list.findByNameSizeDate(8, 6, "file.bin"), nullptr);
    EXPECT_EQ(list.at(20), nullptr);
    EXPECT_EQ(list.at(-1), nullptr);

    MetaList same;
    list.add(new FileMeta(*seventh));
    list.collectByHash(seventh->getFileHash(), &same);
    EXPECT_EQ(same.count(), 2);
}

// A hash of its own for every n.
UniqueID countedHash(uint32_t n) {
    UniqueID hash;
    memset(hash.data, 0xA5, sizeof hash.data);
    memcpy(hash.data, &n, sizeof n);
    return hash;
}

// The index by hash sees every change of the list, whichever path made it.
TEST_F(FileListTest, HashIndexFindsReplacesAndRemovesRecords) {
    FileMeta* fifth = list.at(5);
    ASSERT_EQ(list.findByHash(fifth->getFileHash()), fifth);

    // Found once appended, by the list's own add or straight through the node list.
    FileMeta* added = hashedRecord(3000, 41).release();
    added->setFileHash(countedHash(1));
    list.add(added);
    EXPECT_EQ(list.findByHash(added->getFileHash()), added);
    FileMeta* appended = hashedRecord(3001, 42).release();
    appended->setFileHash(countedHash(2));
    {
        LLsafe::Guard guard(list.getList());
        guard.add(static_cast<Meta*>(appended));
    }
    EXPECT_EQ(list.findByHash(appended->getFileHash()), appended);
    FileMeta* prepended = hashedRecord(3002, 43).release();
    prepended->setFileHash(countedHash(3));
    list.getList()->prepend(static_cast<Meta*>(prepended));
    EXPECT_EQ(list.findByHash(prepended->getFileHash()), prepended);

    // Replaced in place by a changed copy: the copy is found, under its own hash.
    FileMeta* copy = new FileMeta(*fifth);
    copy->setFileHash(countedHash(555));
    {
        LLsafe::Guard guard(list.getList());
        list.getList()->LL::setAt(6, static_cast<Meta*>(copy));  // the prepended record moved fifth to 6
    }
    EXPECT_EQ(list.findByHash(copy->getFileHash()), copy);
    EXPECT_EQ(list.findByHash(fifth->getFileHash()), nullptr);
    delete fifth;

    // Removed: no longer found; the others still are.
    FileMeta* ninth = list.at(10);
    list.getList()->remove(static_cast<Meta*>(ninth));
    EXPECT_EQ(list.findByHash(ninth->getFileHash()), nullptr);
    EXPECT_EQ(list.findByHash(added->getFileHash()), added);
    delete ninth;

    // Same hash twice: both, in list order.
    FileMeta* twin = new FileMeta(*added);
    list.add(twin);
    {
        LLsafe::Guard guard(list.getList());
        std::vector<FileMeta*> both;
        list.collectByHashLocked(added->getFileHash(), both);
        EXPECT_EQ(both, (std::vector<FileMeta*>{added, twin}));
        EXPECT_EQ(list.findByHashLocked(added->getFileHash()), added);
    }

    // Thousands of records added between lookups, as a big library is shared.
    std::vector<FileMeta*> many;
    for (int i = 0; i < 3000; i++) {
        many.push_back(hashedRecord(100, 10000 + i).release());
        many.back()->setFileHash(countedHash(uint32_t(10000 + i)));
        list.add(many.back());
        if (i % 97 == 0) {
            EXPECT_EQ(list.findByHash(many.back()->getFileHash()), many.back());
        }
    }
    for (FileMeta* record : many) ASSERT_EQ(list.findByHash(record->getFileHash()), record);

    UniqueID gone = added->getFileHash();
    list.deleteAll();
    EXPECT_EQ(list.findByHash(gone), nullptr);
}

TEST_F(FileListTest, CollectMatchingStopsAtTheLimit) {
    // A condition that holds for records of even size.
    auto evenSize = [](FileMeta* record) { return record->getSize() % 2 == 0; };
    const struct {
        int limit;
        int expected;
    } cases[] = {{5, 5}, {0, 10}, {10, 10}, {50, 10}};
    for (const auto& c : cases) {
        MetaList out;
        list.collectMatching(evenSize, &out, c.limit);
        ASSERT_EQ(out.count(), c.expected);
        // In list order: sizes 2, 4, 6, ...
        for (int i = 0; i < c.expected; i++)
            EXPECT_EQ(static_cast<FileMeta*>(static_cast<Meta*>(out.getList()->get(i)))->getSize(),
                      static_cast<uint32_t>(2 * i + 2));
    }
}

TEST_F(FileListTest, AddUniqueChecksAndAddsInOneStep) {
    auto duplicate = std::make_unique<FileMeta>(*list.at(3));
    EXPECT_TRUE(list.addUnique(duplicate.get()));
    EXPECT_EQ(list.count(), 20);

    // Many threads offering records with the same new hash: exactly one is added.
    std::vector<std::unique_ptr<FileMeta>> offers;
    for (int i = 0; i < 8; i++) offers.push_back(hashedRecord(5000, 77));
    std::vector<std::thread> threads;
    std::vector<int> refused(8, 0);
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&, i] { refused[static_cast<size_t>(i)] = list.addUnique(offers[static_cast<size_t>(i)].get()); });
    for (std::thread& thread : threads) thread.join();
    int added = 0;
    for (int i = 0; i < 8; i++)
        if (!refused[static_cast<size_t>(i)]) {
            added++;
            offers[static_cast<size_t>(i)].release();
        }
    EXPECT_EQ(added, 1);
    EXPECT_EQ(list.count(), 21);
}

TEST_F(FileListTest, ListRoundTripsInBothForms) {
    Bytes disk = diskBytes(list);
    Bytes wire = wireBytes(list);
    FileList fromDisk, fromWire;
    ByteReader a(disk), b(wire);
    ASSERT_TRUE(fromDisk.fromDisk(a.get()));
    ASSERT_TRUE(fromWire.fromNetwork(b.get()));
    EXPECT_EQ(diskBytes(fromDisk), disk);
    EXPECT_EQ(wireBytes(fromWire), wire);
    fromDisk.deleteAll();
    fromWire.deleteAll();
}

}  // namespace
