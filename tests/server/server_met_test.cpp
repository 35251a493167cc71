// "server.met": the server list's file. Round trips byte for byte, the form a
// hand-made file takes once saved, saving through the crash-safe file, and
// damaged, truncated and hostile files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include "common/meta/MetaTag.h"
#include "net/IPUtil.h"
#include "server/ExServer.h"
#include "server/ExServerList.h"
#include "zqmin/file/zq_file.h"
#include "server/ServerMeta.h"
#include "tests/common/record_test_support.h"
#include "zqmin/fs/zq_fs.h"

namespace {

SpecialTagSetup g_setup;

// Lowest byte first, whatever the byte order of the machine: 4661 gives 35 12 00 00.
Bytes u32(uint32_t value) {
    return {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
            static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
}

// An int tag is the kind byte 03, a two-byte name length, the name and a four-byte value. The high
// length byte is fixed at 0, so names must stay below 256 bytes. "users" gives a 12-byte tag.
Bytes intTag(const std::string& name, uint32_t value) {
    Bytes bytes = {0x03, static_cast<unsigned char>(name.size()), 0x00};
    bytes.insert(bytes.end(), name.begin(), name.end());
    return concat({bytes, u32(value)});
}

// A special tag's name is the single byte of its id, which makes the whole tag 8 bytes long.
Bytes specialInt(int id, uint32_t value) { return intTag(std::string(1, static_cast<char>(id)), value); }

class ServerMetFile : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarnwick-servermet-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        path = dir + "/server.met";
    }
    // The entries are freed here because tests fill the shared list without deleting them. The
    // directory is removed recursively, since tests leave several files in it and one makes a
    // subdirectory.
    void TearDown() override {
        list.deleteAll();
        std::system(("rm -rf '" + dir + "'").c_str());
    }

