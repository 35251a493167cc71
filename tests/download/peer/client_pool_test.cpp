// The client pool: registration once, its listeners in order, departures, making
// room by dropping idle accepted peers (counting the connections still being
// dialled, and each dropped peer once), how users are reached (already
// connected, dialled, asked for through a callback, or not at all), and the
// serial numbers that name a connection in a message.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/core/capture_ui.h"
#include "core/CoreOptions.h"
#include "core/MessageQ.h"
#include "core/NetworkGateway.h"
#include "download/peer/ClientPool.h"
#include "download/peer/Peer.h"
#include "download/peer/PeerOpcode.h"
#include "net/ConnectPool.h"
#include "net/IPUtil.h"
#include "net/ProtocolHolder.h"
#include "net/STSocketPool.h"
#include "net/TCPPacket.h"
#include "zqmin/threads/linux/zq_threads.h"

namespace {

// A peer whose close request and queued packets the test can see.
class PoolPeer : public Peer {
public:
    using Peer::Peer;
    // A request to close travels through the send queue as a packet of its own, so a peer told to
    // leave is recognised by finding such a packet there. The guard is held for the whole walk,
    // and the first match ends it.
    bool closing() {
        LLsafe::Guard queue(sendQueue);
        for (LLNode* n = nullptr; void* p = queue.next(n);)
            if (static_cast<TCPPacket*>(p)->isClose()) return true;
        return false;
    }
    // Close requests are left out of the count, so a peer that was both sent data and told to
    // leave still shows only its data packets.
    int queuedData() {
        int count = 0;
        LLsafe::Guard queue(sendQueue);
        for (LLNode* n = nullptr; void* p = queue.next(n);)
            if (!static_cast<TCPPacket*>(p)->isClose()) count++;
        return count;
    }
    // A peer of that user, as its handshake leaves it.
    void be(uint32_t id, uint16_t userPort, const char* name, unsigned char hashByte) {
        // The sixteen bytes count up from hashByte: 0x10 gives 0x10 to 0x1F. Tests that look a
        // peer up by hash rebuild the same run.
        for (int i = 0; i < 16; i++) user.userHash.data[i] = static_cast<unsigned char>(hashByte + i);
        user.clientId = id;
        user.port = userPort;
        user.setName(name);
    }
};

// Writes every event it hears to a shared log, tagged with its own name.
class Recorder : public PeerEventHandler {
public:
    // Construction registers the listener, so the order in which recorders are declared is the
    // order in which they hear events. The log is only pointed at and must outlive the recorder.
    Recorder(const char* tag, std::vector<std::string>* log, bool holds = false)
        : tag(tag), log(log), holds(holds) {
        g_clientPool.addListener(this);
    }
    // The pool must not keep a pointer to a recorder that is gone, and recorders live no longer
    // than a test body or one loop pass.
    ~Recorder() { g_clientPool.removeListener(this); }
    void newPeer(Peer* peer) override {
        note("new", peer);
        // Nothing here releases this reference. It keeps the count at 1 once the registration
        // gives its own back, which is what the tests mean by a held peer.
        if (holds) peer->addRef("Recorder");
    }
    void peerGone(Peer* peer) override { note("gone", peer); }
    // Addresses carry their first octet in the lowest byte, so 0x0500007F is logged as 127.0.0.5.
    void connectFailed(uint32_t ip, uint16_t port) override {
        zq_str text;
        ipToString(ip, text);
        log->push_back(tag + " failed " + text.c_str() + ":" + std::to_string(port));
    }

private:
    void note(const char* what, Peer* peer) {
        zq_str name;
        peer->displayName(name);
        log->push_back(tag + " " + what + " " + name.c_str());
    }
    std::string tag;
    std::vector<std::string>* log;
    bool holds;
};

// A gateway that records callback requests and answers as told.
class CallbackGateway : public NetworkGateway {
public:
    // Takes the place of the global gateway for as long as the object lives. The destructor puts
    // the earlier one back, so nested replacements have to end in reverse order.
    CallbackGateway() : previous(g_networkGateway) { g_networkGateway = this; }
    ~CallbackGateway() { g_networkGateway = previous; }
    void start() override {}
    void stop() override {}
    // The ID is recorded before the answer is given, so a refused request still counts as asked.
    bool callbackRequest(UserMeta* peer) override {
        asked.push_back(peer->clientId);
        return answer;
    }
    bool answer = true;
    std::vector<uint32_t> asked;

private:
    NetworkGateway* previous;
};

// A socket pool whose connection count the test sets.
class CountedPool : public STSocketPool {
public:
    // Overwrites the base class's counter directly, so a test can claim 46 connections without
    // opening a socket. The number is independent of how many peers are registered.
    void setCount(int n) { connectionCount = n; }
};

// The transfer side's handling of a failed attempt: the pool tells its listeners.
class FailureRelay : public MessageHandler {
public:
    // Without this handler a failed dial would stay a message and the pool's listeners would not
    // hear of it. Destruction leaves the message type with no handler instead of restoring an
    // earlier one.
    FailureRelay() { g_messageQ.setHandler(this, MSG_CONNECT_FAILED); }
    ~FailureRelay() { g_messageQ.setHandler(nullptr, MSG_CONNECT_FAILED); }
    void handle(Message* m) override {
        // The message's data pointer is owned from here on and freed when the handler returns,
        // after the listeners have been told. The cast relies on this message type carrying a
        // PeerAddress.
        std::unique_ptr<PeerAddress> a(static_cast<PeerAddress*>(m->data));
        g_clientPool.connectFailed(a->ip, a->port);
    }
};

// A loopback port nothing listens on.
int closedPort() {
    // Binds without ever listening, reads back the port the kernel chose and closes the socket, so
    // that a connection to the port is refused. Returns 0 if binding or reading back fails.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    // The port in the zeroed address is 0, which asks the kernel for any free one; getsockname
    // then tells which it was.
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

// A value above 0xFFFFFF is a high ID and doubles as an address, first octet in the lowest byte.
const uint32_t OWN_HIGH = 0x0100007F;  // 127.0.0.1
// Below 0x1000000, so a low ID: it names the user only together with a server and cannot be
// dialled.
const uint32_t OWN_LOW = 0x1234;

// The client pool is a global that survives from test to test, so the fixture sets every option
// the tests depend on afresh and lends the pool a new socket pool each time.
class ClientPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_protocolHolder.install(nullptr);
        g_coreOptions.newIdentity();
        g_coreOptions.setUserName("tester");
        g_coreOptions.setOwnId(OWN_HIGH);
        g_coreOptions.setOwnPort(4662);
        g_coreOptions.setServerIp(0x0A0B0C0D);
        g_coreOptions.setServerPort(4242);
        // The limit behind the counts used below: 45 connections still leave room, 46 are one too
        // many.
        g_coreOptions.setMaxConnections(45);
        sockets = std::make_unique<CountedPool>();
        // There is no connect pool by default. The tests that really dial install their own and
        // take it away again.
        g_clientPool.setPools(sockets.get(), nullptr);
    }
    // The socket pool dies with the fixture, so the global lets go of it first. Peers belong to
    // the test bodies and have left by now; one still counted would be a dangling pointer for the
    // next test.
    void TearDown() override {
        g_clientPool.setPools(nullptr, nullptr);
        EXPECT_EQ(g_clientPool.peerCount(), 0);
    }
    CaptureUI ui;
    std::vector<std::string> log;
    std::unique_ptr<CountedPool> sockets;
};

}  // namespace

