// The memory of slot requests: one ICLT_SLOT_REQUEST per user and window
// whatever the number of downloads, the window's exact edge, the reported rank
// and the four ways a record is forgotten.
#include <gtest/gtest.h>

#include <cstring>

#include "common/digest/UniqueID.h"
#include "download/peer/PeerOpcode.h"
#include "download/sources/SourceList.h"
#include "tests/download/peer_capture.h"

namespace {

struct Clock {
    int64_t now = 5000;
};

// A list whose clock the test moves.
struct Memory {
    // The callback given to the list reads this clock through the captured `this`, so a `Memory`
    // has to stay where it was built: a copy's list would still read the clock of the first one.
    // Declared before the list, the clock also outlives it.
    Clock clock;
    SourceList list;
    Memory() {
        list.setClock([this] { return clock.now; });
    }
};

UniqueID fileHash(uint8_t first) {
    UniqueID hash;
    hash.data[0] = first;
    return hash;
}

// A connected user: high ID, port, server, user hash.
void describe(CapturePeer& peer, uint32_t id, uint16_t port, uint8_t hashByte) {
    // Writes straight into the peer's own user, so it has to run before `askForSlot`, which copies
    // that user into the record.
    UserMeta* user = peer.getUser();
    user->clientId = id;
    user->port = port;
    user->serverIp = 0x0A0B0C0D;
    user->userHash.data[0] = hashByte;
    user->verified = 1;
}

int slotRequests(CapturePeer& peer) {
    int count = 0;
    // A slot request is 22 bytes: 1 for the protocol, 4 for the length, 1 for the opcode and 16
    // for the file hash. The size is compared first, so `packet[5]` is never read from a shorter
    // packet.
    for (const Bytes& packet : peer.sent())
        if (packet.size() == 22 && packet[5] == ICLT_SLOT_REQUEST) count++;
    return count;
}

TEST(SourceList, AsksEachUserOncePerWindowWhateverTheFile) {
    Memory m;
    CapturePeer peer;
    describe(peer, 0x0100007F, 4662, 7);

    m.list.askForSlot(&peer, fileHash(1));
    m.list.askForSlot(&peer, fileHash(2));  // a second download, same user
    ASSERT_EQ(slotRequests(peer), 1);
    Bytes packet = peer.sent()[0];
    EXPECT_EQ(packet[0], PEER_PROTOCOL);
    // The length counts what follows it: 22 - 5 = 17, the opcode and the hash.
    EXPECT_EQ(get32(packet, 1), 17u);
    EXPECT_EQ(packet[6], 1);  // the first download's hash
    ASSERT_EQ(m.list.count(), 1);

    // The record is a copy of the connection's user, verified flag included.
    SourceRecord* record = m.list.findRecent(peer.getUser());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->user.verified, 1);
    EXPECT_EQ(record->queueRank, 0u);
    EXPECT_EQ(record->timeAsked, 5000u);

    m.list.askForSlot(nullptr, fileHash(3));
    EXPECT_EQ(m.list.count(), 1);
}

TEST(SourceList, WindowEndsAtExactly1200000) {
    Memory m;
    CapturePeer peer;
    describe(peer, 0x0100007F, 4662, 7);
    m.list.askForSlot(&peer, fileHash(1));

    // The record is 1199999 ms old here, the last age that still counts as recent. The repeated
    // ask sends nothing and must not restart the window either, or the record would still be found
    // one millisecond later.
    m.clock.now = 5000 + 1199999;
    EXPECT_NE(m.list.findRecent(peer.getUser()), nullptr);
    m.list.askForSlot(&peer, fileHash(1));
    EXPECT_EQ(slotRequests(peer), 1);

    // An age of exactly 1200000 is already outside the window. The search comes before the count
    // because it is the search that drops the record; with it gone, the next ask sends a second
    // packet.
    m.clock.now = 5000 + 1200000;
    EXPECT_EQ(m.list.findRecent(peer.getUser()), nullptr);
    EXPECT_EQ(m.list.count(), 0);  // dropped by the search that found it
    m.list.askForSlot(&peer, fileHash(1));
    EXPECT_EQ(slotRequests(peer), 2);
}

TEST(SourceList, RankIsKeptForTheUsersRecord) {
    Memory m;
    CapturePeer peer;
    describe(peer, 0x0100007F, 4662, 7);
    m.list.setRank(peer.getUser(), 9);  // nobody asked: nothing kept
    EXPECT_EQ(m.list.count(), 0);
    m.list.askForSlot(&peer, fileHash(1));
    m.list.setRank(peer.getUser(), 42);
    EXPECT_EQ(m.list.findRecent(peer.getUser())->queueRank, 42u);
}

TEST(SourceList, EachRemovalForgetsItsFirstMatchOnly) {
    struct Case {
        const char* name;
        void (*remove)(SourceList&, CapturePeer&);
    };
    // Lambdas without captures convert to plain function pointers, so each row takes its key from
    // the peer it is passed.
    const Case cases[] = {
        {"connection", [](SourceList& l, CapturePeer& p) { l.removeConnection(&p); }},
        {"user", [](SourceList& l, CapturePeer& p) { l.removeUser(p.getUser()); }},
        {"address", [](SourceList& l, CapturePeer& p) { l.removeAddress(p.getUser()->clientId, p.getUser()->port); }},
        {"id and server",
         [](SourceList& l, CapturePeer& p) { l.removeIdServer(p.getUser()->serverIp, p.getUser()->clientId); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Memory m;
        CapturePeer first, second;
        describe(first, 0x0100007F, 4662, 7);
        // Differs from the first user in ID, port and hash but shares its server, so the "id and
        // server" row passes only if the ID is compared too.
        describe(second, 0x0200007F, 4663, 8);
        m.list.askForSlot(&first, fileHash(1));
        m.list.askForSlot(&second, fileHash(1));
        ASSERT_EQ(m.list.count(), 2);
        c.remove(m.list, first);
        EXPECT_EQ(m.list.count(), 1);
        EXPECT_EQ(m.list.findRecent(first.getUser()), nullptr);
        EXPECT_NE(m.list.findRecent(second.getUser()), nullptr);
    }
    Memory m;
    CapturePeer peer;
    describe(peer, 0x0100007F, 4662, 7);
    m.list.askForSlot(&peer, fileHash(1));
    // Near misses: no connection, the right ID with a wrong port, and the right ID with a wrong
    // server. None may remove the record.
    m.list.removeConnection(nullptr);
    m.list.removeAddress(0x0100007F, 1);
    m.list.removeIdServer(0x01020304, 0x0100007F);
    EXPECT_EQ(m.list.count(), 1);
    m.list.clear();
    EXPECT_EQ(m.list.count(), 0);
}

TEST(SourceList, FoundByUserHash) {
    Memory m;
    CapturePeer peer;
    describe(peer, 0x0100007F, 4662, 7);
    m.list.askForSlot(&peer, fileHash(1));
    // The other 15 bytes are zero, so a match needs the user's hash to be zero after its first
    // byte too.
    unsigned char hash[16] = {7};
    EXPECT_NE(m.list.findByHash(hash), nullptr);
    hash[0] = 8;
    EXPECT_EQ(m.list.findByHash(hash), nullptr);
    EXPECT_EQ(m.list.findByHash(nullptr), nullptr);
}

}  // namespace
