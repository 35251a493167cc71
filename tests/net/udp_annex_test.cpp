/*
 * Runs UDP annexes against real loopback sockets to check sending, marker filtering, read limits,
 * failing handlers, ICMP errors and dispatch by opcode. In the fixture a pool drives one annex:
 * queued packets leave during pool passes, and datagrams sent by a Peer come back through
 * handleDatagram, which records them for the test to compare. The annex has to send something
 * before its port can be used, so tests that receive call bindAnnex first. Byte budgets and the
 * protocol holder are global and are put back after use.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <linux/sock_diag.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/ByteBudget.h"
#include "net/IPUtil.h"
#include "net/STSocketPool.h"
#include "net/UDPDynamicAnnex.h"
#include "net/UDPPacket.h"
#include "tests/net/net_test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// Keeps the datagrams handed to it: the bytes its reader offers after the marker.
class Keeper : public UDPAnnex {
public:
    Keeper() : UDPAnnex(0xE3) {}
    void handleDatagram(zq_file* datagram, zq_address* sender) override {
        // Cleared before the reads, so one datagram fails and the next is recorded. The exception
        // leaves before anything is added to got or senders.
        if (failNext) {
            failNext = false;
            datagram->read_32();
            datagram->read_32();  // beyond a short datagram: throws
        }
        std::string rest(static_cast<size_t>(datagram->size() - datagram->tell()), '\0');
        if (!rest.empty()) datagram->readAll(rest.data(), static_cast<int>(rest.size()));
        got.push_back(rest);
        // One entry for each entry in got, so an index means the same datagram in both; -1 stands
        // for no sender.
        senders.push_back(sender ? sender->get_port() : -1);
    }
    // Reads without a pool pass, so a test can set the budget for exactly one round of reading.
    void readNow() { readAll(); }
    int port() {
        std::unique_ptr<zq_address> local(socket->local_address());
        return local->get_port();
    }
    // The memory the kernel holds for the datagrams waiting on the socket: each
    // datagram of one size adds the same amount.
    uint32_t waitingMemory() {
        uint32_t info[SK_MEMINFO_VARS] = {};
        socklen_t length = sizeof info;
        int fd = static_cast<zq_tcpip_sock*>(socket)->descriptor();
        // A failure gives 0, so a test waiting for memory to appear times out instead of passing.
        if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &length) != 0) return 0;
        return info[SK_MEMINFO_RMEM_ALLOC];
    }
    std::vector<std::string> got;
    std::vector<int> senders;
    bool failNext = false;
};

// A plain UDP socket on 127.0.0.1 standing for an index server.
struct Peer {
    int fd;
    int port;
    Peer() {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in the address is still 0, so the kernel picks a free one; getsockname then
        // tells which.
        bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
        socklen_t length = sizeof at;
        getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
        port = ntohs(at.sin_port);
    }
    ~Peer() { ::close(fd); }
    void sendTo(int toPort, const std::string& bytes) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(toPort));
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // Every datagram waiting now.
    std::vector<std::string> receive(int waitMs = 200) {
        std::vector<std::string> out;
        pollfd p{fd, POLLIN, 0};
        // Waits up to waitMs for the first datagram, then 20 ms for each further one, so the call
        // ends once the socket falls quiet.
        while (poll(&p, 1, out.empty() ? waitMs : 20) > 0) {
            char buffer[4096];
            // MSG_DONTWAIT keeps recv from blocking if the datagram that poll reported is gone. A
            // result of 0 is an empty datagram and is kept.
            ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0) break;
            out.emplace_back(buffer, static_cast<size_t>(n));
        }
        return out;
    }
};

UDPPacket* datagram(int port, uint8_t opcode, const std::string& body) {
    // The announced size counts the opcode as well as the body, hence the + 1.
    UDPPacket* p = new UDPPacket(static_cast<int>(body.size()) + 1, parseIP("127.0.0.1"), port, 0xE3);
    p->getStream()->write_8(opcode);
    if (!body.empty()) p->getStream()->write(body.data(), static_cast<int>(body.size()));
    return p;
}

class UDPAnnexTest : public ::testing::Test {
protected:
    void SetUp() override {
        ByteBudget::download = ByteBudget::upload = ByteBudget::UNLIMITED;
        pool = new STSocketPool();
        annex = new Keeper();
        pool->add(annex);
        pool->run(0);
    }
    void TearDown() override {
        // The annex was handed over with add, so only the pool is deleted here. The scope member
        // outlives this call, as fixture members are destroyed after TearDown.
        delete pool;
        ByteBudget::download = ByteBudget::upload = ByteBudget::UNLIMITED;
    }
    // Waits (generously: the machine may be loaded) until the condition holds.
    static bool waitFor(const std::function<bool()>& done, int timeoutMs = 10000) {
        auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        // The condition is tested before the clock, so one that already holds succeeds even with a
        // timeout of 0. It is called repeatedly and may do work, as runUntil relies on.
        while (!done()) {
            if (Clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    // Runs passes until the condition holds; an idle pass waits for the socket.
    bool runUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
        return waitFor(
            [&] {
                // Tested before the pass too, so no extra pass runs once the condition holds.
                if (done()) return true;
                pool->run(5);
                return done();
            },
            timeoutMs);
    }
    // Gives the annex its local port by sending one datagram out.
    int bindAnnex(Peer& peer) {
        annex->queue(datagram(peer.port, 0x00, ""));
        pool->run(5);
        // Takes the opening datagram off the peer, so a later receive does not count it.
        peer.receive();
        return annex->port();
    }
    nettest::UIScope scope;
    STSocketPool* pool = nullptr;
    Keeper* annex = nullptr;
};

} // namespace

TEST_F(UDPAnnexTest, OneDatagramGoesOutPerServingPass) {
    Peer peer;
    for (int i = 0; i < 3; i++) annex->queue(datagram(peer.port, static_cast<uint8_t>(0x96 + i), std::string(i, 'x')));
    std::vector<std::string> seen;
    for (int pass = 1; pass <= 3; pass++) {
        pool->run(5);
        std::vector<std::string> now = peer.receive();
        // Exactly one: none would mean a pass was wasted, two that a pass sent more than its
        // share.
        ASSERT_EQ(now.size(), 1u) << "pass " << pass;
        seen.push_back(now[0]);
    }
    EXPECT_EQ(seen[0], std::string("\xE3\x96", 2));
    EXPECT_EQ(seen[1], std::string("\xE3\x97x", 3));
    EXPECT_EQ(seen[2], std::string("\xE3\x98xx", 4));
    EXPECT_EQ(annex->queuedCount(), 0);
}

TEST(UDPPacket, DestinationIsTheNumericAddressEvenThroughAProxy) {
    nettest::UIScope scope;
    zq_proxy_settings proxy;
    proxy.set(ZQ_PROXY_SOCKS5, "127.0.0.1", 1080, nullptr, nullptr);
    // Installed before the packet is built, so a destination that depended on the proxy would show
    // it.
    g_protocolHolder.install(&proxy);
    UDPPacket p(1, parseIP("127.0.0.9"), 4665, 0xE3);
    zq_tcpip_address* to = dynamic_cast<zq_tcpip_address*>(p.getDestination());
    ASSERT_NE(to, nullptr);
    EXPECT_EQ(to->ip(), parseIP("127.0.0.9"));
    EXPECT_EQ(to->get_port(), 4665);
    // The holder is global and proxy is a local, so it is taken out before proxy goes out of
    // scope.
    g_protocolHolder.install(nullptr);
}

TEST_F(UDPAnnexTest, OnlyDatagramsWithTheMarkerAreHandledEachWithinItsLength) {
    Peer peer;
    int port = bindAnnex(peer);
    // The long datagram goes before the short one so that leftovers in a reused buffer would show
    // up in got[1].
    peer.sendTo(port, std::string("\xE3\x01") + std::string(200, 'L'));
    peer.sendTo(port, "\xC5\x02 not ours");
    peer.sendTo(port, "\xE3\x03sh");
    // An empty UDP datagram reads as 0 bytes, which is not an end of stream as in TCP; the
    // marker-only one after it must still arrive.
    peer.sendTo(port, "");
    peer.sendTo(port, "\xE3");
    // Datagrams between two sockets arrive in order: the last one handled means
    // every one before it was read.
    ASSERT_TRUE(runUntil([&] { return annex->got.size() >= 3; }));
    // One more pass gives a wrongly accepted fourth datagram the chance to appear.
    pool->run(0);
    ASSERT_EQ(annex->got.size(), 3u);
    EXPECT_EQ(annex->got[0], std::string("\x01") + std::string(200, 'L'));
    EXPECT_EQ(annex->got[1], "\x03sh");  // nothing of the longer datagram before it
    EXPECT_EQ(annex->got[2], "");
    EXPECT_EQ(annex->senders[0], peer.port);
}

TEST_F(UDPAnnexTest, BudgetAndPerPassBoundLimitTheReads) {
    Peer peer;
    int port = bindAnnex(peer);
    // Datagrams of one size (4 bytes), all waiting before the first read.
    auto numbered = [](int i) {
        // Two digits keep every datagram at 4 bytes: 7 gives "07" and 42 gives "42". Equal sizes
        // are what make the memory count below work.
        return std::string("\xE3\x10") + static_cast<char>('0' + i / 10) + static_cast<char>('0' + i % 10);
    };
    peer.sendTo(port, numbered(0));
    ASSERT_TRUE(waitFor([&] { return annex->waitingMemory() > 0; }));
    const uint32_t one = annex->waitingMemory();
    // No pass runs while these arrive, so all 100 wait together. That number must be at least
    // MAX_DATAGRAMS_PER_PASS + 3 for the counts below.
    for (int i = 1; i < 100; i++) peer.sendTo(port, numbered(i));
    ASSERT_TRUE(waitFor([&] { return annex->waitingMemory() >= 100 * one; })) << annex->waitingMemory();
    ByteBudget::download = 0;
    annex->readNow();
    EXPECT_EQ(annex->got.size(), 0u);
    ByteBudget::download = ByteBudget::UNLIMITED;
    annex->readNow();
    EXPECT_EQ(annex->got.size(), static_cast<size_t>(UDPAnnex::MAX_DATAGRAMS_PER_PASS));
    ByteBudget::download = 10;  // one datagram of 4 bytes, two more while budget lasts
    annex->readNow();
    EXPECT_EQ(annex->got.size(), static_cast<size_t>(UDPAnnex::MAX_DATAGRAMS_PER_PASS) + 3);
    // The budget goes 10, 6, 2; the third datagram starts with 2 left, is still taken whole, and
    // the budget stops at 0 rather than -2.
    EXPECT_EQ(ByteBudget::download, 0);
}

TEST_F(UDPAnnexTest, AFailingHandlerDropsOnlyItsDatagram) {
    Peer peer;
    int port = bindAnnex(peer);
    annex->failNext = true;
    // Three bytes follow the marker, fewer than one read_32 needs, so the handler throws on this
    // one.
    peer.sendTo(port, "\xE3\x01xy");
    peer.sendTo(port, "\xE3\x02ok");
    ASSERT_TRUE(runUntil([&] { return !annex->got.empty(); }));
    ASSERT_EQ(annex->got.size(), 1u);
    EXPECT_EQ(annex->got[0], "\x02ok");
}

// Datagrams to a port where nothing listens come back as ICMP errors queued on the
// socket; they are drained without output and the pool keeps sleeping when idle.
TEST_F(UDPAnnexTest, QueuedIcmpErrorsAreDrainedQuietly) {
    int closed;
    {
        Peer gone;
        // The port number outlives the socket: gone is closed at the end of this block, so nothing
        // listens there afterwards.
        closed = gone.port;
    }
    Peer peer;
    int port = bindAnnex(peer);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 5; i++) annex->queue(datagram(closed, 0x20, "ping"));
    // A pass that meets an error sends nothing: sends and drains alternate.
    for (int i = 0; i < 12; i++) pool->run(5);
    EXPECT_EQ(annex->queuedCount(), 0);
    auto start = Clock::now();
    for (int i = 0; i < 3; i++) pool->run(5);
    auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    peer.sendTo(port, "\xE3\x30still here");
    // The result is not asserted here: a fatal failure would return with the output still
    // captured. The size check below catches a timeout.
    runUntil([&] { return !annex->got.empty(); });
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    // Three idle passes must average over 93 ms; an error left on the socket would make it ready
    // and cut the wait short.
    EXPECT_GE(idle, 280);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    EXPECT_EQ(scope.ui.text(), "");
    ASSERT_EQ(annex->got.size(), 1u);
    EXPECT_EQ(annex->got[0], "\x30still here");
    // The annex is still in the pool, so the errors did not get it removed.
    EXPECT_EQ(pool->getActiveCount(), 1);
}

TEST(UDPDynamicAnnex, DispatchesByOpcode) {
    nettest::UIScope scope;
    // Static because the handler captures nothing; cleared because it keeps its contents if the
    // test is repeated in one process.
    static std::vector<int> seen;
    seen.clear();
    UDPDynamicAnnex annex(0, 1000, 0xE3);
    annex.setHandler(0x42, [](int opcode, UDPDynamicAnnex*, zq_file* d, zq_address*) {
        seen.push_back(opcode);
        seen.push_back(d->read_8());
    });
    // Passed straight to handleDatagram, so the data starts at the opcode, without the marker.
    zq_ram_file_class known(const_cast<char*>("\x42\x07"), 2, 0);
    zq_ram_file_class unknown(const_cast<char*>("\x43\x07"), 2, 0);
    annex.handleDatagram(&known, nullptr);
    annex.handleDatagram(&unknown, nullptr);
    // The handler's own read_8 gives 7, so the opcode was consumed before the call; 0x43 has no
    // handler and adds nothing.
    EXPECT_EQ(seen, (std::vector<int>{0x42, 7}));
}
