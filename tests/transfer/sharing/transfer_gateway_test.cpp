// The transfer gateway's own lists and the transfer options: "known.met" kept
// or dropped as old, a damaged record in it dropped alone, shared records added, replaced, counted and removed, and
// the option keys with their defaults in the options record.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <memory>
#include <string>

#include "common/hash/FileHasher.h"
#include "common/meta/MetaTag.h"
#include "common/meta/OneByteTags.h"
#include "common/records/FileList.h"
#include "common/records/FileMeta.h"
#include "core/CoreOptions.h"
#include "tests/common/record_test_support.h"
#include "tests/core/capture_ui.h"
#include "tests/zqmin/file_test_support.h"
#include "transfer/TransferGateway.h"
#include "transfer/TransferOptions.h"
#include "zqmin/fs/zq_fs.h"

using namespace zqtest;

namespace {

// A record hashed from a real file of that size, so it has every crumb hash.
FileMeta* hashedRecord(scratch_dir& dir, const std::string& name, size_t size) {
    std::string content(size, '\0');
    // The pattern depends on the length of the name, so "good" starts with the bytes 4, 11, 18.
    // Two records of one size get different hashes only if their names differ in length.
    for (size_t i = 0; i < size; i++) content[i] = static_cast<char>((i * 7 + name.size()) & 0xFF);
    write_file(dir.path(name), content);
    FileHashJob job;
    EXPECT_TRUE(job.open(dir.path(name).c_str()));
    // Each step hashes a piece and returns a positive value while there is more to do; the record
    // must be built from the finished job.
    while (job.step() > 0) {
    }
    return new FileMeta(dir.path(name).c_str(), job);
}

// A record of that size without any hashes, as an older client wrote them.
FileMeta* bareRecord(const char* name, uint32_t size, unsigned char first) {
    FileMeta* record = new FileMeta();
    record->setName(name);
    record->setSize(size);
    UniqueID hash;
    // Just the first byte is set, so records that must count as different files need different
    // values here.
    hash.data[0] = first;
    record->setFileHash(hash);
    return record;
}

// Takes over the records: they are deleted once the list is saved, so a caller must not touch its
// pointers afterwards.
void writeKnown(const std::string& path, std::initializer_list<FileMeta*> records) {
    FileList list;
    for (FileMeta* r : records) list.add(r);
    ASSERT_TRUE(list.save(path.c_str(), false));
    list.deleteAll();
}

}  // namespace

// The first record larger than CRUMB_SIZE speaks for the whole list. If it has its crumb hashes,
// all 3 records stay, even the old one behind it; if it has none, all are dropped, even the good
// one.
TEST(KnownMet, FirstLargeRecordDecidesWhetherTheListIsOld) {
    scratch_dir dir;
    CaptureUI ui;
    std::string path = dir.path("known.met");
    struct Case {
        const char* what;
        bool firstLargeIsOld;
        int expected;
    } cases[] = {{"good first", false, 3}, {"old first", true, 0}};
    for (const Case& c : cases) {
        ui.clear();
        FileMeta* small = bareRecord("small", CRUMB_SIZE, 1);  // at the limit: plays no part
        FileMeta* good = hashedRecord(dir, "good", CRUMB_SIZE + 1);
        FileMeta* old = bareRecord("old", CRUMB_SIZE + 100, 3);
        if (c.firstLargeIsOld) writeKnown(path, {small, old, good});
        else writeKnown(path, {small, good, old});
        KnownFiles known;
        TransferGateway::loadKnownFiles(&known, path.c_str());
        EXPECT_EQ(known.count(), c.expected) << c.what;
        EXPECT_EQ(ui.lines, c.firstLargeIsOld ? "Old known.met\n" : "") << c.what;
    }
}