TEST_F(ClientPoolTest, RegistersOnceAndFindsByUserAndHash) {
    // Declared before the peer and therefore destroyed after it, so the listener is still
    // registered when the peer departs.
    Recorder first("A", &log, true);
    PoolPeer peer(nullptr);
    peer.be(0x0300007F, 4662, "alice", 0x10);
    g_clientPool.addPeer(&peer);
    // The repeated registration must neither call the listeners again nor change the count; its
    // only trace is the verbose line.
    g_clientPool.addPeer(&peer);
    EXPECT_EQ(log, (std::vector<std::string>{"A new alice"}));
    EXPECT_EQ(ui.verbose, "Peer already on list\n");
    EXPECT_EQ(peer.getRefCount(), 1);  // the listener's; the registration's is given back
    EXPECT_EQ(g_clientPool.peerCount(), 1);
    EXPECT_TRUE(g_clientPool.contains(&peer));

    // A separate object with equal ID and port: the lookup goes by value, not by the address of
    // the user record.
    UserMeta same;
    same.clientId = 0x0300007F;
    same.port = 4662;
    UserMeta other;
    other.clientId = 0x0400007F;
    other.port = 4662;
    EXPECT_EQ(g_clientPool.findPeer(&same), &peer);
    EXPECT_EQ(g_clientPool.getConnection(&same), &peer);
    EXPECT_EQ(g_clientPool.findPeer(&other), nullptr);
    EXPECT_EQ(g_clientPool.findPeer(nullptr), nullptr);
    unsigned char hash[16];
    for (int i = 0; i < 16; i++) hash[i] = static_cast<unsigned char>(0x10 + i);
    EXPECT_EQ(g_clientPool.findPeerByHash(hash), &peer);
    // Flips one bit in the last byte, so a comparison that stopped before the sixteenth byte would
    // still find the peer.
    hash[15] ^= 1;
    EXPECT_EQ(g_clientPool.findPeerByHash(hash), nullptr);
    PoolPeer stranger(nullptr);
    EXPECT_FALSE(g_clientPool.contains(&stranger));
    EXPECT_FALSE(g_clientPool.contains(nullptr));
}