    // The stream closes on return, so the bytes are in the file before a test calls load().
    void writeFile(const Bytes& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // A file that cannot be opened gives empty bytes, not an error. Callers that take a prefix
    // check the size first.
    Bytes readFile(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    ExServer* entry(int index) { return dynamic_cast<ExServer*>(static_cast<Meta*>(list.getList()->get(index))); }

    // Three servers as the program keeps them: answered, silent, and one with a
    // password, a preference and a tag the program does not know.
    void fillList() {
        // The ports run from 4661 to 4663 in list order, so a port identifies an entry after
        // loading.
        const char* addresses[] = {"10.0.0.1", "192.168.1.20", "172.16.5.4"};
        for (int i = 0; i < 3; i++) {
            ExServer* server = new ExServer();
            server->setAddress(addresses[i], static_cast<uint16_t>(4661 + i));
            std::string name = "Server " + std::to_string(i);
            server->setName(name.c_str());
            list.add(server);
        }
        entry(0)->setPing(120);
        entry(0)->setCounts(1000, 20000);
        entry(0)->setSpecialTag(ST_DESCRIPTION, "the first");
        // Only the field is set here, with no tag. The count reaches the file because saving
        // writes it as a tag.
        entry(1)->failedPings = 3;
        entry(2)->setPref(2);
        entry(2)->setTag("password", "hunter2", MetaTag::TYPE_STRING);
        // setTag takes a number by address, but text directly.
        float rating = 0.5f;
        entry(2)->setTag("rating", &rating, MetaTag::TYPE_FLOAT);
    }

    std::string dir;
    std::string path;
    ExServerList list;
};

TEST_F(ServerMetFile, RoundTripsByteForByte) {
    fillList();
    ASSERT_TRUE(list.save(path.c_str(), true));
    Bytes first = readFile(path);
    ASSERT_GE(first.size(), 5u);
    EXPECT_EQ(prefix(first, 5), (Bytes{0x0E, 0x03, 0x00, 0x00, 0x00}));
    // The temporary name is gone once the file is in place.
    zq_file_status status;
    EXPECT_FALSE(zq_get_file_status((path + ".bak").c_str(), status));

    // Saved once more it no longer changes (reading clears the status counts).
    ExServerList loaded;
    ASSERT_TRUE(loaded.load(path.c_str()));
    std::string second = dir + "/second.met";
    ASSERT_TRUE(loaded.save(second.c_str(), true));
    ExServerList again;
    ASSERT_TRUE(again.load(second.c_str()));
    std::string third = dir + "/third.met";
    ASSERT_TRUE(again.save(third.c_str(), true));
    // The first file is left out of the comparison: it holds ping 120 and the counts 1000 and
    // 20000 for entry 0, which reading sets to 0. Only from the second file on do the bytes
    // settle.
    EXPECT_EQ(readFile(third), readFile(second));

    ASSERT_EQ(loaded.count(), 3);
    auto* silent = dynamic_cast<ExServer*>(static_cast<Meta*>(loaded.getList()->get(1)));
    auto* preferred = dynamic_cast<ExServer*>(static_cast<Meta*>(loaded.getList()->get(2)));
    ASSERT_TRUE(silent && preferred);
    EXPECT_EQ(silent->ip, parseIP("192.168.1.20"));
    EXPECT_EQ(silent->port, 4662u);
    EXPECT_EQ(silent->failedPings, 3u);
    EXPECT_EQ(preferred->preference, 2);
    char password[64];
    preferred->getTagText("password", password, sizeof password);
    EXPECT_STREQ(password, "hunter2");
    EXPECT_FLOAT_EQ(preferred->getFloat("rating"), 0.5f);
    // These lists are locals, out of reach of TearDown, so their entries are freed by hand.
    loaded.deleteAll();
    again.deleteAll();
}

// A file holding only the address gains the tags the program keeps: ping,
// users and files (cleared on reading) and the failed-ping count (on writing).
TEST_F(ServerMetFile, MinimalFileTakesTheProgramsForm) {
    Bytes minimal = {0x0E, 0x01, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x35, 0x12, 0x00, 0x00, 0x00, 0x00};
    writeFile(minimal);
    ASSERT_TRUE(list.load(path.c_str()));
    ASSERT_EQ(list.count(), 1);
    ASSERT_NE(entry(0), nullptr);
    EXPECT_EQ(entry(0)->ip, parseIP("1.2.3.4"));
    EXPECT_EQ(entry(0)->port, 4661u);
    // The file gives no ping, so a new entry keeps its default of 1, and a ping of 1 earns no
    // rank.
    EXPECT_EQ(entry(0)->connectRank, 0u);

    ASSERT_TRUE(list.save(path.c_str(), true));
    // The tag count has gone from 0 to 4. The comparison is exact, so the order matters too: the
    // three tags set on reading come first, and the failed-ping count added by the save comes
    // last.
    Bytes expected = concat({{0x0E, 0x01, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x35, 0x12}, u32(4),
                             specialInt(ST_PING, 0), intTag("users", 0), intTag("files", 0),
                             specialInt(ST_HISTORY, 0)});
    EXPECT_EQ(readFile(path), expected);
}

TEST_F(ServerMetFile, FixedRecordReadsItsFields) {
    // Port bytes 92 10 are 0x1092, which is 4242. The first of the three tags is text: kind 02,
    // name length 1, the name byte 01, text length 4, then "hub1", which displayName() returns
    // below.
    Bytes file = concat({{0x0E}, u32(1), {0xC0, 0xA8, 0x00, 0x01, 0x92, 0x10}, u32(3),
                         {0x02, 0x01, 0x00, 0x01, 0x04, 0x00, 'h', 'u', 'b', '1'}, specialInt(ST_HISTORY, 3),
                         specialInt(ST_PREF, 2)});
    writeFile(file);
    ASSERT_TRUE(list.load(path.c_str()));
    ASSERT_EQ(list.count(), 1);
    ExServer* server = entry(0);
    ASSERT_NE(server, nullptr);
    zq_str name;
    server->displayName(name);
    EXPECT_STREQ(name.c_str(), "hub1");
    EXPECT_EQ(server->ip, parseIP("192.168.0.1"));
    EXPECT_EQ(server->port, 4242u);
    EXPECT_EQ(server->failedPings, 3u);
    EXPECT_EQ(server->preference, 2);
    EXPECT_EQ(server->ping, 1);
    // A preference of 2 gives no rank by itself, because the ping is still at its default of 1.
    EXPECT_EQ(server->connectRank, 0u);
    EXPECT_EQ(server->getSpecialInt(ST_PING), 0u);
    EXPECT_EQ(server->getInt("users"), 0u);
    EXPECT_EQ(server->getInt("files"), 0u);
}

// A missing file makes load() return false without showing a message, so a caller that wants to
// report it must use the result.
TEST_F(ServerMetFile, MissingFileLeavesTheListEmpty) {
    CaptureUI ui;
    EXPECT_FALSE(list.load(path.c_str()));
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(ui.shown(), "");
}

// Damaged files fail without taking more than what was read whole before the
// damage, and report as the record layer does.
TEST_F(ServerMetFile, DamagedFiles) {
    // A whole record of 18 bytes: 6 for address and port, 4 for the tag count and 8 for one
    // special tag. Its preference of 2 is what the kept entry is checked for.
    Bytes good = concat({{0x01, 0x02, 0x03, 0x04, 0x35, 0x12}, u32(1), specialInt(ST_PREF, 2)});
    Bytes header = {0x01, 0x02, 0x03, 0x04, 0x35, 0x12};
    // In the verbose text, the number after # is the count the header claims and n is the number
    // of records read whole. With two claimed and one present it says "#:2, n=1". A null printed
    // text means that only the closing MetaList line is required. Files that fail in the marker or
    // count print nothing.
    const struct {
        const char* what;
        Bytes bytes;
        int kept;
        const char* printed;    // the console text, in full
        const char* verbose;
    } cases[] = {
        {"empty", {}, 0, "", ""},
        {"other marker", concat({{0x0F}, u32(1), good}), 0, "", ""},
        {"marker only", {0x0E}, 0, "", ""},
        {"short count", {0x0E, 0x01, 0x00}, 0, "", ""},
        // The whole records a file holds are kept, whatever its count says.
        {"count beyond the bytes", concat({{0x0E}, u32(0xFFFFFFFF), good}), 1, "ERROR: MetaList::fromDisk()\n", ""},
        {"second record missing", concat({{0x0E}, u32(2), good}), 1, "ERROR: MetaList::fromDisk()\n",
         "meta #:2, n=1\n"},
        {"port cut short", concat({{0x0E}, u32(1), {0x01, 0x02, 0x03, 0x04, 0x35}}), 0, "ERROR: MetaList::fromDisk()\n",
         "meta #:1, n=0\n"},
        {"tag count beyond the bytes", concat({{0x0E}, u32(1), header, u32(0x40000000), specialInt(ST_PREF, 2)}), 0,
         "ERROR: Meta::fromDisk()\nERROR: MetaList::fromDisk()\n", "meta #:1, n=0\n"},
        {"unknown tag kind", concat({{0x0E}, u32(1), header, u32(1), {0x09, 0x01, 0x00, 0x0E}}), 0,
         "ERROR: unknown type MetaTag::makeTag() 9\nerror in tag from bytes\nERROR: Meta::fromDisk()\n"
         "ERROR: MetaList::fromDisk()\n",
         "meta #:1, n=0\n"},
        {"blob longer than the file", concat({{0x0E}, u32(1), header, u32(1), {0x07, 0x01, 0x00, 'b'}, u32(0xFFFFFFF0)}),
         0, nullptr, "meta #:1, n=0\n"},
        {"text length 0xFFFF", concat({{0x0E}, u32(1), header, u32(1), {0x02, 0x01, 0x00, 0x01, 0xFF, 0xFF, 'x'}}), 0,
         nullptr, "meta #:1, n=0\n"},
        {"name length 0xFFFF", concat({{0x0E}, u32(1), header, u32(1), {0x03, 0xFF, 0xFF, 0, 0, 0, 0}}), 0, nullptr,
         "meta #:1, n=0\n"},
        {"first good, second damaged, third good",
         concat({{0x0E}, u32(3), good, header, u32(1), {0x0A, 0x01, 0x00, 0x01}, good}), 1, nullptr, "meta #:3, n=1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(c.bytes);
        // A new capture for each case, so the text compared below comes from this load alone.
        CaptureUI ui;
        ExServerList damaged;
        // load() returns false even when records were kept, so false does not mean an empty list.
        // The caller still has entries to free.
        EXPECT_FALSE(damaged.load(path.c_str()));
        EXPECT_EQ(damaged.count(), c.kept);
        if (c.printed) EXPECT_EQ(ui.shown(), c.printed);
        else EXPECT_NE(ui.printed.find("ERROR: MetaList::fromDisk()\n"), std::string::npos);
        EXPECT_EQ(ui.verbose, c.verbose);
        // In the last case the third record is good but is not taken. Records carry no length of
        // their own, so once one fails to parse the start of the next is unknown.
        if (c.kept) {
            auto* first = dynamic_cast<ExServer*>(static_cast<Meta*>(damaged.getList()->get(0)));
            ASSERT_NE(first, nullptr);
            EXPECT_EQ(first->preference, 2);
        }
        damaged.deleteAll();
    }
}

// Every cut of a good file fails cleanly and keeps only whole records.
TEST_F(ServerMetFile, TruncatedFiles) {
    fillList();
    ASSERT_TRUE(list.save(path.c_str(), true));
    Bytes whole = readFile(path);
    CaptureUI ui;
    // Starts with an empty file and stops one byte short of the whole, the only length that would
    // load. The cuts fall in the marker, the count, addresses, tag names and values.
    for (size_t length = 0; length < whole.size(); length++) {
        SCOPED_TRACE(length);
        writeFile(prefix(whole, length));
        ExServerList cut;
        EXPECT_FALSE(cut.load(path.c_str()));
        // Even the longest cut damages the last record, so at most two of the three can be kept.
        EXPECT_LT(cut.count(), 3);
        cut.deleteAll();
    }
}

// Loading appends to the entries already listed, in file order.
TEST_F(ServerMetFile, LoadAppendsInFileOrder) {
    fillList();
    ASSERT_TRUE(list.save(path.c_str(), true));
    ExServerList twice;
    ASSERT_TRUE(twice.load(path.c_str()));
    // Loading does not look for duplicates: the same three addresses are now listed twice. The
    // ports repeat with i % 3, so index 4 must be 4662 again.
    ASSERT_TRUE(twice.load(path.c_str()));
    ASSERT_EQ(twice.count(), 6);
    for (int i = 0; i < 6; i++) {
        auto* server = dynamic_cast<ExServer*>(static_cast<Meta*>(twice.getList()->get(i)));
        ASSERT_NE(server, nullptr);
        EXPECT_EQ(server->port, static_cast<uint32_t>(4661 + i % 3));
    }
    twice.deleteAll();
}

// A save that cannot be made leaves the old file whole.
TEST_F(ServerMetFile, FailedSaveKeepsTheOldFile) {
    // A valid file of an empty list, five bytes long. The list saved below has three entries, so a
    // partial or finished write would change these bytes.
    Bytes old = {0x0E, 0x00, 0x00, 0x00, 0x00};
    writeFile(old);
    // A directory where the save's temporary copy would go.
    ASSERT_EQ(mkdir(zq_safe_file::temp_path_for(path.c_str()).c_str(), 0700), 0);
    fillList();
    CaptureUI ui;
    EXPECT_FALSE(list.save(path.c_str(), true));
    // The save writes under the temporary name first and touches the real path only once that copy
    // is complete. Failing at the temporary name therefore leaves the old bytes as they were.
    EXPECT_EQ(readFile(path), old);
    // What stands at the temporary name is named; nothing is written into it.
    EXPECT_EQ(ui.lines, "ERROR: couldn't save " + path + ": " + zq_safe_file::temp_path_for(path.c_str()) +
                            ": it is not a regular file\n");
}

}  // namespace
