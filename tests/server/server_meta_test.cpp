// Server records: their byte forms, what a read takes from the stored tags, the
// ping, preference and connect rank, and the address helpers.
#include <gtest/gtest.h>
#include <string>
#include "common/meta/MetaTag.h"
#include "net/IPUtil.h"
#include "server/ServerMeta.h"
#include "tests/common/record_test_support.h"

namespace {

SpecialTagSetup g_setup;

constexpr unsigned char k_tagInt = 0x03;

// The bytes of an int tag with a one-byte (special) name.
Bytes specialInt(int id, uint32_t value) {
    // Eight bytes: the kind, a name length of 1 in two bytes, the id as the name, and the value
    // with its lowest byte first.
    return {k_tagInt, 0x01, 0x00, static_cast<unsigned char>(id), static_cast<unsigned char>(value),
            static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value >> 16),
            static_cast<unsigned char>(value >> 24)};
}

uint32_t tagInt(Meta& record, const char* name) {
    // Starts at a value that no test expects, so a missing tag cannot pass for a stored 0.
    uint32_t value = 0xDEADBEEF;
    EXPECT_TRUE(record.lookupInt(name, &value)) << name;
    return value;
}

// Looks the tag up by the name g_specialTags holds for the id, so the table must be filled before
// this is called.
uint32_t specialTagInt(Meta& record, int id) { return tagInt(record, g_specialTags[id].name); }

TEST(ServerMetaTest, Defaults) {
    ServerMeta server;
    // The default ping is 1, not 0. Neither earns a rank, which needs a ping above 1.
    EXPECT_EQ(server.ping, 1);
    EXPECT_EQ(server.failedPings, 0u);
    EXPECT_EQ(server.preference, 0);
    EXPECT_EQ(server.connectRank, 0u);
    EXPECT_EQ(server.ip, 0u);
    EXPECT_EQ(server.port, 0u);
    EXPECT_EQ(server.pingTimer, 0);
    EXPECT_EQ(server.tagCount(), 0);
}

// 1.2.3.4:4661 without tags: 16 zero bytes, the address bytes in dotted order,
// the port, an empty tag list.
TEST(ServerMetaTest, WireFormWithoutTags) {
    ServerMeta server;
    ASSERT_TRUE(server.setAddress("1.2.3.4", 4661));
    Bytes expected = concat({Bytes(16, 0), {0x01, 0x02, 0x03, 0x04, 0x35, 0x12}, {0, 0, 0, 0}});
    EXPECT_EQ(wireBytes(server), expected);
    EXPECT_EQ(server.size(), 26);
    server.setName("alpha");
    // The 22 bytes are the 16-byte header, 4 address bytes and 2 port bytes. The qualified call
    // gives the size of the tag list alone, which is 4 bytes when it is empty.
    EXPECT_EQ(server.size(), server.Meta::size() + 22);
    EXPECT_EQ(server.size(), static_cast<int>(wireBytes(server).size()));
    // The wire form never adds the failed-ping count.
    EXPECT_EQ(server.tagCount(), 1);
}

TEST(ServerMetaTest, DiskFormStoresTheFailedPingsLast) {
    ServerMeta server;
    ASSERT_TRUE(server.setAddress("10.0.0.1", 4661));
    server.setName("ab");
    server.failedPings = 4;
    // The disk form has no 16-byte header. Its tag count is 2 although only the name was set,
    // because writing adds the failed-ping tag from the field.
    Bytes expected = concat({{0x0A, 0x00, 0x00, 0x01, 0x35, 0x12},
                             {0x02, 0x00, 0x00, 0x00},
                             {0x02, 0x01, 0x00, 0x01, 0x02, 0x00, 'a', 'b'},
                             specialInt(ST_HISTORY, 4)});
    EXPECT_EQ(diskBytes(server), expected);
}