TEST_F(ClientPoolTest, ListenersHearEveryEventInRegistrationOrder) {
    Recorder a("A", &log), b("B", &log), c("C", &log);
    {
        // The inner block ends the peer's life before the log is compared, because its destruction
        // is what reports the departure.
        PoolPeer peer(nullptr);
        peer.be(0x0300007F, 4662, "bob", 0x20);
        g_clientPool.addPeer(&peer);
        // No registered peer has this address. A failure concerns an attempt, not a peer, and is
        // passed on all the same.
        g_clientPool.connectFailed(0x0500007F, 4711);
    }
    // The log is grouped by event: all three listeners hear one event before the next begins.
    EXPECT_EQ(log, (std::vector<std::string>{"A new bob", "B new bob", "C new bob", "A failed 127.0.0.5:4711",
                                             "B failed 127.0.0.5:4711", "C failed 127.0.0.5:4711", "A gone bob",
                                             "B gone bob", "C gone bob"}));
}

TEST_F(ClientPoolTest, OnlyRegisteredPeersAreReportedGone) {
    Recorder a("A", &log);
    struct Case {
        const char* what;
        bool registered;
        bool removedTwice;
        std::vector<std::string> heard;
    } cases[] = {
        {"registered", true, false, {"A new carl", "A gone carl"}},
        {"left before its handshake", false, false, {}},
        {"removed before its deletion", true, true, {"A new carl", "A gone carl"}},
    };
    for (const Case& c : cases) {
        log.clear();
        {
            PoolPeer peer(nullptr);
            peer.be(0x0300007F, 4662, "carl", 0x30);
            if (c.registered) g_clientPool.addPeer(&peer);
            // The peer's destruction a few lines on removes it a second time. The departure must
            // still be heard once, and the count must not fall below zero.
            if (c.removedTwice) g_clientPool.removePeer(&peer);
        }
        EXPECT_EQ(log, c.heard) << c.what;
        EXPECT_EQ(g_clientPool.peerCount(), 0) << c.what;
    }
    log.clear();
    g_clientPool.removePeer(nullptr);
    EXPECT_TRUE(log.empty());
}

