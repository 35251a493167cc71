// The peer connection's handshake, checksum, references and idle close, driven
// without sockets: packets go in through the first-packet handler and the replies
// are read back from the send queue.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/core/capture_ui.h"
#include "common/meta/MetaTag.h"
#include "common/meta/OneByteTags.h"
#include "core/CoreOptions.h"
#include "core/MessageQ.h"
#include "download/peer/ClientPool.h"
#include "download/peer/HelloChecksum.h"
#include "download/peer/Peer.h"
#include "download/peer/PeerDoor.h"
#include "download/peer/PeerDoorPolicy.h"
#include "download/peer/PeerOpcode.h"
#include "net/TCPPacket.h"
#include "zqmin/memory/zq_memory.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A peer whose queued packets and close request the test can see.
class TestPeer : public Peer {
public:
    using Peer::Peer;
    std::vector<Bytes> queued() {
        std::vector<Bytes> out;
        LLsafe::Guard queue(sendQueue);
        for (LLNode* n = nullptr; void* p = queue.next(n);) {
            TCPPacket* packet = static_cast<TCPPacket*>(p);
            if (packet->isClose()) out.push_back(Bytes{});
            else out.emplace_back(packet->data(), packet->data() + packet->getSize());
        }
        return out;
    }
    bool closeAfterSendQueued() {
        for (const Bytes& b : queued())
            if (b.empty()) return true;
        return false;
    }
    bool closingNow() const { return closeNowFlag; }
    // Feeds one packet payload (opcode first) as the reader would.
    bool feed(const Bytes& payload, bool first = true) {
        Bytes copy = payload;
        zq_ram_file_class in(copy.data(), static_cast<int>(copy.size()), 0);
        int opcode = in.read_8();
        return first ? processFirstPacket(opcode, &in) : processPacket(opcode, &in);
    }
};

// Listens to the program's client pool, holding each new peer unless told not to.
class FakePool : public PeerEventHandler {
public:
    FakePool() { g_clientPool.addListener(this); }
    ~FakePool() { g_clientPool.removeListener(this); }
    void newPeer(Peer* peer) override {
        added++;
        if (hold) peer->addRef("listener");
    }
    void peerGone(Peer*) override { removed++; }
    bool hold = true;
    int added = 0, removed = 0;
};

// A user record of another client with the "pr" tag.
void fillRemote(UserMeta& u, uint32_t id, uint16_t port, const char* name) {
    for (int i = 0; i < 16; i++) u.userHash.data[i] = static_cast<unsigned char>(0xA0 + i);
    u.clientId = id;
    u.port = port;
    u.setName(name);
    uint32_t one = 1;
    u.setTag("pr", &one, MetaTag::TYPE_INT);
}

Bytes recordBytes(UserMeta& u) {
    zq_ram_file_class out(nullptr, 0, 256);
    EXPECT_TRUE(u.toNetwork(&out));
    Bytes b(out.buffer(), out.buffer() + out.size());
    zq_free(out.buffer());
    return b;
}

void put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A hello (or answer) payload with a correct check for the record's port.
Bytes helloPayload(UserMeta& u, bool answer, uint32_t serverIp = 0x04030201, uint16_t serverPort = 4661) {
    Bytes b{static_cast<uint8_t>(answer ? ICLT_HELLO_ANSWER : ICLT_HELLO)};
    if (!answer) b.push_back(16);
    Bytes rec = recordBytes(u);
    b.insert(b.end(), rec.begin(), rec.end());
    put32(b, serverIp);
    b.push_back(serverPort & 0xFF);
    b.push_back(serverPort >> 8);
    put32(b, 0);
    helloChecksum(b.data(), static_cast<int>(b.size()), static_cast<int16_t>(u.port));
    return b;
}

uint32_t le32(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

class PeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_coreOptions.newIdentity();
        g_coreOptions.setUserName("tester");
        g_coreOptions.setOwnId(0x0100007F);
        g_coreOptions.setOwnPort(4662);
        g_coreOptions.setServerIp(0x0A0B0C0D);
        g_coreOptions.setServerPort(4242);
    }
    CaptureUI ui;
    FakePool pool;
};

}  // namespace

