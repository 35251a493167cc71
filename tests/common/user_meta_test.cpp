// User records: the wire and disk forms (low IDs are not stored), the limits
// of a record from the wire, the fields that live only in memory, the copies
// kept after a connection, telling users apart, and the user list.
#include <gtest/gtest.h>
#include <memory>
#include "common/meta/MetaTag.h"
#include "common/records/UserList.h"
#include "common/records/UserMeta.h"
#include "tests/common/record_test_support.h"

namespace {

// Its constructor runs before main() and so before any test, which makeUser() needs because it
// sets a special tag.
SpecialTagSetup g_setup;

// Sixteen bytes counting up from the seed, so different small seeds give different hashes, none of
// them all zero for the seeds used here.
UniqueID hashOf(int seed) {
    UniqueID hash;
    for (int i = 0; i < 16; i++) hash.data[i] = static_cast<unsigned char>(seed + i);
    return hash;
}

// A seed of 0 leaves the hash as constructed, which stands for a user whose hash is not known. The
// user carries two tags, name and version.
std::unique_ptr<UserMeta> makeUser(uint32_t clientId, uint16_t port, int hashSeed) {
    auto user = std::make_unique<UserMeta>();
    user->clientId = clientId;
    user->port = port;
    if (hashSeed) user->userHash = hashOf(hashSeed);
    user->setNameTag("alice");
    uint32_t version = 61;
    user->setSpecialTag(ST_VERSION, &version);
    return user;
}

// The qualified call bypasses UserMeta's own toNetwork() and writes the tags alone. Both forms end
// with these bytes, so tests can build the expected record around them.
Bytes tagListBytes(UserMeta& user) {
    ByteWriter out;
    user.Meta::toNetwork(out.get());
    return out.bytes();
}

Bytes hashBytes(const UniqueID& hash) { return Bytes(hash.data, hash.data + 16); }

TEST(UserMetaTest, LowIdIsNotStoredOnDiskButSentOnTheWire) {
    // Client ID bytes EF CD AB 00: a low ID.
    auto user = makeUser(0x00ABCDEF, 4662, 1);
    ASSERT_TRUE(user->hasLowId());
    Bytes tags = tagListBytes(*user);
    // On disk the ID and port come first and the hash follows; on the wire the hash leads. A low
    // ID clears the port as well, hence six zero bytes. Port 4662 is 0x1236, sent low byte first
    // as 36 12.
    EXPECT_EQ(diskBytes(*user), concat({{0, 0, 0, 0, 0, 0}, hashBytes(user->userHash), tags}));
    EXPECT_EQ(wireBytes(*user), concat({hashBytes(user->userHash), {0xEF, 0xCD, 0xAB, 0x00, 0x36, 0x12}, tags}));
    // size() has to match the wire form byte for byte.
    EXPECT_EQ(user->size(), static_cast<int>(wireBytes(*user).size()));
}

TEST(UserMetaTest, HighIdIsStoredAsItIs) {
    // 127.0.0.1 with the first octet in the lowest byte.
    auto user = makeUser(0x0100007F, 4662, 1);
    EXPECT_FALSE(user->hasLowId());
    Bytes disk = diskBytes(*user);
    EXPECT_EQ(prefix(disk, 6), (Bytes{0x7F, 0x00, 0x00, 0x01, 0x36, 0x12}));

    UserMeta back;
    ByteReader in(disk);
    ASSERT_TRUE(back.fromDisk(in.get()));
    // Reading must stop exactly at the end of the record, or whatever follows it in a file would
    // be read from the wrong place.
    EXPECT_EQ(in.position(), static_cast<int64_t>(disk.size()));
    EXPECT_EQ(back.clientId, 0x0100007Fu);
    EXPECT_EQ(back.port, 4662);
    EXPECT_EQ(back.userHash, user->userHash);
    EXPECT_STREQ(back.getName(), "alice");
    EXPECT_EQ(diskBytes(back), disk);
}

// The limit between low and high IDs, tested unsigned.
TEST(UserMetaTest, LowIdLimit) {
    // 16777215 is 0x00FFFFFF, the last low ID; one more sets the highest byte. 0xFFFFFFFF would be
    // negative in a signed comparison and wrongly count as low.
    const struct {
        uint32_t id;
        bool low;
    } cases[] = {{0, true}, {16777214, true}, {16777215, true}, {16777216, false}, {0xFFFFFFFF, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        UserMeta user;
        user.clientId = c.id;
        user.port = 1;
        EXPECT_EQ(user.hasLowId(), c.low);
        // The first four bytes on disk are the ID, so they are zero exactly when the ID is low.
        EXPECT_EQ(prefix(diskBytes(user), 4) == Bytes(4, 0), c.low);
    }
}

TEST(UserMetaTest, BothFormsRoundTripAndDropTheMemoryFields) {
    // A high ID, so that the disk form keeps it and both forms can be checked for the same values
    // below.
    auto user = makeUser(0x0A00000A, 4242, 3);
    user->serverIp = 0x01020304;
    user->serverPort = 4661;
    user->verified = 1;
    user->friendState = 2;

    UserMeta copy;
    // Copying in memory keeps the server address, the verified mark and the friend state; the loop
    // below shows that neither stored form carries them.
    copy.assign(user.get());
    EXPECT_EQ(copy.serverIp, 0x01020304u);
    EXPECT_EQ(copy.serverPort, 4661);
    EXPECT_EQ(copy.verified, 1);
    EXPECT_EQ(copy.friendState, 2);
    EXPECT_EQ(wireBytes(copy), wireBytes(*user));
    UserMeta constructed(*user);
    EXPECT_EQ(constructed.verified, 1);
    EXPECT_EQ(constructed.userHash, user->userHash);

    for (bool disk : {true, false}) {
        SCOPED_TRACE(disk);
        Bytes bytes = disk ? diskBytes(copy) : wireBytes(copy);
        UserMeta back;
        ByteReader in(bytes);
        ASSERT_TRUE(disk ? back.fromDisk(in.get()) : back.fromNetwork(in.get()));
        // Writing the record again must give the same bytes, so nothing that is stored gets lost
        // or changed in reading.
        EXPECT_EQ(disk ? diskBytes(back) : wireBytes(back), bytes);
        EXPECT_EQ(back.clientId, 0x0A00000Au);
        EXPECT_EQ(back.port, 4242);
        EXPECT_EQ(back.serverIp, 0u);
        EXPECT_EQ(back.serverPort, 0);
        EXPECT_EQ(back.verified, 0);
        EXPECT_EQ(back.friendState, 0);
        EXPECT_EQ(back.getSpecialInt(ST_VERSION), 61u);
    }
    // Assigning null leaves the object as it was.
    copy.assign(nullptr);
    EXPECT_EQ(copy.verified, 1);
}

TEST(UserMetaTest, DamagedRecordsFail) {
    auto user = makeUser(0x0A00000A, 4242, 3);
    Bytes disk = diskBytes(*user);
    Bytes wire = wireBytes(*user);
    CaptureUI ui;
    // Cuts the record at every length short of the whole. One bound serves both forms, because
    // they hold the same fields and tags in a different order.
    for (size_t length = 0; length < wire.size(); length++) {
        SCOPED_TRACE(length);
        UserMeta a, b;
        ByteReader inDisk(prefix(disk, length)), inWire(prefix(wire, length));
        EXPECT_FALSE(a.fromDisk(inDisk.get()));
        EXPECT_FALSE(b.fromNetwork(inWire.get()));
    }
    // A damaged tag: each form reports on its own channel.
    ui.clear();
    Bytes badDisk = disk, badWire = wire;
    // The ID, port and hash take 22 bytes and the tag count 4, so byte 26 is the type of the first
    // tag, here set to one the reader does not accept.
    badDisk[22 + 4] = 0x63;
    badWire[22 + 4] = 0x63;
    UserMeta a, b;
    ByteReader inDisk(badDisk), inWire(badWire);
    EXPECT_FALSE(a.fromDisk(inDisk.get()));
    EXPECT_FALSE(b.fromNetwork(inWire.get()));
    EXPECT_NE(ui.printed.find("ERROR: Meta::fromDisk()\n"), std::string::npos);
    // Compared as a whole: the network failure must add just this one line to the verbose channel.
    EXPECT_EQ(ui.verbose, "ERROR: Meta::fromNetwork()\n");
}

TEST(UserMetaTest, WireRecordsBeyondTheirLimitsAreRefused) {
    // A record of n int tags.
    auto withTags = [](uint32_t n) {
        auto user = makeUser(0x0100007F, 4662, 1);
        // Removes the name and version tags from makeUser(), so that the record has exactly n
        // tags.
        user->clear();
        for (uint32_t i = 0; i < n; i++) {
            // Each tag needs its own name to be counted separately.
            std::string name = "t" + std::to_string(i);
            uint32_t value = i;
            user->setTag(name.c_str(), &value, MetaTag::TYPE_INT);
        }
        return wireBytes(*user);
    };
    // A record whose one text tag "t" holds n characters: 22 bytes of hash, ID
    // and port, the u32 count, then type byte, u16 name length, the name, u16
    // text length and the text.
    auto withText = [](size_t n) {
        Bytes wire(22, 7);
        // The count of 1 and the lengths are written low byte first. A text of 300 characters,
        // 0x012C, would have the length bytes 2C 01.
        Bytes tag = {1, 0, 0, 0, MetaTag::TYPE_STRING, 1, 0, 't', static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)};
        wire.insert(wire.end(), tag.begin(), tag.end());
        wire.insert(wire.end(), n, 'x');
        return wire;
    };
    // Everything but the text takes 22 + 4 + 1 + 2 + 1 + 2 = 32 bytes, so this text fills the
    // record to exactly MAX_WIRE_BYTES, and one more character passes the limit.
    size_t fits = static_cast<size_t>(UserMeta::MAX_WIRE_BYTES) - 22 - 4 - 1 - 2 - 1 - 2;
    struct Case {
        const char* name;
        Bytes wire;
        bool read;
    } cases[] = {
        {"most tags", withTags(UserMeta::MAX_WIRE_TAGS), true},
        {"one tag too many", withTags(UserMeta::MAX_WIRE_TAGS + 1), false},
        {"most bytes", withText(fits), true},
        {"one byte too many", withText(fits + 1), false},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        UserMeta back;
        ByteReader in(c.wire);
        EXPECT_EQ(back.fromNetwork(in.get()), c.read);
        if (!c.read) {
            // A refused record must not leave some of its tags behind in the object.
            EXPECT_EQ(back.tagCount(), 0);
        }
    }
    // The client's own files keep their records whatever their size.
    auto many = makeUser(0x0100007F, 4662, 1);
    // Runs one past the wire limit, and the name and version tags come on top, so the wire reader
    // would refuse this record.
    for (uint32_t i = 0; i <= UserMeta::MAX_WIRE_TAGS; i++) {
        std::string name = "t" + std::to_string(i);
        many->setTag(name.c_str(), &i, MetaTag::TYPE_INT);
    }
    Bytes stored = diskBytes(*many);
    UserMeta disk;
    ByteReader inDisk(stored);
    EXPECT_TRUE(disk.fromDisk(inDisk.get()));
}

TEST(UserMetaTest, KeptCopiesHoldTheIdentityAndOnlyTheName) {
    auto user = makeUser(0x0100007F, 4662, 1);
    user->serverIp = 0x0A0B0C0D;
    user->serverPort = 4661;
    user->verified = 1;
    user->friendState = 2;
    uint32_t value = 7;
    user->setTag("pr", &value, MetaTag::TYPE_INT);
    UserMeta kept;
    kept.setNameTag("old");
    // Replaces the tags instead of merging them: the old name goes, the new one comes over, and
    // neither "pr" nor the version is copied. The plain fields come over unchanged, so the copy
    // still passes as the same user.
    kept.assignKept(user.get());
    EXPECT_EQ(kept.tagCount(), 1);
    EXPECT_STREQ(kept.getName(), "alice");
    EXPECT_EQ(kept.clientId, user->clientId);
    EXPECT_EQ(kept.port, user->port);
    EXPECT_EQ(kept.serverIp, user->serverIp);
    EXPECT_EQ(kept.serverPort, user->serverPort);
    EXPECT_EQ(kept.userHash, user->userHash);
    EXPECT_EQ(kept.verified, 1);
    EXPECT_EQ(kept.friendState, 2);
    EXPECT_TRUE(kept.isSameUser(user.get()));
    // Without a name the copy has no tag at all.
    UserMeta nameless, copy;
    nameless.clientId = 5;
    copy.assignKept(&nameless);
    EXPECT_EQ(copy.tagCount(), 0);
    EXPECT_EQ(copy.clientId, 5u);
}

TEST(UserMetaTest, SameUser) {
    // With equal high IDs the port decides, and differing hashes do not matter. A low ID only has
    // meaning on its own server, so the server addresses must match too. Where the IDs do not
    // settle it, equal hashes do, but two zero hashes prove nothing because they only mean that
    // neither is known.
    const struct {
        const char* what;
        uint32_t ownId, otherId;
        uint16_t ownPort, otherPort;
        uint32_t ownServer, otherServer;
        int ownHash, otherHash;
        bool same;
    } cases[] = {
        {"high ID and port equal, hashes differ", 0x0100007F, 0x0100007F, 10, 10, 1, 2, 1, 2, true},
        {"high ID equal, port differs", 0x0100007F, 0x0100007F, 10, 11, 1, 1, 0, 0, false},
        {"IDs differ, same non-zero hash", 0x0100007F, 0x0200007F, 10, 10, 1, 1, 5, 5, true},
        {"IDs differ, zero hashes", 0x0100007F, 0x0200007F, 10, 10, 1, 1, 0, 0, false},
        {"low IDs on the same server", 1234, 1234, 10, 10, 7, 7, 0, 0, true},
        {"low IDs on different servers", 1234, 1234, 10, 10, 7, 8, 0, 0, false},
        {"low IDs on different servers, same hash", 1234, 1234, 10, 10, 7, 8, 9, 9, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto own = makeUser(c.ownId, c.ownPort, c.ownHash);
        auto other = makeUser(c.otherId, c.otherPort, c.otherHash);
        own->serverIp = c.ownServer;
        other->serverIp = c.otherServer;
        EXPECT_EQ(own->isSameUser(other.get()), c.same);
    }
    UserMeta user;
    EXPECT_FALSE(user.isSameUser(nullptr));
}

TEST(UserMetaTest, DumpShowsAddressesAndHash) {
    auto user = makeUser(0x0100007F, 4662, 0);
    user->serverIp = 0x0403020A;
    user->serverPort = 4661;
    CaptureUI ui;
    user->dump();
    // Addresses print from the lowest byte up: 0x0403020A holds 0A 02 03 04 and shows as 10.2.3.4.
    // The tags arrive separately, in the flushed text checked next.
    EXPECT_EQ(ui.lines, "IP: 127.0.0.1 : 4662\nBIP: 10.2.3.4 : 4661\nID: 00000000000000000000000000000000\n");
    EXPECT_EQ(ui.flushed, "Name: alice\nVersion: 61\n");
}

// The list takes raw pointers given up by release(), so TearDown() frees the users, even when an
// ASSERT has ended the test early.
class UserListTest : public ::testing::Test {
protected:
    void TearDown() override { list.deleteAll(); }
    UserList list;
};

TEST_F(UserListTest, FindAndForgetLowIds) {
    list.add(makeUser(55, 1, 0).release());      // low ID on server 9, no hash
    list.add(makeUser(55, 2, 4).release());      // same low ID, known hash
    list.add(makeUser(56, 3, 0).release());      // another low ID
    list.add(makeUser(55, 4, 0).release());      // same ID on another server
    // Puts the first three users on server 9; the fourth stays apart, so it shares only the ID
    // with the first two.
    for (int i = 0; i < 3; i++) static_cast<UserMeta*>(static_cast<Meta*>(list.getList()->get(i)))->serverIp = 9;
    UserMeta* taken = static_cast<UserMeta*>(static_cast<Meta*>(list.getList()->get(0)));

    EXPECT_EQ(list.findByHash(hashOf(4))->port, 2);
    EXPECT_EQ(list.findByHash(hashOf(5)), nullptr);
    // Without the low ID, a user lacking a hash cannot be recognised again and leaves the list.
    // The second user has a hash, so it stays with its ID and server address cleared. The third
    // has another ID and the fourth another server, so neither is touched.
    list.forgetLowId(9, 55);
    // The user without a hash is taken out, not deleted.
    ASSERT_FALSE(list.getList()->contains(taken));
    // The test owns this user now. The check above has to come first: were it still listed,
    // TearDown() would delete it a second time.
    delete taken;
    ASSERT_EQ(list.count(), 3);
    UserMeta* kept = list.findByHash(hashOf(4));
    EXPECT_EQ(kept->clientId, 0u);
    EXPECT_EQ(kept->serverIp, 0u);
    // The removal moved the later users down by one, so the former third and fourth are now at 1
    // and 2.
    EXPECT_EQ(static_cast<UserMeta*>(static_cast<Meta*>(list.getList()->get(1)))->clientId, 56u);
    EXPECT_EQ(static_cast<UserMeta*>(static_cast<Meta*>(list.getList()->get(2)))->clientId, 55u);
}

TEST_F(UserListTest, ListsRoundTripAndCopiesKeepUsersWhole) {
    // High IDs, so the disk form keeps them and the lists can be compared byte for byte.
    for (int i = 0; i < 3; i++) list.add(makeUser(0x0100007F + static_cast<uint32_t>(i), 4662, i + 1).release());
    Bytes disk = diskBytes(list);
    Bytes wire = wireBytes(list);
    EXPECT_EQ(disk[0], 0x0E);
    UserList fromDisk, fromWire;
    ByteReader a(disk), b(wire);
    ASSERT_TRUE(fromDisk.fromDisk(a.get()));
    ASSERT_TRUE(fromWire.fromNetwork(b.get()));
    EXPECT_EQ(diskBytes(fromDisk), disk);
    EXPECT_EQ(wireBytes(fromWire), wire);

    UserList copy;
    copy.copyFrom(&list);
    EXPECT_EQ(wireBytes(copy), wire);
    // The copy must hold user objects of its own; with shared pointers, deleting both lists would
    // free each user twice.
    EXPECT_NE(copy.getList()->get(0), list.getList()->get(0));
    // TearDown() only empties the fixture's list, so these local ones are emptied here.
    fromDisk.deleteAll();
    fromWire.deleteAll();
    copy.deleteAll();
}

}  // namespace