TEST_F(ClientPoolTest, RegistrationReferenceClosesOnlyUnheldOutgoingPeers) {
    struct Case {
        const char* what;
        bool outgoing;
        bool held;
        bool closed;
    } cases[] = {{"outgoing, nobody holds it", true, false, true},
                 {"outgoing, a listener holds it", true, true, false},
                 {"accepted, nobody holds it", false, false, false},
                 {"accepted, a listener holds it", false, true, false}};
    for (const Case& c : cases) {
        Recorder r("R", &log, c.held);
        // The constructor taking an address and port makes an outgoing peer; a null argument makes
        // one that counts as accepted.
        std::unique_ptr<PoolPeer> peer =
            c.outgoing ? std::make_unique<PoolPeer>(0x0300007F, 4662, false) : std::make_unique<PoolPeer>(nullptr);
        peer->be(0x0300007F, 4662, "dora", 0x40);
        // Registration holds a reference while the listeners are told and then gives it back. If
        // that leaves an outgoing peer at zero, nobody wanted the connection and it is closed; an
        // accepted one stays open.
        g_clientPool.addPeer(peer.get());
        EXPECT_EQ(peer->closing(), c.closed) << c.what;
        EXPECT_EQ(peer->getRefCount(), c.held ? 1 : 0) << c.what;
    }
}

TEST_F(ClientPoolTest, MakeRoomDropsIdleAcceptedPeersInListOrder) {
    // Kinds of registered peers: 'd' accepted and unheld (droppable), 'h' accepted
    // and held, 'o' outgoing and held.
    struct Case {
        // Their difference is the number of peers that must go: 46/45 needs one, 47/45 two, 48/45
        // three. In the last case "dhddd" loses p0, p2 and p3, since p1 is held, and p4 may stay.
        int connections, maxCon;
        const char* peers;
        bool room;
        const char* dropped;  // the positions dropped, as peer names
    } cases[] = {
        {44, 45, "d", true, ""},
        {45, 45, "d", true, ""},  // exactly the maximum: room, nobody dropped
        {46, 45, "d", true, "p0"},
        {46, 45, "ho", false, ""},
        {46, 45, "hdd", true, "p1"},
        {47, 45, "d", false, "p0"},  // dropped anyway, still not enough
        {48, 45, "dhddd", true, "p0p2p3"},
        {10, 0, "", false, ""},
        {0, 0, "", true, ""},
    };
    for (const Case& c : cases) {
        ui.clear();
        Recorder holder("H", &log, false);
        std::vector<std::unique_ptr<PoolPeer>> peers;
        for (size_t i = 0; c.peers[i]; i++) {
            char kind = c.peers[i];
            auto peer = kind == 'o' ? std::make_unique<PoolPeer>(0x0300007F, 4662, false)
                                    : std::make_unique<PoolPeer>(nullptr);
            std::string name = "p" + std::to_string(i);
            peer->be(0x0A00007F + static_cast<uint32_t>(i << 24), 4662, name.c_str(), static_cast<unsigned char>(i));
            // The reference has to be there before registration. An outgoing peer registered at
            // zero would be told to close at once and would look as if makeRoom had dropped it.
            if (kind != 'd') peer->addRef("test");
            g_clientPool.addPeer(peer.get());
            peers.push_back(std::move(peer));
        }
        sockets->setCount(c.connections);
        g_coreOptions.setMaxConnections(c.maxCon);
        std::string label = std::to_string(c.connections) + "/" + std::to_string(c.maxCon) + " " + c.peers;
        EXPECT_EQ(g_clientPool.makeRoom(), c.room) << label;
        std::string dropped, lines;
        // Both strings are built in registration order. The names show who was dropped; comparing
        // the lines with the captured output also shows that the dropping itself went in that
        // order.
        for (auto& p : peers)
            if (p->closing()) {
                zq_str name;
                p->displayName(name);
                dropped += name.c_str();
                lines += std::string("Too many peers dropping: ") + name.c_str() + "\n";
            }
        EXPECT_EQ(dropped, c.dropped) << label;
        EXPECT_EQ(ui.verbose, lines) << label;
    }
}