TEST(HelloChecksum, KnownVectors) {
    struct Case {
        int16_t seed;
        Bytes check;
    } cases[] = {{4662, {0xF6, 0x7B, 0xC9, 0xB0}}, {static_cast<int16_t>(40000), {0x5E, 0xA9, 0x93, 0xD9}}};
    for (const Case& c : cases) {
        Bytes b{0x4C, 0x01, 0x02, 0x03, 0, 0, 0, 0};
        EXPECT_FALSE(helloChecksum(b.data(), 8, c.seed));
        EXPECT_EQ(Bytes(b.begin() + 4, b.end()), c.check) << c.seed;
        // The reader accepts what the writer left, and nothing else.
        EXPECT_TRUE(helloChecksum(b.data(), 8, c.seed));
        for (int i = 0; i < 8; i++) {
            Bytes bad = b;
            bad[i] ^= 0x01;
            EXPECT_FALSE(helloChecksum(bad.data(), 8, c.seed)) << "byte " << i;
        }
    }
}

TEST(HelloChecksum, UnsignedSeedIsRejectedAndShortInputHoldsNoCheck) {
    // A writer that used 40000 unsigned as its seed: no 16-bit seed matches it,
    // in particular not the negative one the reader uses.
    Bytes b{0x4C, 0x01, 0x02, 0x03, 0, 0, 0, 0};
    int32_t x = 40000, c = b[0], p = 0;
    for (int i = 0; i <= 6; i++) {
        x = (x * 4637 + 2803) % 255;
        int32_t d = (b[i] + 7741) % 255;
        c = ((((p + c) & 0xFF) ^ d) - x) & 0xFF;
        p = c;
        if (i >= 3) b[i + 1] = static_cast<uint8_t>(c);
    }
    EXPECT_FALSE(helloChecksum(b.data(), 8, static_cast<int16_t>(40000)));
    Bytes tiny{1, 2, 3, 4};
    EXPECT_FALSE(helloChecksum(tiny.data(), 4, 0));
    EXPECT_EQ(tiny, (Bytes{1, 2, 3, 4}));
    EXPECT_FALSE(helloChecksum(nullptr, 10, 0));
}

TEST_F(PeerTest, HelloOnConnectCarriesOwnRecordServerAndCheck) {
    TestPeer peer(0x0200007F, 5000, false);
    peer.onConnected();
    auto q = peer.queued();
    ASSERT_EQ(q.size(), 1u);
    Bytes& h = q[0];
    int rec = g_coreOptions.getOwnMetaSize();
    ASSERT_EQ(h.size(), static_cast<size_t>(5 + rec + 12));
    EXPECT_EQ(h[0], 0xE3);
    EXPECT_EQ(le32(h, 1), static_cast<uint32_t>(rec + 12));
    EXPECT_EQ(h[5], ICLT_HELLO);
    EXPECT_EQ(h[6], 16);
    // The record reads back as the own record, "pr" = 1 included.
    Bytes payload(h.begin() + 5, h.end());
    zq_ram_file_class in(payload.data(), static_cast<int>(payload.size()), 0);
    in.seek(2);
    UserMeta own;
    ASSERT_TRUE(own.fromNetwork(&in));
    EXPECT_TRUE(own.userHash == g_coreOptions.getOwnUser()->userHash);
    EXPECT_EQ(own.clientId, 0x0100007Fu);
    EXPECT_EQ(own.port, 4662);
    EXPECT_EQ(own.getInt("pr"), 1u);
    EXPECT_STREQ(own.getName(), "tester");
    EXPECT_EQ(in.read_32(), 0x0A0B0C0Du);
    EXPECT_EQ(in.read_16(), 4242);
    EXPECT_EQ(in.tell() + 4, in.size());
    EXPECT_TRUE(helloChecksum(payload.data(), static_cast<int>(payload.size()), 4662));
}