TEST(KnownMet, MissingFileIsSilentAndDamagedFileIsReported) {
    scratch_dir dir;
    CaptureUI ui;
    KnownFiles known;
    TransferGateway::loadKnownFiles(&known, dir.path("known.met").c_str());
    EXPECT_EQ(known.count(), 0);
    EXPECT_EQ(ui.shown(), "");

    // Two records announced, one and a half present.
    writeKnown(dir.path("known.met"), {bareRecord("one", 10, 1), bareRecord("two", 20, 2)});
    std::string bytes = read_file(dir.path("known.met"));
    // Cutting five bytes off the end leaves the count at two but the second record incomplete.
    write_file(dir.path("known.met"), bytes.substr(0, bytes.size() - 5));
    TransferGateway::loadKnownFiles(&known, dir.path("known.met").c_str());
    // The record read whole is used; the damaged file is kept aside, in one line.
    ASSERT_EQ(known.count(), 1);
    // copyAt hands out a copy that belongs to the caller, hence the unique_ptr.
    EXPECT_STREQ(std::unique_ptr<FileMeta>(known.copyAt(0))->getName(), "one");
    EXPECT_EQ(ui.shown(), "ERROR: " + dir.path("known.met") + " can't be read whole; kept aside as " +
                              dir.path("known.met") + ".damaged\n");
    // The file is moved aside with its bytes unchanged, so nothing remains under the old name for
    // the next load to trip over.
    EXPECT_EQ(read_file(dir.path("known.met.damaged")), bytes.substr(0, bytes.size() - 5));
    EXPECT_FALSE(exists(dir.path("known.met")));
}

TEST(SharedFiles, SameHashReplacesTheContentsOfTheListedRecord) {
    scratch_dir dir;
    CaptureUI ui;
    TransferGateway gateway;
    // Shared beforehand so that addShared finds the directory of the record's path and files it
    // there without a line about adding one.
    gateway.getShareList()->addDirectory(dir.dir.c_str(), false);
    FileMeta* first = hashedRecord(dir, "song", 1000);
    FileMeta* again = new FileMeta(*first);
    again->setName("renamed");
    gateway.addShared(first);
    FileList* shared = gateway.getSharedFiles();
    // A new shared record gets the local tags with their zero values.
    ASSERT_NE(first->findTag("# Sent"), nullptr);
    EXPECT_EQ(first->getFloat("# Sent"), 0.0f);
    EXPECT_NE(first->getSpecialTagValue(ST_PRIORITY), nullptr);
    gateway.addShared(again);
    ASSERT_EQ(shared->count(), 1);
    // The listed object stays the same and takes over the new contents, so pointers to it held
    // elsewhere, such as in the directory's list, remain good. That is also why the directory
    // still counts one file.
    EXPECT_EQ(shared->at(0), first);
    EXPECT_STREQ(shared->at(0)->getName(), "renamed");
    EXPECT_EQ(gateway.getDirFiles(dir.dir.c_str())->count(), 1);
}

TEST(SharedFiles, RecordsWithoutPathAreIncompleteAndRemovalUnfilesThem) {
    CaptureUI ui;
    TransferGateway gateway;
    FileMeta* partial = bareRecord("partial", 5000, 9);
    gateway.addShared(partial);
    EXPECT_EQ(gateway.getDirFiles(ShareList::INCOMPLETE)->count(), 1);
    // A separate record that carries nothing but the hash: removal finds the listed record by
    // hash, not by address, and takes it out of the shared list and the directory list together.
    FileMeta probe;
    probe.setFileHash(partial->getFileHash());
    gateway.removeShared(&probe);
    EXPECT_EQ(gateway.getSharedFiles()->count(), 0);
    EXPECT_EQ(gateway.getDirFiles(ShareList::INCOMPLETE)->count(), 0);
    gateway.removeShared(&probe);  // no longer listed: nothing happens
    gateway.removeShared(nullptr);
}