TEST_F(ClientPoolTest, IsSelfComparesIdAndDoorPortOrServer) {
    struct Case {
        const char* what;
        uint32_t ownId;
        uint32_t id;
        uint16_t port;
        uint32_t serverIp;
        bool self;
    } cases[] = {
        {"high ID, same ID and port", OWN_HIGH, OWN_HIGH, 4662, 0, true},
        {"high ID, other port", OWN_HIGH, OWN_HIGH, 4663, 0x0A0B0C0D, false},
        {"high ID, other ID", OWN_HIGH, 0x0200007F, 4662, 0x0A0B0C0D, false},
        {"low ID, same ID and server", OWN_LOW, OWN_LOW, 1, 0x0A0B0C0D, true},
        {"low ID, other server", OWN_LOW, OWN_LOW, 4662, 0x0A0B0C0E, false},
        {"low ID, other ID", OWN_LOW, OWN_LOW + 1, 4662, 0x0A0B0C0D, false},
        {"highest low ID counts as low", 0xFFFFFF, 0xFFFFFF, 1, 0x0A0B0C0D, true},
    };
    for (const Case& c : cases) {
        // The own ID selects the rule. Up to 0xFFFFFF, ID and server must match and the port is
        // ignored, so port 1 still counts as self; above it, ID and port must match and the server
        // is ignored.
        g_coreOptions.setOwnId(c.ownId);
        UserMeta u;
        u.clientId = c.id;
        u.port = c.port;
        u.serverIp = c.serverIp;
        EXPECT_EQ(g_clientPool.isSelf(&u), c.self) << c.what;
    }
    EXPECT_FALSE(g_clientPool.isSelf(nullptr));
    g_coreOptions.setOwnPort(40000);
    // The last case left a low own ID, under which the port just changed would not be looked at.
    g_coreOptions.setOwnId(OWN_HIGH);
    UserMeta high;
    high.clientId = OWN_HIGH;
    high.port = 40000;
    EXPECT_TRUE(g_clientPool.isSelf(&high));
}

// The route depends on the two IDs alone, so no fixture is needed. A user at 0xFFFFFF or above is
// dialled whatever the own ID is; below that, a callback needs an own ID of at least 0xFFFFFF,
// otherwise there is no route. Here 0xFFFFFF counts as dialable, although isSelf treats it as low.
TEST(ClientPoolRoute, DialsAboveTheCallbackLimit) {
    struct Case {
        uint32_t user, own;
        ClientPool::Route route;
    } cases[] = {
        {0xFFFFFF, OWN_HIGH, ClientPool::ROUTE_DIAL},       {0xFFFFFE, OWN_HIGH, ClientPool::ROUTE_CALLBACK},
        {0xFFFFFF, OWN_LOW, ClientPool::ROUTE_DIAL},        {0xFFFFFE, 0xFFFFFF, ClientPool::ROUTE_CALLBACK},
        {0xFFFFFE, 0xFFFFFE, ClientPool::ROUTE_NONE},       {0, OWN_LOW, ClientPool::ROUTE_NONE},
        {0xFFFFFFFF, 0, ClientPool::ROUTE_DIAL},            {1, 0xFFFFFFFF, ClientPool::ROUTE_CALLBACK},
    };
    for (const Case& c : cases) EXPECT_EQ(ClientPool::route(c.user, c.own), c.route) << std::hex << c.user << " " << c.own;
}