TEST_F(PeerTest, HelloIsAnsweredVerifiedAndRegistered) {
    TestPeer peer(nullptr);
    UserMeta remote;
    fillRemote(remote, 0x0300007F, 40000, "alice");
    ASSERT_TRUE(peer.feed(helloPayload(remote, false)));
    EXPECT_TRUE(peer.isVerified());
    EXPECT_EQ(peer.getPr(), 1u);
    EXPECT_EQ(peer.getUser()->port, 40000);
    EXPECT_EQ(peer.getUser()->serverIp, 0x04030201u);
    EXPECT_EQ(peer.getUser()->serverPort, 4661);
    EXPECT_EQ(peer.getIP(), 0x0300007Fu);
    EXPECT_STREQ(peer.getIPText(), "127.0.0.3");
    EXPECT_EQ(pool.added, 1);
    auto q = peer.queued();
    // The answer, then the ID mismatch: no socket, so the ID is not the address.
    ASSERT_EQ(q.size(), 2u);
    Bytes& a = q[0];
    int rec = g_coreOptions.getOwnMetaSize();
    ASSERT_EQ(a.size(), static_cast<size_t>(5 + rec + 11));
    EXPECT_EQ(le32(a, 1), static_cast<uint32_t>(rec + 11));
    EXPECT_EQ(a[5], ICLT_HELLO_ANSWER);
    Bytes payload(a.begin() + 5, a.end());
    EXPECT_TRUE(helloChecksum(payload.data(), static_cast<int>(payload.size()), 4662));
    EXPECT_EQ(q[1], (Bytes{0xE3, 1, 0, 0, 0, ICLT_ID_MISMATCH}));
}

TEST_F(PeerTest, HelloAnswerCompletesOutgoingHandshake) {
    TestPeer peer(0x0300007F, 40000, false);
    UserMeta remote;
    fillRemote(remote, 0x1234, 40000, "bob");  // a low ID is never checked
    ASSERT_TRUE(peer.feed(helloPayload(remote, true)));
    EXPECT_TRUE(peer.isVerified());
    EXPECT_EQ(peer.getUser()->clientId, 0x1234u);
    EXPECT_EQ(pool.added, 1);
    EXPECT_TRUE(peer.queued().empty());
    // A later answer reads the record again; the pool reports the double
    // registration and does not tell its listeners again.
    fillRemote(remote, 0x1235, 40000, "bob2");
    ASSERT_TRUE(peer.feed(helloPayload(remote, true), false));
    EXPECT_EQ(pool.added, 1);
    EXPECT_EQ(ui.verbose, "Peer already on list\n");
    EXPECT_STREQ(peer.getUser()->getName(), "bob2");
}

TEST_F(PeerTest, WrongOrMissingCheckLeavesThePeerUnverifiedButConnected) {
    UserMeta remote;
    fillRemote(remote, 0x1234, 4662, "carol");
    Bytes good = helloPayload(remote, false);
    Bytes wrong = good;
    wrong.back() ^= 0xFF;
    Bytes missing(good.begin(), good.end() - 4);
    Bytes partial(good.begin(), good.end() - 1);
    Bytes extra = good;
    extra.push_back(0x55);
    struct Case {
        const char* what;
        Bytes payload;
        bool verified;
    } cases[] = {{"good", good, true}, {"wrong", wrong, false}, {"missing", missing, false},
                 {"partial", partial, false}, {"trailing bytes", extra, true}};
    for (const Case& c : cases) {
        TestPeer peer(nullptr);
        EXPECT_TRUE(peer.feed(c.payload)) << c.what;
        EXPECT_EQ(peer.isVerified(), c.verified) << c.what;
        ASSERT_FALSE(peer.queued().empty()) << c.what;
        EXPECT_EQ(peer.queued()[0][5], ICLT_HELLO_ANSWER) << c.what;
    }
}

TEST_F(PeerTest, BadFirstPacketsCloseWithoutAnswer) {
    UserMeta remote;
    fillRemote(remote, 0x1234, 4662, "dave");
    Bytes good = helloPayload(remote, false);
    Bytes noMarker = good;
    noMarker[1] = 15;
    Bytes otherOpcode = good;
    otherOpcode[0] = ICLT_PING;
    Bytes hugeCount{ICLT_HELLO, 16};
    hugeCount.insert(hugeCount.end(), 22, 0);  // hash, id, port
    put32(hugeCount, 0xFFFFFFFF);              // tag count far beyond the bytes
    Bytes badString = hugeCount;
    badString.resize(24);
    put32(badString, 1);
    badString.insert(badString.end(), {2, 1, 0, 1, 0xFF, 0xFF});  // string tag, length 0xFFFF
    struct Case {
        const char* what;
        Bytes payload;
    } cases[] = {{"wrong marker", noMarker},
                 {"other opcode", otherOpcode},
                 {"opcode only", Bytes{ICLT_HELLO}},
                 {"cut in the record", Bytes(good.begin(), good.begin() + 20)},
                 {"cut before the server port", Bytes(good.begin(), good.end() - 5)},
                 {"tag count beyond the packet", hugeCount},
                 {"unreadable tag", badString},
                 {"answer cut in the record", Bytes{ICLT_HELLO_ANSWER, 1, 2, 3}}};
    for (const Case& c : cases) {
        TestPeer peer(nullptr);
        EXPECT_FALSE(peer.feed(c.payload)) << c.what;
        EXPECT_TRUE(peer.queued().empty()) << c.what;
    }
    EXPECT_EQ(pool.added, 0);
}