TEST(ServerMetaTest, WritingReplacesAStaleFailedPingTag) {
    ServerMeta server;
    server.setAddress("10.0.0.1", 4661);
    // The tag says 7 and the field says 4. The field wins when the record is written.
    uint32_t stale = 7;
    server.setSpecialTag(ST_HISTORY, &stale);
    server.setName("ab");
    server.failedPings = 4;
    Bytes disk = diskBytes(server);
    // The tag keeps its place, first, and holds the count.
    Bytes expected = concat({{0x0A, 0x00, 0x00, 0x01, 0x35, 0x12, 0x02, 0x00, 0x00, 0x00}, specialInt(ST_HISTORY, 4)});
    EXPECT_EQ(prefix(disk, expected.size()), expected);
    // Writing changes the record in memory too: its own tag now holds 4, not just the bytes that
    // went out.
    EXPECT_EQ(specialTagInt(server, ST_HISTORY), 4u);
}

TEST(ServerMetaTest, ReadingTakesFailedPingsAndPreferenceFromTheTags) {
    // 26 bytes: 6 for address and port, 4 for the tag count and two 8-byte tags. The wire form
    // puts 16 bytes in front, filled with 0xAA here so that a kept header would show when the
    // record is written again.
    Bytes disk = concat({{0x7F, 0x00, 0x00, 0x01, 0x35, 0x12}, {0x02, 0x00, 0x00, 0x00},
                         specialInt(ST_HISTORY, 3), specialInt(ST_PREF, 2)});
    Bytes wire = concat({Bytes(16, 0xAA), disk});
    for (bool fromDisk : {true, false}) {
        SCOPED_TRACE(fromDisk);
        ServerMeta server;
        server.ping = 77;
        ByteReader in(fromDisk ? disk : wire);
        ASSERT_TRUE(fromDisk ? server.fromDisk(in.get()) : server.fromNetwork(in.get()));
        // The whole input must be consumed. In a list, a read that stopped early or ran on would
        // misplace the record that follows.
        EXPECT_EQ(in.position(), static_cast<int64_t>((fromDisk ? disk : wire).size()));
        EXPECT_EQ(server.ip, parseIP("127.0.0.1"));
        EXPECT_EQ(server.port, 4661u);
        EXPECT_EQ(server.failedPings, 3u);
        EXPECT_EQ(server.preference, 2);
        // The ping is not read; 77 is above 1, so the rank follows it.
        EXPECT_EQ(server.ping, 77);
        // Preference 2 gives 6000000. Adding 100000 and taking off the ping of 77 makes 6099923.
        // The rank is worked out during the read, from the preference just read and the ping
        // already in the object.
        EXPECT_EQ(server.connectRank, 6000000u - 77u + 100000u);
        // The tag is set to 0 while the field stays at 77, so after a read the two need not agree.
        EXPECT_EQ(specialTagInt(server, ST_PING), 0u);
        EXPECT_EQ(tagInt(server, "users"), 0u);
        EXPECT_EQ(tagInt(server, "files"), 0u);
        // Written again: the received header is not kept.
        EXPECT_EQ(prefix(wireBytes(server), 16), Bytes(16, 0));
    }
    // A fresh record (ping 1) read from server.met has rank 0.
    ServerMeta fresh;
    ByteReader in(disk);
    ASSERT_TRUE(fresh.fromDisk(in.get()));
    EXPECT_EQ(fresh.ping, 1);
    EXPECT_EQ(fresh.connectRank, 0u);
}