TEST_F(ClientPoolTest, ConnectToUserWithoutDialling) {
    CallbackGateway gateway;
    PoolPeer known(nullptr);
    known.be(0x0900007F, 4662, "known", 0x50);
    known.addRef("test");  // held, so that making room cannot drop it
    g_clientPool.addPeer(&known);
    // The cases pin the order of the checks: self first, then an existing connection, which is
    // found even at 100 connections, then room, and only then the route. A low user at 46
    // connections therefore gets no room and the gateway is not asked.
    struct Case {
        const char* what;
        uint32_t ownId;
        uint32_t userId;
        uint16_t port;
        bool gatewayAnswers;
        int connections;
        ConnectResult result;
        bool asked;
        const char* verbose;
    } cases[] = {
        {"self", OWN_HIGH, OWN_HIGH, 4662, true, 0, CONNECT_REFUSED, false, ""},
        {"already connected", OWN_HIGH, 0x0900007F, 4662, true, 0, CONNECT_ALREADY, false, ""},
        {"already connected, no room", OWN_HIGH, 0x0900007F, 4662, true, 100, CONNECT_ALREADY, false, ""},
        {"no room", OWN_HIGH, 0x0600007F, 4662, true, 46, CONNECT_NO_ROOM, false, "Can't make new connection.\n"},
        {"low user, callback asked", OWN_HIGH, 0xFFFFFE, 4662, true, 0, CONNECT_STARTED, true, ""},
        {"low user, callback refused", OWN_HIGH, 0x42, 4662, false, 0, CONNECT_REFUSED, true, ""},
        {"both low", OWN_LOW, 0x42, 4662, true, 0, CONNECT_BOTH_LOW, false, ""},
        {"no room before the callback", OWN_HIGH, 0x42, 4662, true, 46, CONNECT_NO_ROOM, false,
         "Can't make new connection.\n"},
    };
    for (const Case& c : cases) {
        ui.clear();
        gateway.asked.clear();
        gateway.answer = c.gatewayAnswers;
        g_coreOptions.setOwnId(c.ownId);
        sockets->setCount(c.connections);
        UserMeta u;
        u.clientId = c.userId;
        u.port = c.port;
        Peer* out = reinterpret_cast<Peer*>(&u);  // must be overwritten
        EXPECT_EQ(g_clientPool.connectToUser(&u, &out, false), c.result) << c.what;
        // The existing peer is handed out only when already connected; every other result clears
        // the caller's pointer.
        EXPECT_EQ(out, c.result == CONNECT_ALREADY ? &known : nullptr) << c.what;
        EXPECT_EQ(gateway.asked.size(), c.asked ? 1u : 0u) << c.what;
        EXPECT_EQ(ui.verbose, c.verbose) << c.what;
    }
    EXPECT_EQ(known.getRefCount(), 1);  // no reference for the caller
    // Without a gateway the callback cannot be asked for.
    g_coreOptions.setOwnId(OWN_HIGH);
    // The last case left 46 connections, which would end the call for lack of room before the
    // missing gateway mattered.
    sockets->setCount(0);
    NetworkGateway* saved = g_networkGateway;
    g_networkGateway = nullptr;
    UserMeta low;
    low.clientId = 0x42;
    // The caller may pass no place for the peer if it does not want it.
    EXPECT_EQ(g_clientPool.connectToUser(&low, nullptr, false), CONNECT_REFUSED);
    g_networkGateway = saved;
    EXPECT_EQ(g_clientPool.connectToUser(nullptr, nullptr, false), CONNECT_REFUSED);
}

TEST_F(ClientPoolTest, DialledUserThatCannotBeReachedIsReportedToListeners) {
    Recorder a("A", &log), b("B", &log);
    FailureRelay relay;
    CallbackGateway gateway;
    int port = closedPort();
    ASSERT_GT(port, 0);
    {
        ConnectPool connector(sockets.get());
        // The connect pool exists only inside this block, so it is lent to the global here and
        // taken back before the block ends.
        g_clientPool.setPools(sockets.get(), &connector);
        UserMeta u;
        u.clientId = parseIP("127.0.0.1");
        u.port = static_cast<uint16_t>(port);
        u.setName("nobody");
        g_coreOptions.setOwnId(0x0200007F);
        Peer* out = nullptr;
        // Started means only that an attempt is under way. There is no peer to hand out yet, so
        // the pointer comes back null.
        EXPECT_EQ(g_clientPool.connectToUser(&u, &out, false), CONNECT_STARTED);
        EXPECT_EQ(out, nullptr);
        EXPECT_TRUE(gateway.asked.empty());
        // The connect thread hands the failed connection to the socket pool, whose
        // pass runs its failure (which posts the message) and deletes it.
        for (int i = 0; i < 3000 && connector.runningThreads() > 0; i++) usleep(10000);
        // The wait above lasts at most 3000 times 10 ms, thirty seconds, so a hanging attempt
        // shows up here as a failure and not as an endless test.
        EXPECT_EQ(connector.runningThreads(), 0);
        sockets->processQueues();
        // The failure was posted as a message, so the listeners hear of it only when the queue is
        // run on this thread.
        while (g_messageQ.run(0)) {
        }
        g_clientPool.setPools(sockets.get(), nullptr);
    }
    std::string where = "127.0.0.1:" + std::to_string(port);
    // No departure: the connection never completed its handshake.
    EXPECT_EQ(log, (std::vector<std::string>{"A failed " + where, "B failed " + where}));
}