// The first packet is bounded by the largest hello: the reader refuses a longer
// one before reading it, so the bound is exactly what the record check takes.
TEST_F(PeerTest, TheFirstPacketBoundIsTheLargestHelloTheRecordCheckTakes) {
    for (bool answer : {false, true}) {
        Bytes head{static_cast<uint8_t>(answer ? ICLT_HELLO_ANSWER : ICLT_HELLO)};
        if (!answer) head.push_back(Peer::HELLO_MARKER);
        for (uint32_t length : {Peer::FIRST_PACKET_MOST - (answer ? 1 : 0), Peer::FIRST_PACKET_MOST + 1}) {
            Bytes payload = head;
            payload.resize(length, 0);  // an empty record, then bytes up to that size
            ui.clear();
            TestPeer peer(nullptr);
            EXPECT_EQ(peer.firstPacketLimit(), Peer::FIRST_PACKET_MOST);
            bool kept = peer.feed(payload);
            bool tooLarge = ui.verbose.find("User record too large") != std::string::npos;
            EXPECT_EQ(tooLarge, length > Peer::FIRST_PACKET_MOST) << length << (answer ? " answer" : " hello");
            if (tooLarge) {
                EXPECT_FALSE(kept);
            }
        }
    }
}

TEST_F(PeerTest, SecondConnectionOfAUserIsRefused) {
    TestPeer first(0x0300007F, 4662, false);
    UserMeta remote;
    fillRemote(remote, 0x0300007F, 4662, "erin");
    ASSERT_TRUE(first.feed(helloPayload(remote, true)));
    TestPeer second(nullptr);
    EXPECT_FALSE(second.feed(helloPayload(remote, false)));
    EXPECT_TRUE(second.queued().empty());
    EXPECT_EQ(pool.added, 1);
}

TEST_F(PeerTest, IdleClose) {
    {
        // One that dialled in has a short time to say hello.
        TestPeer silent(nullptr);
        silent.clock(Peer::HELLO_TIME_LIMIT_MS);
        EXPECT_FALSE(silent.closingNow());
        silent.clock(1);
        EXPECT_TRUE(silent.closingNow());
    }
    {
        // An outgoing one that hears nothing lasts until the idle limit.
        TestPeer dialled(0x0300007F, 4662, false);
        dialled.clock(Peer::IDLE_LIMIT - Peer::IDLE_START);
        EXPECT_FALSE(dialled.closingNow());
        dialled.clock(1);
        EXPECT_TRUE(dialled.closingNow());
    }
    {
        // Its hello ends the short time: then only the idle limit counts.
        TestPeer greeted(nullptr);
        UserMeta remote;
        fillRemote(remote, 0x1234, 4662, "gus");
        greeted.clock(Peer::HELLO_TIME_LIMIT_MS - 1);
        ASSERT_TRUE(greeted.feed(helloPayload(remote, false)));
        greeted.clock(Peer::IDLE_LIMIT - 1);
        EXPECT_FALSE(greeted.closingNow());
    }
    {
        TestPeer talking(nullptr);
        UserMeta remote;
        fillRemote(remote, 0x1234, 4662, "fay");
        ASSERT_TRUE(talking.feed(helloPayload(remote, false)));
        for (int i = 0; i < 5; i++) {
            talking.clock(Peer::IDLE_LIMIT - 1000);
            talking.resetIdleTime();
        }
        talking.clock(Peer::IDLE_LIMIT - 1);
        EXPECT_FALSE(talking.closingNow());
        talking.clock(1);
        EXPECT_TRUE(talking.closingNow());
    }
    {
        TestPeer partner(0x0300007F, 4662, false);
        partner.setKeep(true);
        EXPECT_EQ(partner.getIdleTime(), 0);
        for (int i = 0; i < 100; i++) partner.clock(1 << 30);
        EXPECT_FALSE(partner.closingNow());
        partner.setKeep(false);
        partner.clock(0x7FFFFFFF);
        partner.clock(0x7FFFFFFF);
        EXPECT_TRUE(partner.closingNow());
        EXPECT_GT(partner.getIdleTime(), Peer::IDLE_LIMIT);
    }
}