TEST(ServerMetaTest, ReadResetsTheLastStatusCounts) {
    ServerMeta server;
    server.setAddress("1.1.1.1", 4242);
    // Counts and a ping that are clearly not 0, so the zeros found after the read must come from
    // the reset.
    server.setCounts(500, 90000);
    server.setPing(40);
    ServerMeta back;
    Bytes disk = diskBytes(server);
    ByteReader in(disk);
    ASSERT_TRUE(back.fromDisk(in.get()));
    EXPECT_EQ(tagInt(back, "users"), 0u);
    EXPECT_EQ(tagInt(back, "files"), 0u);
    EXPECT_EQ(specialTagInt(back, ST_PING), 0u);
    // Tags of another kind under these names are replaced by int tags.
    Bytes odd = concat({{1, 1, 1, 1, 0x92, 0x10}, {0x02, 0x00, 0x00, 0x00},
                        {0x02, 0x05, 0x00, 'u', 's', 'e', 'r', 's', 0x01, 0x00, 'x'},
                        {0x02, 0x01, 0x00, ST_PREF, 0x01, 0x00, 'y'}});
    ServerMeta strange;
    ByteReader oddIn(odd);
    ASSERT_TRUE(strange.fromDisk(oddIn.get()));
    EXPECT_EQ(tagInt(strange, "users"), 0u);
    // A preference stored as text is not converted; it counts as 0.
    EXPECT_EQ(strange.preference, 0);
}

TEST(ServerMetaTest, DamagedRecordsFail) {
    ServerMeta server;
    server.setAddress("10.0.0.1", 4661);
    server.setName("some server");
    // The disk form is taken first, and writing it adds the failed-ping tag to the record. The
    // wire form then holds the same tags and is exactly 16 bytes longer.
    Bytes disk = diskBytes(server);
    Bytes wire = wireBytes(server);
    CaptureUI ui;
    for (size_t length = 0; length < wire.size(); length++) {
        SCOPED_TRACE(length);
        // The loop runs over the longer wire form. Beyond the disk form's own length there is
        // nothing left to cut, and at its full length the read would succeed.
        if (length < disk.size()) {
            ServerMeta a;
            ByteReader in(prefix(disk, length));
            EXPECT_FALSE(a.fromDisk(in.get()));
        }
        ServerMeta b;
        ByteReader in(prefix(wire, length));
        EXPECT_FALSE(b.fromNetwork(in.get()));
    }
    // An unknown tag kind: each form reports on its own channel.
    ui.clear();
    Bytes badDisk = disk, badWire = wire;
    // The first tag's kind byte follows 6 address and port bytes and 4 tag count bytes, so it is
    // at offset 10. The wire header moves it to 26.
    badDisk[6 + 4] = 0x63;
    badWire[22 + 4] = 0x63;
    ServerMeta a, b;
    ByteReader inDisk(badDisk), inWire(badWire);
    EXPECT_FALSE(a.fromDisk(inDisk.get()));
    EXPECT_FALSE(b.fromNetwork(inWire.get()));
    EXPECT_NE(ui.printed.find("ERROR: Meta::fromDisk()\n"), std::string::npos);
    EXPECT_EQ(ui.verbose, "ERROR: Meta::fromNetwork()\n");
}

// The preference sets a base: 2000000 for 0, 1000000 for -2, 3000000 for 1 and 6000000 for 2. The
// rank is the base plus 100000 minus the ping, so preference 0 with ping 250 gives 2099750. A ping
// of 1 or less gives 0 whatever the preference. With preference 1, ping 3099999 leaves exactly 1.
TEST(ServerMetaTest, ConnectRank) {
    const struct {
        int32_t preference;
        int32_t ping;
        uint32_t rank;
    } cases[] = {
        {0, 250, 2099750u},
        {-2, 250, 1099750u},
        {2, 250, 6099750u},
        {1, 250, 3099750u},
        {0, 2, 2099998u},
        {0, 1, 0u},
        {0, 0, 0u},
        {0, -5, 0u},
        {2, 1, 0u},
        // Results below 0 or beyond 32 bits are held at the ends; nothing wraps.
        {-1, 250, 0u},
        {-5, 250, 0u},
        {0, 2100000, 0u},
        {0, 2100001, 0u},
        {0, 0x7FFFFFFF, 0u},
        {1, 3099999, 1u},
        {0x7FFFFFFF, 250, 0xFFFFFFFFu},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.preference << " " << c.ping);
        ServerMeta server;
        server.preference = c.preference;
        server.ping = c.ping;
        // rank() both returns the value and stores it in connectRank. Setting the fields directly,
        // as here, does not update the stored rank until it is called.
        EXPECT_EQ(server.rank(), c.rank);
        EXPECT_EQ(server.connectRank, c.rank);
    }
}