TEST(SharedFiles, SentCountsWholeCopiesAndPriorityReachesBothLists) {
    CaptureUI ui;
    TransferGateway gateway;
    FileMeta* record = bareRecord("movie", 1000, 5);
    // The file is put in both lists, because addSent and setPriority have to reach the known
    // record as well as the shared one.
    gateway.getKnownFiles()->add(*record);
    gateway.addShared(record);
    gateway.addSent(record->getFileHash(), 750);
    gateway.addSent(record->getFileHash(), 750);
    // Two lots of 750 bytes of a 1000 byte file make 1500 / 1000 = 1.5 copies.
    EXPECT_FLOAT_EQ(gateway.getSharedFiles()->at(0)->getFloat("# Sent"), 1.5f);
    EXPECT_FLOAT_EQ(std::unique_ptr<FileMeta>(gateway.getKnownFiles()->copyAt(0))->getFloat("# Sent"), 1.5f);

    gateway.setPriority(record->getFileHash(), 2);
    EXPECT_EQ(gateway.getSharedFiles()->at(0)->getSpecialInt(ST_PRIORITY), 2u);
    EXPECT_EQ(std::unique_ptr<FileMeta>(gateway.getKnownFiles()->copyAt(0))->getSpecialInt(ST_PRIORITY), 2u);

    // A file of no bytes has no copies to count.
    FileMeta* empty = bareRecord("empty", 0, 6);
    gateway.addShared(empty);
    // Dividing 100 by a size of 0 would give infinity, which would stay in the tag; the count must
    // remain at zero.
    gateway.addSent(empty->getFileHash(), 100);
    EXPECT_EQ(empty->getFloat("# Sent"), 0.0f);
    EXPECT_TRUE(std::isfinite(empty->getFloat("# Sent")));
}

TEST(TransferOptionsKeys, ReserveIsStoredInKiBWithoutWrapping) {
    EXPECT_EQ(TransferOptions::reserveFromKiB(1), 1024u);
    // Whole KiB only, rounded down: 1500 / 1024 gives 1.
    EXPECT_EQ(TransferOptions::reserveToKiB(1500), 1);
    // 3,000,000 KiB is past 2^31 bytes: no wrap into a huge or negative reserve.
    EXPECT_EQ(TransferOptions::reserveFromKiB(3000000), 3072000000ull);
    // A negative value counts as no reserve. In the other direction 2^50 bytes are 2^40 KiB, more
    // than an int holds, so the result stops at 2147483647.
    EXPECT_EQ(TransferOptions::reserveFromKiB(-5), 0u);
    EXPECT_EQ(TransferOptions::reserveToKiB(1ull << 50), 2147483647);
}

TEST(TransferOptionsKeys, DefaultsMakeBothDirectoriesAndKeysRoundTrip) {
    scratch_dir dir;
    CaptureUI ui;
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    // The default paths start from the working directory, so the test moves into the scratch
    // directory before loading any options. The checks from here on are EXPECT, not ASSERT, so
    // that a failure still reaches the chdir back at the end.
    ASSERT_EQ(chdir(dir.dir.c_str()), 0);
    g_coreOptions.load();
    TransferOptions options;
    options.load();
    EXPECT_EQ(std::string(options.getIncomingDir().c_str()), dir.dir + "/incoming");
    EXPECT_EQ(std::string(options.getTempDir().c_str()), dir.dir + "/temp");
    zq_file_status status;
    EXPECT_TRUE(zq_get_file_status((dir.dir + "/incoming").c_str(), status) && status.is_directory);
    EXPECT_TRUE(zq_get_file_status((dir.dir + "/temp").c_str(), status) && status.is_directory);
    EXPECT_EQ(options.getPort(), 4662);
    // The default is 100 MiB, kept in bytes in memory.
    EXPECT_EQ(options.getReserve(), 104857600u);
    EXPECT_EQ(std::string(options.getKnownPath()), dir.dir + "/known.met");
    EXPECT_EQ(std::string(options.getQueuePath()), dir.dir + "/uploadq.dat");

    // 1500 bytes are stored as 1 KiB, so the 476 bytes over are lost and a later load gives 1024.
    options.setReserve(1500);
    options.setSaveCor(0);
    options.save();
    int value = -1;
    EXPECT_TRUE(g_coreOptions.getIntOption("resHD", value));
    EXPECT_EQ(value, 1);
    EXPECT_TRUE(g_coreOptions.getIntOption("saveCor", value));
    EXPECT_EQ(value, 0);
    EXPECT_TRUE(g_coreOptions.getIntOption("doorPort", value));
    EXPECT_EQ(value, 4662);
    EXPECT_STREQ(g_coreOptions.getStringOption("temp"), (dir.dir + "/temp").c_str());

    g_coreOptions.setIntOption("resHD", 1);
    TransferOptions reread;
    reread.load();
    EXPECT_EQ(reread.getReserve(), 1024u);
    EXPECT_EQ(reread.getSaveCor(), 0);
    // The same temp directory again changes nothing.
    EXPECT_FALSE(reread.setTempDir(reread.getTempDir().c_str()));
    EXPECT_EQ(ui.shown(), "");
    ASSERT_EQ(chdir(previous), 0);
}