TEST_F(PeerTest, ReferencesCloseOnlyConnectionsThatDoNotLinger) {
    TestPeer outgoing(0x0300007F, 4662, false);
    EXPECT_FALSE(outgoing.isDroppable());
    outgoing.addRef("a");
    outgoing.addRef("b");
    outgoing.release("a");
    EXPECT_FALSE(outgoing.closeAfterSendQueued());
    outgoing.release("b");
    EXPECT_TRUE(outgoing.closeAfterSendQueued());
    // Held again before the close was carried out (a slot offered right behind
    // a queue rank): the close is taken back, so what follows is sent.
    outgoing.addRef("c");
    EXPECT_FALSE(outgoing.closeAfterSendQueued());
    outgoing.sendNoSlot();
    EXPECT_EQ(outgoing.queued().size(), 1u);
    outgoing.release("c");
    EXPECT_TRUE(outgoing.closeAfterSendQueued());
    // A close that made room for others stays whoever takes the peer.
    outgoing.markDropped();
    outgoing.addRef("d");
    EXPECT_TRUE(outgoing.closeAfterSendQueued());

    TestPeer accepted(nullptr);
    EXPECT_TRUE(accepted.getLingers());
    EXPECT_TRUE(accepted.isDroppable());
    accepted.addRef("a");
    EXPECT_FALSE(accepted.isDroppable());
    accepted.release("a");
    EXPECT_TRUE(accepted.isDroppable());
    EXPECT_FALSE(accepted.closeAfterSendQueued());

    // An outgoing connection that nobody holds after registration is closed.
    pool.hold = false;
    TestPeer unheld(0x0300007F, 4662, false);
    UserMeta remote;
    fillRemote(remote, 0x0300007F, 4662, "gus");
    ASSERT_TRUE(unheld.feed(helloPayload(remote, true)));
    EXPECT_TRUE(unheld.closeAfterSendQueued());
}

TEST_F(PeerTest, ClientIdNameAndMismatch) {
    TestPeer peer(0x0300007F, 4662, false);
    peer.setClientId(0x04030201);
    EXPECT_EQ(peer.getUser()->clientId, 0x04030201u);
    EXPECT_STREQ(peer.getIPText(), "1.2.3.4");
    peer.setClientId(0);  // no socket: no remote address to stand in
    EXPECT_EQ(peer.getUser()->clientId, 0u);
    peer.checkClientId();
    EXPECT_TRUE(peer.queued().empty());

    peer.setClientId(0x04030201);
    peer.getUser()->port = 40000;
    peer.getUser()->setName("hal");
    uint32_t version = 61;
    peer.getUser()->setSpecialTag(ST_VERSION, &version);
    zq_str text;
    peer.name(text);
    EXPECT_STREQ(text.c_str(), "hal [1.2.3.4:-25536] (60000) 61 (0.00,0.00) [0] keep: 0");
    TestPeer nameless(nullptr);
    nameless.displayName(text);
    EXPECT_STREQ(text.c_str(), "????");
}

namespace {
struct AddressCatcher : MessageHandler {
    void handle(Message* m) override {
        PeerAddress* a = static_cast<PeerAddress*>(m->data);
        ip = a->ip;
        port = a->port;
        delete a;
    }
    uint32_t ip = 0;
    int port = 0;
};
}  // namespace

TEST_F(PeerTest, FailedConnectPostsTheDialledAddress) {
    AddressCatcher catcher;
    g_messageQ.setHandler(&catcher, MSG_CONNECT_FAILED);
    {
        TestPeer peer(0x0300007F, 4711, false);
        peer.onConnectFailed();
    }
    EXPECT_TRUE(g_messageQ.run(0));
    g_messageQ.setHandler(nullptr, MSG_CONNECT_FAILED);
    EXPECT_EQ(catcher.ip, 0x0300007Fu);
    EXPECT_EQ(catcher.port, 4711);
}

