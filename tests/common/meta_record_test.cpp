// Records and lists of records: lookups, typed getters, byte forms, damaged
// input, and saving through the crash-safe file.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include "common/meta/Meta.h"
#include "common/meta/MetaList.h"
#include "common/meta/MetaTag.h"
#include "common/meta/MetaTagKinds.h"
#include "common/meta/OneByteTags.h"
#include "tests/common/record_test_support.h"
#include "zqmin/error/zq_error.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/fs/zq_fs.h"

namespace {

// Checks the tag record Meta and the record list MetaList by comparing exact bytes, counts and
// captured messages. Records built by fill() are written with diskBytes() or wireBytes(), read
// back through a ByteReader and written again, so a round trip is judged on its bytes. The same
// byte strings, cut short or with one byte changed, drive the failure tests, where CaptureUI
// collects the messages. A MetaList does not free its records when it goes away, so the tests call
// deleteAll() on lists that own them and leave sharing lists alone.
SpecialTagSetup g_setup;

// A record with a Name, a Size and one ordinary tag of each of two kinds.
void fill(Meta& record, const char* name, uint32_t size) {
    // The order matters to the damage tests, which compute byte offsets from it: the name is the
    // first tag and the size the second.
    record.setName(name);
    record.setSize(size);
    uint32_t port = 4662;
    record.setTag("port", &port, MetaTag::TYPE_INT);
    float rating = 2.5f;
    record.setTag("rating", &rating, MetaTag::TYPE_FLOAT);
}

TEST(MetaTest, SizeTagOfThousandHasItsExactBytes) {
    Meta record;
    uint32_t size = 1000;
    record.setSpecialTag(ST_SIZE, &size);
    ASSERT_EQ(record.tagCount(), 1);
    MetaTag* tag = record.findTag(g_specialTags[ST_SIZE].name);
    ASSERT_TRUE(tag);
    EXPECT_EQ(tag->getType(), MetaTag::TYPE_INT);
    // The tag count 1 takes four bytes, low byte first. Then come type 3, name length 1 in two
    // bytes, the one-byte name 0x02, and 1000 = 0x3E8 as E8 03 00 00: 4 + 1 + 2 + 1 + 4 = 12
    // bytes.
    Bytes expected = {0x01, 0x00, 0x00, 0x00, 0x03, 0x01, 0x00, 0x02, 0xE8, 0x03, 0x00, 0x00};
    EXPECT_EQ(diskBytes(record), expected);
    EXPECT_EQ(wireBytes(record), expected);
    EXPECT_EQ(record.size(), 12);
    EXPECT_EQ(record.getSize(), 1000u);
}

TEST(MetaTest, EmptyRecordIsFourZeroBytes) {
    Meta record;
    EXPECT_EQ(diskBytes(record), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(wireBytes(record), (Bytes{0, 0, 0, 0}));
    // The four bytes are the tag count, which is written even when it is zero.
    EXPECT_EQ(record.size(), 4);
}

TEST(MetaTest, RecordsRoundTripInBothForms) {
    Meta record;
    fill(record, "song.mp3", 123456);
    record.addTag(MetaTag::makeTag(MetaTag::TYPE_64, nullptr, nullptr));
    for (bool disk : {true, false}) {
        SCOPED_TRACE(disk);
        Bytes bytes = disk ? diskBytes(record) : wireBytes(record);
        // One size() serves both forms, so the two must have the same length.
        EXPECT_EQ(static_cast<int>(bytes.size()), record.size());
        Meta back;
        ByteReader in(bytes);
        ASSERT_TRUE(disk ? back.fromDisk(in.get()) : back.fromNetwork(in.get()));
        // Writing the read record again compares every tag at once, including those the getters
        // below do not ask for.
        EXPECT_EQ(disk ? diskBytes(back) : wireBytes(back), bytes);
        EXPECT_STREQ(back.getName(), "song.mp3");
        EXPECT_EQ(back.getInt("port"), 4662u);
        EXPECT_FLOAT_EQ(back.getFloat("rating"), 2.5f);
    }
}

TEST(MetaTest, LookupsTakeTheFirstExactMatch) {
    Meta record;
    uint32_t one = 1, two = 2;
    // addTag() does not look for an existing name, so the record now holds two tags called "a",
    // and their order decides which one a lookup finds.
    record.addTag(MetaTag::makeTag(MetaTag::TYPE_INT, "a", &one));
    record.addTag(MetaTag::makeTag(MetaTag::TYPE_INT, "a", &two));
    record.addTag(MetaTag::makeTag(MetaTag::TYPE_INT, nullptr, &two));
    EXPECT_EQ(record.getInt("a"), 1u);
    EXPECT_EQ(record.findTag("A"), nullptr);
    EXPECT_EQ(record.findTag("ab"), nullptr);
    EXPECT_EQ(record.findTag(nullptr), nullptr);
    // The unnamed tag is written to bytes as "n", but in memory that name must not find it, nor
    // may a null name.
    EXPECT_EQ(record.findTag("n"), nullptr);
    record.removeTag("a");
    // Only the first "a" was removed, so the second, with value 2, comes into view.
    EXPECT_EQ(record.getInt("a"), 2u);
    // addEmptyTag() refuses a name that is already there, while setTagValue() refuses one that is
    // not. Neither falls back to the other's work.
    EXPECT_FALSE(record.addEmptyTag("a", MetaTag::TYPE_STRING));
    EXPECT_TRUE(record.addEmptyTag("b", MetaTag::TYPE_STRING));
    EXPECT_FALSE(record.setTagValue("zz", &one));
    EXPECT_TRUE(record.setTagValue("a", &one));
    EXPECT_EQ(record.getInt("a"), 1u);
    uint32_t found = 0;
    EXPECT_TRUE(record.lookupInt("a", &found));
    EXPECT_EQ(found, 1u);
    record.clear();
    EXPECT_EQ(record.tagCount(), 0);
}

// A tag of the right name but another kind counts as absent for a typed getter.
TEST(MetaTest, TypedGettersCheckTheKind) {
    Meta record;
    // Each tag here has a name that a getter will ask for and a kind that it does not expect: text
    // for the size, an integer for the name, text for a float and a flag for an integer.
    record.addTag(MetaTag::makeTag(MetaTag::TYPE_STRING, g_specialTags[ST_SIZE].name, "1000"));
    record.addTag(MetaTag::makeTag(MetaTag::TYPE_INT, g_specialTags[ST_NAME].name, nullptr));
    record.addTag(MetaTag::makeTag(MetaTag::TYPE_STRING, "f", "x"));
    record.addTag(MetaTag::makeTag(MetaTag::TYPE_BOOL, "i", nullptr));
    EXPECT_EQ(record.getSize(), 0u);
    EXPECT_EQ(record.getSpecialInt(ST_SIZE), 0u);
    EXPECT_STREQ(record.getName(), "????");
    EXPECT_EQ(record.getFloat("f"), 0.0f);
    uint32_t out = 77;
    EXPECT_FALSE(record.lookupInt("i", &out));
    // A failed lookup leaves the caller's variable alone, so a default put there beforehand
    // survives.
    EXPECT_EQ(out, 77u);
    // Setting replaces the foreign tag with one of the right kind, in place.
    record.setSize(5);
    record.setName("good");
    EXPECT_EQ(record.getSize(), 5u);
    EXPECT_STREQ(record.getName(), "good");
    // Four tags before and four after: the setters swapped tags and did not append. The size tag
    // is still at index 0, which keeps the order of the written bytes.
    EXPECT_EQ(record.tagCount(), 4);
    MetaTag* first = static_cast<MetaTag*>(record.getTagList()->get(0));
    EXPECT_EQ(first->getSpecialId(), ST_SIZE);
    uint32_t seven = 7;
    // setTag() may change the kind as well: "f" was a text and becomes an integer.
    record.setTag("f", &seven, MetaTag::TYPE_INT);
    EXPECT_EQ(record.getInt("f"), 7u);
}

TEST(MetaTest, GettingTheNameAddsNoTag) {
    Meta record;
    // The question marks are only a returned fallback. Had getName() stored them as a tag, the
    // record would no longer be written as four zero bytes.
    EXPECT_STREQ(record.getName(), "????");
    EXPECT_EQ(record.tagCount(), 0);
    EXPECT_EQ(diskBytes(record), (Bytes{0, 0, 0, 0}));
    char text[16];
    record.getSpecialTagText(ST_NAME, text, sizeof text);
    EXPECT_STREQ(text, "");
    record.getTagText("nothing", text, sizeof text);
    EXPECT_STREQ(text, "");
    record.setNameTag("bob");
    record.getSpecialTagText(ST_NAME, text, sizeof text);
    EXPECT_STREQ(text, "bob");
    record.removeSpecialTag(ST_NAME);
    EXPECT_EQ(record.tagCount(), 0);
}

TEST(MetaTest, CopyClonesEveryTag) {
    Meta source;
    fill(source, "a", 1);
    Meta copy;
    // The copy starts with a name of its own to show that copyFrom() replaces the old tags and
    // does not add to them.
    copy.setName("old");
    copy.copyFrom(&source);
    EXPECT_EQ(diskBytes(copy), diskBytes(source));
    copy.copyFrom(nullptr);
    // Copying from null or from itself must change nothing. A copy that first cleared its own tags
    // would lose them all in the second case.
    copy.copyFrom(&copy);
    EXPECT_EQ(diskBytes(copy), diskBytes(source));
    source.setName("changed");
    // The copy holds its own tags, so a change to the source afterwards does not reach it.
    EXPECT_STREQ(copy.getName(), "a");
}

TEST(MetaTest, PrintShowsLabelAndText) {
    CaptureUI ui;
    Meta record;
    record.setName("file");
    record.setSize(42);
    record.addTag(MetaTag::makeTag(MetaTag::TYPE_BLOB, "data", nullptr));
    record.print();
    // Special tags print their table label instead of their one-byte name; an ordinary tag prints
    // its name.
    EXPECT_EQ(ui.flushed, "Name: file\nSize: 42\ndata: [0 bytes]\n");
}

// Every prefix of a valid record fails; each form reports with its own line.
TEST(MetaTest, DamagedRecordsFailWithTheirLine) {
    Meta record;
    fill(record, "name", 99);
    Bytes full = diskBytes(record);
    CaptureUI ui;
    // The loop stops one byte short of the full length, since the whole record is valid. Length 0
    // also covers a stream without even a tag count.
    for (size_t length = 0; length < full.size(); length++) {
        SCOPED_TRACE(length);
        Meta disk, wire;
        ByteReader a(prefix(full, length)), b(prefix(full, length));
        EXPECT_FALSE(disk.fromDisk(a.get()));
        EXPECT_FALSE(wire.fromNetwork(b.get()));
    }
    // The loop above left many messages behind. They are dropped so that the exact comparison
    // below sees only the next two reads.
    ui.clear();
    // A damaged second tag: the first stays in the record.
    Bytes damaged = full;
    // The offset skips the count (4), then the first tag: type (1), name length (2), name (1),
    // text length (2) and the four letters of "name". That is 14; the value 0x0C is the 12 in the
    // expected message.
    damaged[4 + 1 + 2 + 1 + 2 + 4] = 0x0C;   // type byte of the second tag
    Meta disk, wire;
    ByteReader a(damaged), b(damaged);
    EXPECT_FALSE(disk.fromDisk(a.get()));
    EXPECT_EQ(disk.tagCount(), 1);
    EXPECT_FALSE(wire.fromNetwork(b.get()));
    EXPECT_EQ(wire.tagCount(), 1);
    // Both reads print the two tag lines, the disk read first. Only fromDisk() adds its own line
    // here; the line of fromNetwork() goes to the verbose output.
    EXPECT_EQ(ui.printed,
              "ERROR: unknown type MetaTag::makeTag() 12\nerror in tag from bytes\nERROR: Meta::fromDisk()\n"
              "ERROR: unknown type MetaTag::makeTag() 12\nerror in tag from bytes\n");
    EXPECT_EQ(ui.verbose, "ERROR: Meta::fromNetwork()\n");

    // A tag count of four billion with a few bytes behind it fails at once.
    ui.clear();
    Meta huge;
    ByteReader c({0xFF, 0xFF, 0xFF, 0xFF, 0x05, 0x01, 0x00, 'b', 0x01});
    EXPECT_FALSE(huge.fromDisk(c.get()));
    // A whole five-byte flag tag follows the count, yet it is not kept and no tag error is
    // printed: the count is refused before any tag is read.
    EXPECT_EQ(huge.tagCount(), 0);
    EXPECT_EQ(ui.printed, "ERROR: Meta::fromDisk()\n");
}

// A record keeps nothing of an earlier read.
TEST(MetaTest, ReadingReplacesTheTags) {
    Meta record;
    record.setName("old");
    // Four zero bytes are a valid record without tags, so the read succeeds and the old name must
    // be gone.
    ByteReader in({0, 0, 0, 0});
    EXPECT_TRUE(record.fromDisk(in.get()));
    EXPECT_EQ(record.tagCount(), 0);
}

// Gives each list test a fresh directory, so files left by one test cannot affect another, and
// removes it with its contents afterwards.
class MetaListTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp() writes the final name over the six X characters, so the pattern must be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/metalistXXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        dir = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    // Appends records named "record0", "record1" and so on, with the index as size. They are
    // allocated here and the caller must release them through deleteAll() on one list only.
    static void fillList(MetaList& list, int count) {
        for (int i = 0; i < count; i++) {
            Meta* record = new Meta();
            fill(*record, ("record" + std::to_string(i)).c_str(), static_cast<uint32_t>(i));
            list.add(record);
        }
    }
    // Returns the whole file as raw bytes. A file that cannot be opened gives an empty string, so
    // compare with non-empty contents to prove that it exists.
    static std::string fileText(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string dir;
};

TEST_F(MetaListTest, EmptyListForms) {
    MetaList list;
    EXPECT_EQ(diskBytes(list), (Bytes{0x0E, 0, 0, 0, 0}));
    EXPECT_EQ(wireBytes(list), (Bytes{0, 0, 0, 0}));
    // size() counts the network form. The disk form is one byte longer because of its leading 0x0E
    // marker.
    EXPECT_EQ(list.size(), 4);
}

TEST_F(MetaListTest, ListsRoundTripInBothForms) {
    MetaList list;
    fillList(list, 3);
    Bytes disk = diskBytes(list);
    Bytes wire = wireBytes(list);
    EXPECT_EQ(disk[0], 0x0E);
    EXPECT_EQ(Bytes(disk.begin() + 1, disk.end()), wire);
    EXPECT_EQ(static_cast<int>(wire.size()), list.size());

    MetaList fromDisk, fromWire;
    ByteReader a(disk), b(wire);
    ASSERT_TRUE(fromDisk.fromDisk(a.get()));
    ASSERT_TRUE(fromWire.fromNetwork(b.get()));
    EXPECT_EQ(diskBytes(fromDisk), disk);
    EXPECT_EQ(wireBytes(fromWire), wire);
    list.deleteAll();
    fromDisk.deleteAll();
    fromWire.deleteAll();
}

TEST_F(MetaListTest, DiskFormNeedsItsMarker) {
    MetaList list;
    // The values include both neighbours of 0x0E. The four zero bytes behind them are a valid
    // count of no records, so only the marker can make the read fail.
    for (unsigned char first : {0x00, 0x0D, 0x0F, 0xFF}) {
        ByteReader in({first, 0, 0, 0, 0});
        EXPECT_FALSE(list.fromDisk(in.get()));
        EXPECT_EQ(list.count(), 0);
    }
}

TEST_F(MetaListTest, DamagedSecondRecordKeepsTheFirst) {
    MetaList list;
    fillList(list, 3);
    Bytes disk = diskBytes(list);
    Bytes wire = wireBytes(list);
    list.deleteAll();
    // The second record starts after the marker, the count and the first record.
    Meta sample;
    fill(sample, "record0", 0);
    // For "record0" the tags take 13, 8, 11 and 13 bytes, with the count 49 in all, so the second
    // record starts at 1 + 4 + 49 = 54.
    size_t second = 1 + 4 + static_cast<size_t>(sample.size());
    // Four more bytes skip that record's tag count and reach the type of its first tag. The
    // network form has no marker, hence the offset one lower.
    disk[second + 4] = 0x0C;
    wire[second - 1 + 4] = 0x0C;

    CaptureUI ui;
    MetaList fromDisk, fromWire;
    ByteReader a(disk), b(wire);
    EXPECT_FALSE(fromDisk.fromDisk(a.get()));
    EXPECT_EQ(fromDisk.count(), 1);
    EXPECT_FALSE(fromWire.fromNetwork(b.get()));
    EXPECT_EQ(fromWire.count(), 1);
    // Only part of the printed text is compared, because the tag and record lines come before it.
    EXPECT_NE(ui.printed.find("ERROR: MetaList::fromDisk()\n"), std::string::npos);
    EXPECT_EQ(ui.verbose, "meta #:3, n=1\nERROR: Meta::fromNetwork()\nmeta #:3, n=1\nERROR: MetaList::fromNetwork()\n");
    fromDisk.deleteAll();
    fromWire.deleteAll();
}

TEST_F(MetaListTest, TruncatedAndHugeListsFailCleanly) {
    MetaList list;
    fillList(list, 2);
    Bytes disk = diskBytes(list);
    Bytes wire = wireBytes(list);
    list.deleteAll();
    CaptureUI ui;
    // Short network lists are refused with a plain false at each length, without an exception.
    for (size_t length = 0; length < wire.size(); length++) {
        MetaList back;
        ByteReader in(prefix(wire, length));
        EXPECT_FALSE(back.fromNetwork(in.get()));
        back.deleteAll();
    }
    for (size_t length = 0; length < disk.size(); length++) {
        MetaList back;
        ByteReader in(prefix(disk, length));
        // Starts as false so that a read ended by an exception also passes the check after the
        // catch block.
        bool read = false;
        try {
            read = back.fromDisk(in.get());
        } catch (zq_err&) {
            // A short marker or count reaches the caller, as documented.
            EXPECT_LT(length, 5u);
        }
        EXPECT_FALSE(read);
        // A cut inside the second record leaves the first one in the list, so a failed read still
        // has records to free.
        back.deleteAll();
    }
    ui.clear();
    MetaList huge;
    // The count bytes FF FF FF 7F give 2147483647. Unlike a record's tag count, it is not refused
    // at once: reading goes on until the bytes run out.
    ByteReader in({0x0E, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0});
    EXPECT_FALSE(huge.fromDisk(in.get()));
    // The four bytes after the count are one whole (empty) record: kept.
    EXPECT_EQ(huge.count(), 1);
    EXPECT_EQ(ui.printed, "ERROR: MetaList::fromDisk()\n");
    huge.deleteAll();
}

TEST_F(MetaListTest, SharingCopyingAndRemoving) {
    MetaList owner;
    fillList(owner, 3);
    MetaList view;
    view.appendAll(&owner);
    EXPECT_EQ(view.count(), 3);
    // appendAll() shares the pointers, while copyFrom() below makes new records with equal bytes.
    EXPECT_EQ(view.getList()->get(1), owner.getList()->get(1));

    MetaList copies;
    copies.copyFrom(&owner);
    EXPECT_EQ(copies.count(), 3);
    EXPECT_NE(copies.getList()->get(1), owner.getList()->get(1));
    EXPECT_EQ(diskBytes(copies), diskBytes(owner));
    copies.copyFrom(nullptr);
    EXPECT_EQ(copies.count(), 3);

    MetaList some;
    some.add(static_cast<Meta*>(owner.getList()->get(0)));
    // The record leaves the view but is not freed: the list "some" still prints it below, and the
    // owner still counts it.
    view.removeAll(&some);
    EXPECT_EQ(view.count(), 2);
    view.forgetAll();
    EXPECT_EQ(view.count(), 0);
    EXPECT_EQ(owner.count(), 3);

    CaptureUI ui;
    some.print();
    EXPECT_EQ(ui.lines, "\nMeta (0)\n");
    EXPECT_NE(ui.flushed.find("Name: record0\n"), std::string::npos);

    // Each record is freed once. The lists "view" and "some" only borrowed theirs, so calling
    // deleteAll() on "some" as well would free record0 twice.
    copies.deleteAll();
    owner.deleteAll();
}

TEST_F(MetaListTest, SaveAndLoad) {
    MetaList list;
    fillList(list, 4);
    for (bool safe : {true, false}) {
        std::string path = dir + (safe ? "/safe.met" : "/plain.met");
        ASSERT_TRUE(list.save(path.c_str(), safe));
        Bytes expected = diskBytes(list);
        // Both ways of saving must put the same bytes in the file, namely the disk form with its
        // marker.
        EXPECT_EQ(fileText(path), std::string(expected.begin(), expected.end()));
        MetaList back;
        ASSERT_TRUE(back.load(path.c_str()));
        EXPECT_EQ(diskBytes(back), expected);
        back.deleteAll();
    }
    EXPECT_FALSE(list.load((dir + "/missing.met").c_str()));
    list.deleteAll();
}

TEST_F(MetaListTest, LoadOfDamagedFileFails) {
    std::string path = dir + "/bad.met";
    // An empty file, a marker with one byte of its count, and a wrong marker. The lengths are
    // given because a zero byte would otherwise end the string.
    for (const std::string& content : {std::string(""), std::string("\x0E\x01", 2), std::string("\x05\0\0\0\0", 5)}) {
        std::ofstream(path, std::ios::binary) << content;
        MetaList list;
        // A short marker or count makes fromDisk() throw, but load() has to answer false; an
        // exception that got out would fail the test.
        EXPECT_FALSE(list.load(path.c_str()));
        EXPECT_EQ(list.count(), 0);
    }
}

// A save that cannot be made leaves the old file as it was.
TEST_F(MetaListTest, FailedSafeSaveKeepsTheOldFile) {
    std::string path = dir + "/keep.met";
    std::ofstream(path, std::ios::binary) << "old contents";
    // The temporary name is taken by a directory, so the new file cannot be written.
    ASSERT_EQ(mkdir(zq_safe_file::temp_path_for(path.c_str()).c_str(), 0700), 0);
    MetaList list;
    fillList(list, 1);
    EXPECT_FALSE(list.save(path.c_str(), true));
    EXPECT_EQ(fileText(path), "old contents");
    list.deleteAll();
}

// A write that fails half-way (the file-size limit stands in for a full disk)
// is reported, leaves the old file whole and no temporary file behind.
TEST_F(MetaListTest, WriteErrorKeepsTheOldFile) {
    std::string path = dir + "/full.met";
    std::ofstream(path, std::ios::binary) << "old contents";
    MetaList list;
    fillList(list, 20);
    // Makes sure that the list cannot fit under the 100-byte limit set below; otherwise the save
    // would succeed and the test would prove nothing.
    ASSERT_GT(list.size(), 200);

    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one again.
    small.rlim_cur = 100;
    // Writing past the limit raises SIGXFSZ, which ends the process by default. When it is
    // ignored, the write fails with an error instead.
    void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    CaptureUI ui;
    // The result is kept and checked later, after the limit and the signal handler are back, since
    // both hold for the whole process and would affect whatever runs next.
    bool saved_ok = list.save(path.c_str(), true);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);

    EXPECT_FALSE(saved_ok);
    // The line names the file and why it could not be saved.
    EXPECT_EQ(ui.lines, "ERROR: couldn't save " + path + ": File too large\n");
    EXPECT_EQ(fileText(path), "old contents");
    zq_file_status status;
    EXPECT_FALSE(zq_get_file_status((path + ".bak").c_str(), status));
    // Once the disk has room again the save goes through.
    EXPECT_TRUE(list.save(path.c_str(), true));
    Bytes expected = diskBytes(list);
    EXPECT_EQ(fileText(path), std::string(expected.begin(), expected.end()));
    list.deleteAll();
}

}  // namespace