TEST(KnownMet, RecordWithMissingOrWrongPartHashesIsDroppedAlone) {
    scratch_dir dir;
    CaptureUI ui;
    std::string path = dir.path("known.met");
    // Larger than one part, so the record has two parts and carries part hashes that can be
    // missing or wrong.
    FileMeta* model = hashedRecord(dir, "parts", PART_SIZE + 2 * CRUMB_SIZE);
    ASSERT_EQ(model->partCount(), 2);
    struct Case {
        const char* what;
        bool missing;  // else one part hash is wrong
    } cases[] = {{"part block missing", true}, {"part hash wrong", false}};
    for (const Case& c : cases) {
        ui.clear();
        // The damaged record comes first, where it would decide that the list is old.
        FileMeta damaged(*model);
        damaged.setName("damaged");
        if (c.missing) {
            FileMeta bare;
            bare.setName("damaged");
            bare.setSize(model->getSize());
            bare.setFileHash(model->getFileHash());
            // Replaces the full contents with a record of the same name, size and file hash but
            // without part or crumb hashes.
            damaged.copyFrom(&bare);
        }
        Bytes bytes = diskBytes(damaged);
        if (!c.missing) {
            // The first part hash follows the part flag, after the tags.
            size_t block = 1 + 16 * 2 + 1 + 8 * static_cast<size_t>(model->crumbCount());
            // The + 1 steps over the flag to the first byte of the hash. XOR with a value other
            // than zero changes that byte whatever it was.
            bytes[bytes.size() - block + 1] ^= 0x5A;
        }
        FileMeta* good = new FileMeta(*model);
        FileMeta* small = bareRecord("small", 1000, 7);
        std::string rest;
        {
            FileList list;
            list.add(good);
            list.add(small);
            ASSERT_TRUE(list.save(path.c_str(), false));
            list.deleteAll();
            rest = read_file(path).substr(5);  // the two records after the marker and count
        }
        // The length is given because the header contains zero bytes, which would otherwise end
        // the string early. The count says 3: the damaged record, then the two in rest.
        std::string file("\x0e\x03\x00\x00\x00", 5);
        file.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        write_file(path, file + rest);

        KnownFiles known;
        TransferGateway::loadKnownFiles(&known, path.c_str());
        // The loader must find the start of the next record after dropping the damaged one, or
        // "parts" and "small" would be lost too.
        ASSERT_EQ(known.count(), 2) << c.what;
        std::unique_ptr<FileMeta> first(known.copyAt(0));
        EXPECT_STREQ(first->getName(), "parts") << c.what;
        EXPECT_TRUE(first->hasAllPartHashes() && first->hasAllCrumbHashes()) << c.what;
        EXPECT_STREQ(std::unique_ptr<FileMeta>(known.copyAt(1))->getName(), "small") << c.what;
        EXPECT_EQ(ui.lines, "") << c.what;
    }
    // The model was only copied from and never put in a list, so it is freed here.
    delete model;
}