TEST(ServerMetaTest, PingClearsTheFailedCountOnlyWhenAnswered) {
    ServerMeta server;
    server.failedPings = 3;
    server.setPing(250);
    EXPECT_EQ(server.connectRank, 2099750u);
    EXPECT_EQ(server.failedPings, 0u);
    // The tag is cleared along with the field; otherwise tag and field would disagree until the
    // next write.
    EXPECT_EQ(specialTagInt(server, ST_HISTORY), 0u);
    EXPECT_EQ(specialTagInt(server, ST_PING), 250u);

    // An outstanding request: no rank, the count stays.
    server.failedPings = 2;
    server.setPing(0);
    EXPECT_EQ(server.ping, 0);
    EXPECT_EQ(server.connectRank, 0u);
    EXPECT_EQ(server.failedPings, 2u);
    EXPECT_EQ(specialTagInt(server, ST_PING), 0u);

    // A ping of 1 clears the failed count but earns no rank. The two limits differ: clearing needs
    // a ping other than 0, a rank needs one above 1.
    server.setPing(1);
    EXPECT_EQ(server.connectRank, 0u);
    EXPECT_EQ(server.failedPings, 0u);
}

TEST(ServerMetaTest, PreferenceScalesTheRank) {
    const struct {
        int32_t preference;
        uint32_t rank;
    } cases[] = {{0, 2099750u}, {-2, 1099750u}, {2, 6099750u}};
    ServerMeta server;
    server.setPing(250);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.preference);
        // setPref works the rank out again from the ping already set, so no new ping is needed.
        // The last case leaves preference 2, which the reload below expects.
        server.setPref(c.preference);
        EXPECT_EQ(server.preference, c.preference);
        EXPECT_EQ(server.connectRank, c.rank);
        // The tag holds an unsigned value, so -2 is stored as 0xFFFFFFFE and must be cast back
        // before comparing.
        EXPECT_EQ(static_cast<int32_t>(specialTagInt(server, ST_PREF)), c.preference);
    }
    // The preference survives a save and a load.
    server.setAddress("8.8.4.4", 4661);
    Bytes disk = diskBytes(server);
    ServerMeta back;
    ByteReader in(disk);
    ASSERT_TRUE(back.fromDisk(in.get()));
    EXPECT_EQ(back.preference, 2);
}

TEST(ServerMetaTest, RanksCompareUnsigned) {
    ServerMeta fast, slow, wrapped, silent;
    fast.setPing(20);
    slow.setPing(900);
    // With preference -1 the rank would fall below zero and is held at 0. Read as unsigned without
    // that limit, it would be a huge number and beat the fast server.
    wrapped.setPref(-1);
    wrapped.setPing(250);
    EXPECT_TRUE(ServerMeta::ranksAbove(&fast, &slow));
    EXPECT_FALSE(ServerMeta::ranksAbove(&slow, &fast));
    EXPECT_FALSE(ServerMeta::ranksAbove(&fast, &fast));
    // A negative preference or a huge ping ranks last, not first.
    EXPECT_FALSE(ServerMeta::ranksAbove(&wrapped, &fast));
    EXPECT_FALSE(ServerMeta::ranksAbove(&wrapped, &slow));
    ServerMeta forged;
    forged.setPing(0x7FFFFFFF);
    EXPECT_FALSE(ServerMeta::ranksAbove(&forged, &slow));
    EXPECT_EQ(forged.connectRank, 0u);
    EXPECT_TRUE(ServerMeta::ranksAbove(&slow, &silent));
    // Any record ranks above null, even one of rank 0, so a search for the best server can start
    // from a null pointer.
    EXPECT_TRUE(ServerMeta::ranksAbove(&silent, nullptr));
    EXPECT_FALSE(ServerMeta::ranksAbove(nullptr, &silent));
}