TEST_F(ClientPoolTest, BroadcastQueuesACopyOnEveryPeerAndTakesThePacket) {
    std::vector<std::unique_ptr<PoolPeer>> peers;
    for (int i = 0; i < 3; i++) {
        auto peer = std::make_unique<PoolPeer>(nullptr);
        peer->be(0x0A00007F + static_cast<uint32_t>(i << 24), 4662, "b", static_cast<unsigned char>(i * 16));
        g_clientPool.addPeer(peer.get());
        peers.push_back(std::move(peer));
    }
    PoolPeer outsider(nullptr);
    // Five bytes of content: one for the opcode and four for the 32-bit value written below.
    TCPPacket* packet = new TCPPacket(5, 0xE3);
    packet->getStream()->write_8(ICLT_CHANGE_ID);
    packet->getStream()->write_32(0x01020304);
    // Ownership passes to the pool, so the packet must not be touched or deleted after this call.
    g_clientPool.broadcast(packet);  // ASan reports a leak or double free
    for (auto& p : peers) EXPECT_EQ(p->queuedData(), 1);
    EXPECT_EQ(outsider.queuedData(), 0);
    g_clientPool.broadcast(nullptr);
}

TEST_F(ClientPoolTest, APeerToldToCloseIsNotCountedOffAgain) {
    Recorder holder("H", &log, false);
    std::vector<std::unique_ptr<PoolPeer>> peers;
    for (int i = 0; i < 2; i++) {
        peers.push_back(std::make_unique<PoolPeer>(nullptr));
        std::string name = "p" + std::to_string(i);
        peers.back()->be(0x0A00007F + static_cast<uint32_t>(i << 24), 4662, name.c_str(),
                         static_cast<unsigned char>(i));
        g_clientPool.addPeer(peers.back().get());
    }
    // One above the maximum of 45, so each call to makeRoom has to find one peer that is not yet
    // leaving.
    sockets->setCount(46);
    EXPECT_TRUE(g_clientPool.makeRoom());
    EXPECT_TRUE(peers[0]->closing());
    EXPECT_FALSE(peers[1]->closing());
    // p0 still counts until the socket pool removes it: the next call needs
    // another peer, and finds none after p1.
    EXPECT_TRUE(g_clientPool.makeRoom());
    EXPECT_TRUE(peers[1]->closing());
    // Both peers already carry a close request, so there is nobody left to tell. The output below
    // names each of them just once.
    EXPECT_FALSE(g_clientPool.makeRoom());
    EXPECT_EQ(ui.verbose, "Too many peers dropping: p0\nToo many peers dropping: p1\n");
}

TEST_F(ClientPoolTest, MakeRoomDropsConnectionsThatSaidNoHelloFirstOldestFirst) {
    Recorder holder("H", &log, false);
    PoolPeer registered(nullptr);
    registered.be(0x0A00007F, 4662, "p0", 0);
    g_clientPool.addPeer(&registered);
    // Two connections the door took that never said hello.
    PoolPeer first(nullptr), second(nullptr);
    // Makes the pool aware of the connection without registering it, so no listener is told and
    // peerCount does not include it.
    g_clientPool.getArrivals().admitted(&first, 0x0900007F);
    g_clientPool.getArrivals().admitted(&second, 0x0900007F);
    // One over the limit: the older silent connection goes, while the registered peer stays
    // although nobody holds it.
    sockets->setCount(46);
    EXPECT_TRUE(g_clientPool.makeRoom());
    EXPECT_TRUE(first.isClosing());
    EXPECT_FALSE(second.isClosing());
    EXPECT_FALSE(registered.closing());
    // The one told to leave no longer counts: there is room without more.
    EXPECT_TRUE(g_clientPool.makeRoom());
    EXPECT_FALSE(second.isClosing());
    // Two more wanted: the other silent one, then a peer nobody holds.
    sockets->setCount(48);
    // Three over the limit. The first silent connection is already leaving and covers one; the
    // second and then p0 cover the other two. Only p0 is named in the output, as silent
    // connections go without a line.
    EXPECT_TRUE(g_clientPool.makeRoom());
    EXPECT_TRUE(second.isClosing());
    EXPECT_TRUE(registered.closing());
    EXPECT_EQ(ui.verbose, "Too many peers dropping: p0\n");
}