TEST(PeerDoor, AdmitsBelowTheConnectionCeiling) {
    struct Case {
        int connections, max;
        bool admitted;
    } cases[] = {{54, 45, true}, {55, 45, false}, {9, 5, true}, {10, 5, false}, {0, 0, false},
                 {3, 2, true},   {4, 2, false},   {0, 0x7FFFFFFF, true}};
    for (const Case& c : cases)
        EXPECT_EQ(PeerDoor::admits(c.connections, c.max), c.admitted) << c.connections << "/" << c.max;
}

// The descriptor limit less the reserve, or half of a small limit: the files a
// download opens always have descriptors left.
TEST(PeerDoor, ConnectionsLeaveDescriptorsForFiles) {
    struct Case {
        int limit, cap;
    } cases[] = {{1024, 1024 - ClientPool::FILE_DESCRIPTOR_RESERVE},
                 {2 * ClientPool::FILE_DESCRIPTOR_RESERVE, ClientPool::FILE_DESCRIPTOR_RESERVE},
                 {64, 32}, {20, 10}, {1, 1}, {0, 0}, {0x7FFFFFFF, 0x7FFFFFFF - ClientPool::FILE_DESCRIPTOR_RESERVE}};
    for (const Case& c : cases) EXPECT_EQ(ClientPool::connectionCap(c.limit), c.cap) << c.limit;
}

TEST(PeerDoor, IsTheProgramsDoorWhileItExists) {
    {
        PeerDoor door(0);
        EXPECT_EQ(g_peerDoor, &door);
    }
    EXPECT_EQ(g_peerDoor, nullptr);
}

// Who may come in through the peer door: a bound for each address, and when
// the door is full the oldest connection that has not said hello makes room.
TEST(PeerDoorPolicy, BoundsEachAddressAndMakesRoomWithTheOldestSilentConnection) {
    PeerDoorPolicy door;
    const uint32_t stranger = 0x0900007F, honest = 0x0200007F;
    int ids[2 * PeerDoorPolicy::MAX_CONNECTIONS_PER_ADDRESS + 4];
    int next = 0;
    // One address fills its share; one more is refused while the door has room.
    for (int i = 0; i < PeerDoorPolicy::MAX_CONNECTIONS_PER_ADDRESS; ++i) {
        EXPECT_EQ(door.decide(stranger, false).verdict, PeerDoorPolicy::ADMIT);
        door.admitted(&ids[next++], stranger);
    }
    EXPECT_EQ(door.heldBy(stranger), PeerDoorPolicy::MAX_CONNECTIONS_PER_ADDRESS);
    EXPECT_EQ(door.decide(stranger, false).verdict, PeerDoorPolicy::REFUSE_ADDRESS_FULL);
    EXPECT_EQ(door.decide(stranger, true).verdict, PeerDoorPolicy::REFUSE_ADDRESS_FULL);
    // The first two said hello; the door is full: an honest newcomer evicts
    // the oldest that did not, and that one no longer counts for its address.
    door.saidHello(&ids[0]);
    door.saidHello(&ids[1]);
    PeerDoorPolicy::Decision d = door.decide(honest, true);
    EXPECT_EQ(d.verdict, PeerDoorPolicy::ADMIT_EVICTING);
    EXPECT_EQ(d.evicted, &ids[2]);
    door.admitted(&ids[next++], honest);
    EXPECT_EQ(door.leavingCount(), 1);
    EXPECT_EQ(door.heldBy(stranger), PeerDoorPolicy::MAX_CONNECTIONS_PER_ADDRESS - 1);
    EXPECT_EQ(door.decide(honest, true).evicted, &ids[3]);
    // Gone: no longer held nor leaving.
    door.gone(&ids[2]);
    door.gone(&ids[3]);
    EXPECT_EQ(door.leavingCount(), 0);
    EXPECT_EQ(door.count(), PeerDoorPolicy::MAX_CONNECTIONS_PER_ADDRESS - 1);
    // Once every connection said hello, a full door refuses.
    for (int i = 0; i < next; ++i) door.saidHello(&ids[i]);
    EXPECT_EQ(door.decide(honest, true).verdict, PeerDoorPolicy::REFUSE_DOOR_FULL);
    EXPECT_EQ(door.evictOldestSilent(), nullptr);
    EXPECT_EQ(door.decide(honest, false).verdict, PeerDoorPolicy::ADMIT);
    // Unknown connections are ignored.
    door.gone(&next);
    door.saidHello(&next);
    EXPECT_EQ(door.count(), PeerDoorPolicy::MAX_CONNECTIONS_PER_ADDRESS - 1);
}