TEST(ServerMetaTest, CountsAreIntTags) {
    ServerMeta server;
    server.setCounts(5, 9);
    server.setCounts(6, 10);
    // The second call replaces the values of the first and adds no further tags.
    EXPECT_EQ(server.tagCount(), 2);
    EXPECT_EQ(tagInt(server, "users"), 6u);
    EXPECT_EQ(tagInt(server, "files"), 10u);
}

TEST(ServerMetaTest, Addresses) {
    const struct {
        const char* text;
        bool good;
        uint32_t ip;
    } cases[] = {
        {"1.2.3.4", true, parseIP("1.2.3.4")},
        {"255.255.255.255", true, 0xFFFFFFFFu},
        {"0.0.0.0", false, 0},
        {"server.example", false, 0},
        {"1.2.3", false, 0},
        {nullptr, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "null");
        ServerMeta server;
        EXPECT_EQ(server.setAddress(c.text, 4661), c.good);
        EXPECT_EQ(server.ip, c.ip);
        EXPECT_EQ(server.port, 4661u);
    }

    ServerMeta a, b, c, none, otherNone;
    a.setAddress("1.2.3.4", 4661);
    b.setAddress("1.2.3.4", 4661);
    c.setAddress("1.2.3.4", 4662);
    EXPECT_TRUE(a.sameAddress(&b));
    EXPECT_FALSE(a.sameAddress(&c));
    EXPECT_FALSE(a.sameAddress(nullptr));
    // No address is never the same address.
    EXPECT_FALSE(none.sameAddress(&otherNone));
}

TEST(ServerMetaTest, DisplayName) {
    ServerMeta server;
    server.setAddress("192.168.0.17", 4661);
    zq_str name;
    server.displayName(name);
    EXPECT_STREQ(name.c_str(), "192.168.0.17");
    // An empty name is treated like a missing one, and the dotted address is shown instead.
    server.setName("");
    server.displayName(name);
    EXPECT_STREQ(name.c_str(), "192.168.0.17");
    server.setName("Big Server");
    server.displayName(name);
    EXPECT_STREQ(name.c_str(), "Big Server");
    EXPECT_EQ(server.tagCount(), 1);
}

TEST(ServerMetaTest, AssignCopiesTagsAndEveryField) {
    ServerMeta server;
    server.setAddress("4.3.2.1", 8888);
    server.setName("source");
    server.setPref(-2);
    server.setPing(300);
    // Set after setPing(), which would clear the count again.
    server.failedPings = 2;
    server.pingTimer = 1234;
    server.setTag("password", "secret", MetaTag::TYPE_STRING);

    ServerMeta copy;
    copy.setName("old");
    copy.assign(&server);
    EXPECT_EQ(copy.ip, server.ip);
    EXPECT_EQ(copy.port, 8888u);
    EXPECT_EQ(copy.ping, 300);
    EXPECT_EQ(copy.failedPings, 2u);
    EXPECT_EQ(copy.preference, -2);
    EXPECT_EQ(copy.connectRank, server.connectRank);
    EXPECT_EQ(copy.pingTimer, 1234);
    // The tag "old" was replaced, not merged: the bytes match only if the copy holds the source's
    // tags and no others.
    EXPECT_EQ(wireBytes(copy), wireBytes(server));

    copy.assign(nullptr);
    // Assigning a record to itself must leave its tags alone; clearing them before copying would
    // lose them.
    copy.assign(&copy);
    EXPECT_EQ(wireBytes(copy), wireBytes(server));
}

}  // namespace