TEST_F(ClientPoolTest, ConnectionsBeingDialledCountAgainstTheMaximum) {
    CallbackGateway gateway;
    FailureRelay relay;
    g_coreOptions.setOwnId(0x0200007F);
    // With one live connection the first dial makes 1 + 0 and the second 1 + 1, which is exactly
    // the maximum and still allowed. The third finds 1 + 2 and, with no peer to drop, is refused.
    g_coreOptions.setMaxConnections(2);
    sockets->setCount(1);
    std::vector<int> ports;
    for (int i = 0; i < 3; i++) ports.push_back(closedPort());
    auto dial = [&](int i) {
        UserMeta u;
        u.clientId = parseIP("127.0.0.1");
        u.port = static_cast<uint16_t>(ports[static_cast<size_t>(i)]);
        return g_clientPool.connectToUser(&u, nullptr, true);
    };
    {
        ConnectPool connector(sockets.get());
        g_clientPool.setPools(sockets.get(), &connector);
        EXPECT_EQ(dial(0), CONNECT_STARTED);
        EXPECT_EQ(dial(1), CONNECT_STARTED);
        // One live connection and two being dialled: no room for a third.
        EXPECT_EQ(g_clientPool.dialingCount(), 2);
        EXPECT_TRUE(g_clientPool.isDialing(parseIP("127.0.0.1"), static_cast<uint16_t>(ports[0])));
        EXPECT_FALSE(g_clientPool.isDialing(parseIP("127.0.0.1"), static_cast<uint16_t>(ports[2])));
        EXPECT_EQ(dial(2), CONNECT_NO_ROOM);
        // Both attempts fail (nothing listens); once they are over there is room again.
        for (int i = 0; i < 3000 && connector.runningThreads() > 0; i++) usleep(10000);
        // Finished threads are not enough: the failed connections still wait in the socket pool
        // and their messages in the queue, and both are worked off before the count is checked.
        sockets->processQueues();
        while (g_messageQ.run(0)) {
        }
        EXPECT_EQ(g_clientPool.dialingCount(), 0);
        EXPECT_FALSE(g_clientPool.isDialing(parseIP("127.0.0.1"), static_cast<uint16_t>(ports[0])));
        EXPECT_EQ(dial(2), CONNECT_STARTED);
        for (int i = 0; i < 3000 && connector.runningThreads() > 0; i++) usleep(10000);
        sockets->processQueues();
        while (g_messageQ.run(0)) {
        }
        g_clientPool.setPools(sockets.get(), nullptr);
    }
    EXPECT_EQ(g_clientPool.dialingCount(), 0);
}

TEST_F(ClientPoolTest, SerialNumbersNameRegisteredConnectionsOnly) {
    PoolPeer a(nullptr), b(nullptr);
    a.be(0x0A00007F, 4662, "a", 1);
    b.be(0x0B00007F, 4662, "b", 2);
    a.addRef("test");
    b.addRef("test");
    EXPECT_EQ(ClientPool::messageToken(&a), nullptr);  // not registered yet
    EXPECT_EQ(ClientPool::messageToken(nullptr), nullptr);
    g_clientPool.addPeer(&a);
    g_clientPool.addPeer(&b);
    // Serials grow in the order of registration, so a later connection cannot be mistaken for an
    // earlier one.
    EXPECT_GT(b.getSerial(), a.getSerial());
    // Taken while the peer is registered and kept beyond its departure, as a message waiting in a
    // queue would keep it.
    void* tokenA = ClientPool::messageToken(&a);
    EXPECT_EQ(g_clientPool.fromMessageToken(tokenA), &a);
    EXPECT_EQ(g_clientPool.fromMessageToken(ClientPool::messageToken(&b)), &b);
    EXPECT_EQ(g_clientPool.fromMessageToken(nullptr), nullptr);
    // Gone, its token names nobody, even when another connection is registered.
    g_clientPool.removePeer(&a);
    EXPECT_EQ(g_clientPool.fromMessageToken(tokenA), nullptr);
    g_clientPool.removePeer(&b);
}
