#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/CoreOptions.h"
#include "common/output/LogRepeatBound.h"
#include "net/ByteBudget.h"
#include "net/STSocketPool.h"
#include "net/TCPConnection.h"
#include "net/TCPDoor.h"
#include "net/TCPPacket.h"
#include "tests/net/net_test_support.h"
#include "zqmin/error/zq_error.h"

using nettest::StreamPair;
using nettest::frame;
using nettest::header;

namespace {

// A framed connection over one end of a socket pair that keeps what it receives.
class Recorder : public TCPConnection {
public:
    enum Fault { NONE, THROW_ZQ, THROW_STD, REFUSE };
    Recorder(zq_socket* s, bool* deleted = nullptr) : TCPConnection(s, 0xE3), deleted(deleted) {}
    ~Recorder() override {
        if (deleted) *deleted = true;
    }
    bool processPacket(int opcode, zq_file* packet) override {
        std::string body(static_cast<size_t>(packet->size() - packet->tell()), '\0');
        if (!body.empty()) packet->readAll(body.data(), static_cast<int>(body.size()));
        got.push_back(frame(static_cast<uint8_t>(opcode), body));
        if (fault == THROW_ZQ) throw zq_err(zq_str("handler failed"));
        if (fault == THROW_STD) throw std::runtime_error("handler failed");
        if (fault == REFUSE) return false;
        if (useDefault) return TCPConnection::processPacket(opcode, packet);
        return true;
    }
    void send(uint8_t opcode, const std::string& body) {
        TCPPacket* p = new TCPPacket(static_cast<int>(body.size()) + 1, 0xE3);
        p->getStream()->write_8(opcode);
        if (!body.empty()) p->getStream()->write(body.data(), static_cast<int>(body.size()));
        sendPacket(p);
    }
    std::vector<std::string> got;
    Fault fault = NONE;
    bool useDefault = false;
    bool* deleted;
};

// A plain connection that logs its service steps and never reads, so that its
// socket stays readable and every pass serves.
class Probe : public Connection {
public:
    Probe(zq_socket* s, const char* n, std::vector<std::string>* log) : label(n), order(log) { socket = s; }
    bool doTask() override {
        if (order) order->push_back(label);
        budgetSeen = ByteBudget::download;
        if (throwInTask) throw std::logic_error("probe failed");
        return false;
    }
    void name(zq_str& out) override { out = label.c_str(); }
    std::string label;
    std::vector<std::string>* order;
    int64_t budgetSeen = -1;
    bool throwInTask = false;
};

class SocketPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_coreOptions.setUploadLimit(0);
        g_coreOptions.setDownloadLimit(0);
        pool = new STSocketPool();
    }
    void TearDown() override {
        delete pool;
        g_coreOptions.setUploadLimit(0);
        g_coreOptions.setDownloadLimit(0);
        ByteBudget::download = ByteBudget::upload = ByteBudget::UNLIMITED;
    }
    // Runs passes until the condition holds (at most the passes given).
    bool runUntil(const std::function<bool()>& done, int passes = 50) {
        for (int i = 0; i < passes; i++) {
            if (done()) return true;
            pool->run(5);
        }
        return done();
    }
    static std::string readSome(int fd, int timeoutMs = 2000) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return std::string();
        char buffer[65536];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }
    static bool sawEnd(int fd, int timeoutMs = 2000) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return false;
        char c;
        // Closing with unread bytes resets instead of ending cleanly.
        ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
    static void put(int fd, const std::string& bytes) {
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    nettest::UIScope scope;
    STSocketPool* pool = nullptr;
};

} // namespace

TEST_F(SocketPoolTest, PacketsInBothDirections) {
    StreamPair pair;
    Recorder* c = new Recorder(pair.release());
    pool->add(c);
    pool->run(5);
    put(pair.theirs, frame(1, "one") + frame(2, "two"));
    ASSERT_TRUE(runUntil([&] { return c->got.size() == 2; }));
    EXPECT_EQ(c->got[0], frame(1, "one"));
    EXPECT_EQ(c->got[1], frame(2, "two"));
    c->send(3, "three");
    std::string seen;
    ASSERT_TRUE(runUntil([&] {
        seen += readSome(pair.theirs, 0);
        return seen == frame(3, "three");
    }));
}

// With nothing to send a socket is not polled for "writable": an idle pass waits
// (it can't end sooner than its wait, however loaded the machine). A pending send
// makes the socket ready at once: that very pass writes the packet.
TEST_F(SocketPoolTest, IdlePassSleepsAndPendingSendDoesNot) {
    StreamPair pair;
    Recorder* c = new Recorder(pair.release());
    pool->add(c);
    pool->run(5);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(pool->run(5));
    auto idle = std::chrono::steady_clock::now() - start;
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(idle).count(), 90);

    c->send(7, "x");
    EXPECT_TRUE(pool->run(5));
    EXPECT_EQ(readSome(pair.theirs, 0), frame(7, "x"));

    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(pool->run(5));
    idle = std::chrono::steady_clock::now() - start;
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(idle).count(), 90);
}

TEST_F(SocketPoolTest, ServingOrderRotatesOnePerServingPass) {
    std::vector<std::string> order;
    std::vector<StreamPair> pairs(4);
    const char* names[] = {"P", "Q", "R", "S"};
    for (int i = 0; i < 4; i++) {
        pool->add(new Probe(pairs[i].release(), names[i], &order));
        put(pairs[i].theirs, "z");  // stays unread: every pass serves
    }
    pool->run(5);
    for (int pass = 0; pass < 3; pass++) pool->run(5);
    std::string seen;
    for (const std::string& s : order) seen += s;
    EXPECT_EQ(seen, "PQRSQRSPRSPQ");
}

TEST_F(SocketPoolTest, BudgetCoversTimeSinceLastServingPass) {
    struct Case {
        double limit;
        int64_t expected;
    } cases[] = {{0, ByteBudget::UNLIMITED}, {1, 305}, {12.7, 3873}, {0.5, 152}};
    for (const Case& k : cases) {
        delete pool;
        g_coreOptions.setDownloadLimit(k.limit);
        pool = new STSocketPool();
        StreamPair pair;
        Probe* probe = new Probe(pair.release(), "probe", nullptr);
        pool->add(probe);
        pool->run(0);  // joins; nothing ready
        for (int i = 0; i < 3; i++) pool->run(100);
        EXPECT_EQ(probe->budgetSeen, -1);
        put(pair.theirs, "z");
        pool->run(5);
        EXPECT_EQ(probe->budgetSeen, k.expected) << k.limit;
        g_coreOptions.setDownloadLimit(0);
    }
}

// Budget a pass could not use stays for the next passes, up to MAX_UNUSED_MS of
// the limit: bytes that arrive in bursts still reach the limit.
TEST_F(SocketPoolTest, UnusedBudgetIsKeptWithinBounds) {
    delete pool;
    g_coreOptions.setDownloadLimit(1);
    pool = new STSocketPool();
    StreamPair pair;
    Probe* probe = new Probe(pair.release(), "probe", nullptr);  // reads nothing
    pool->add(probe);
    pool->run(0);
    put(pair.theirs, "z");
    pool->run(40);
    EXPECT_EQ(probe->budgetSeen, 40);
    pool->run(5);
    EXPECT_EQ(probe->budgetSeen, 45);
    pool->run(200);
    EXPECT_EQ(probe->budgetSeen, 245);
    pool->run(5);
    EXPECT_EQ(probe->budgetSeen, 5 + STSocketPool::MAX_UNUSED_MS);
    g_coreOptions.setDownloadLimit(0);
}

// Limits give at most limit x elapsed bytes over successive passes (no burst).
TEST_F(SocketPoolTest, DownloadLimitBoundsBodyBytesPerPass) {
    delete pool;
    g_coreOptions.setDownloadLimit(2);  // 2 bytes per millisecond
    pool = new STSocketPool();
    StreamPair pair;
    Recorder* c = new Recorder(pair.release());
    pool->add(c);
    pool->run(0);
    put(pair.theirs, frame(1, std::string(999, 'a')));
    int passes = 0;
    while (c->got.empty() && passes < 200) {
        pool->run(10);
        passes++;
    }
    ASSERT_EQ(c->got.size(), 1u);
    EXPECT_GE(passes, 50);  // 1000 body bytes at 20 bytes per pass
}

TEST_F(SocketPoolTest, AddAndRemoveBeforeThePassJoinAndLeaveInIt) {
    StreamPair pair;
    bool deleted = false;
    Recorder* c = new Recorder(pair.release(), &deleted);
    pool->add(c);
    pool->add(c);
    EXPECT_EQ(pool->getConnectionCount(), 1);
    pool->remove(c);
    pool->run(5);
    EXPECT_TRUE(deleted);
    EXPECT_EQ(pool->getConnectionCount(), 0);
    EXPECT_EQ(pool->getActiveCount(), 0);
    EXPECT_TRUE(sawEnd(pair.theirs));
}

TEST_F(SocketPoolTest, ConnectionCountIsExactUnderConcurrentAdds) {
    const int threads = 8, each = 25;
    std::vector<StreamPair> pairs(threads * each);
    std::vector<Recorder*> made;
    for (StreamPair& p : pairs) made.push_back(new Recorder(p.release()));
    std::vector<std::thread> adders;
    for (int t = 0; t < threads; t++)
        adders.emplace_back([&, t] {
            for (int i = 0; i < each; i++) pool->add(made[t * each + i]);
        });
    for (std::thread& t : adders) t.join();
    EXPECT_EQ(pool->getConnectionCount(), threads * each);
    pool->run(0);
    EXPECT_EQ(pool->getActiveCount(), threads * each);
    for (Recorder* r : made) pool->remove(r);
    pool->run(0);
    EXPECT_EQ(pool->getConnectionCount(), 0);
}

// A length of 0 or above the cap, a wrong marker and end of stream each drop the
// connection quietly.
TEST_F(SocketPoolTest, BrokenStreamsDropTheConnection) {
    std::string inputs[] = {header(0), header(TCPReadPacket::MAX_LENGTH + 1), header(1, 0x00) + "\x01"};
    for (const std::string& input : inputs) {
        StreamPair pair;
        bool deleted = false;
        pool->add(new Recorder(pair.release(), &deleted));
        pool->run(0);
        put(pair.theirs, input);
        ASSERT_TRUE(runUntil([&] { return deleted; }));
        EXPECT_TRUE(sawEnd(pair.theirs));
    }
    StreamPair pair;
    bool deleted = false;
    pool->add(new Recorder(pair.release(), &deleted));
    pool->run(0);
    ::shutdown(pair.theirs, SHUT_WR);
    ASSERT_TRUE(runUntil([&] { return deleted; }));
    EXPECT_EQ(scope.ui.text(), "");
    EXPECT_EQ(pool->getConnectionCount(), 0);
}

// Any error inside a connection's work drops that connection with a verbose line;
// the other connections and the pool go on.
TEST_F(SocketPoolTest, ErrorsInAConnectionDropOnlyThatConnection) {
    for (Recorder::Fault fault : {Recorder::THROW_ZQ, Recorder::THROW_STD}) {
        StreamPair bad, good;
        bool badDeleted = false, goodDeleted = false;
        Recorder* b = new Recorder(bad.release(), &badDeleted);
        Recorder* g = new Recorder(good.release(), &goodDeleted);
        b->fault = fault;
        pool->add(b);
        pool->add(g);
        pool->run(0);
        put(bad.theirs, frame(1, "boom"));
        put(good.theirs, frame(2, "fine"));
        ASSERT_TRUE(runUntil([&] { return badDeleted && g->got.size() == 1; }));
        EXPECT_FALSE(goodDeleted);
        pool->remove(g);
        pool->run(0);
    }
    EXPECT_NE(scope.ui.text().find("Exception in TCPConnection::doTask \n"), std::string::npos);

    std::vector<std::string> order;
    StreamPair pair;
    Probe* probe = new Probe(pair.release(), "thrower", &order);
    probe->throwInTask = true;
    pool->add(probe);
    put(pair.theirs, "z");
    pool->run(0);
    pool->run(5);
    EXPECT_EQ(pool->getActiveCount(), 0);
    EXPECT_NE(scope.ui.text().find("Exception in Connection::doTask thrower"), std::string::npos);
}

TEST_F(SocketPoolTest, HandlerFalseDropsUnknownOpcodeKeeps) {
    StreamPair a, b;
    bool aDeleted = false, bDeleted = false;
    Recorder* refuser = new Recorder(a.release(), &aDeleted);
    refuser->fault = Recorder::REFUSE;
    Recorder* plain = new Recorder(b.release(), &bDeleted);
    plain->useDefault = true;
    pool->add(refuser);
    pool->add(plain);
    pool->run(0);
    put(a.theirs, frame(1, ""));
    put(b.theirs, frame(0x99, "x"));
    ASSERT_TRUE(runUntil([&] { return aDeleted && plain->got.size() == 1; }));
    EXPECT_FALSE(bDeleted);
    EXPECT_NE(scope.ui.text().find("Unknown msg from TCPConnection: 153\n"), std::string::npos);
    pool->remove(plain);
    pool->run(0);
    EXPECT_TRUE(bDeleted);
}

TEST_F(SocketPoolTest, CloseAfterSendSendsEverythingFirst) {
    StreamPair pair;
    bool deleted = false;
    Recorder* c = new Recorder(pair.release(), &deleted);
    pool->add(c);
    c->send(1, "a");
    c->send(2, "bb");
    c->send(3, "ccc");
    c->closeAfterSend();
    ASSERT_TRUE(runUntil([&] { return deleted; }));
    std::string seen;
    for (int i = 0; i < 10 && seen.size() < 21; i++) seen += readSome(pair.theirs, 200);
    EXPECT_EQ(seen, frame(1, "a") + frame(2, "bb") + frame(3, "ccc"));
    EXPECT_TRUE(sawEnd(pair.theirs));
}

TEST_F(SocketPoolTest, CloseNowLeavesAtOnce) {
    StreamPair pair;
    bool deleted = false;
    Recorder* c = new Recorder(pair.release(), &deleted);
    pool->add(c);
    pool->run(0);
    c->send(1, "never");
    c->closeNow();
    ASSERT_TRUE(runUntil([&] { return deleted; }, 3));
    EXPECT_TRUE(sawEnd(pair.theirs));
}

TEST_F(SocketPoolTest, PrintListsConnectionsByNumber) {
    StreamPair a, b;
    pool->add(new Recorder(a.release()));
    pool->add(new Probe(b.release(), "probe", nullptr));
    pool->run(0);
    pool->print();
    EXPECT_EQ(scope.ui.text(), "(1) TCP\n(2) probe\n");
}

TEST_F(SocketPoolTest, AcceptedAndOutgoingAddresses) {
    StreamPair pair;
    Recorder accepted(pair.release());
    EXPECT_EQ(accepted.getIP(), 0u);
    EXPECT_STREQ(accepted.getIPText(), "");
    uint8_t bytes[4] = {10, 1, 2, 254};
    uint32_t ip;
    memcpy(&ip, bytes, 4);
    TCPConnection outgoing(ip, 4662, 0xE3);
    EXPECT_STREQ(outgoing.getIPText(), "10.1.2.254");
    EXPECT_EQ(outgoing.getPort(), 4662);
}

namespace {
class RecorderDoor : public TCPDoor {
public:
    RecorderDoor() : TCPDoor(0) {}
    bool mayAccept() override { return allow; }
    bool doTask() override {
        served++;
        return TCPDoor::doTask();
    }
    int served = 0;
    Connection* newConnection(zq_socket* s) override {
        Recorder* r = new Recorder(s);
        made.push_back(r);
        return r;
    }
    bool allow = true;
    std::vector<Recorder*> made;
};

int dialLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}
} // namespace

TEST_F(SocketPoolTest, DoorAcceptsIntoThePool) {
    RecorderDoor* door = new RecorderDoor();
    ASSERT_TRUE(door->listen(1000));
    EXPECT_FALSE(door->listen(1000));  // a socket exists already
    int port = door->boundPort();
    ASSERT_GT(port, 0);
    pool->add(door);
    pool->run(0);
    int fd = dialLoopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(runUntil([&] { return door->made.size() == 1 && pool->getActiveCount() == 2; }));
    put(fd, frame(4, "via door"));
    ASSERT_TRUE(runUntil([&] { return door->made[0]->got.size() == 1; }));
    EXPECT_EQ(door->made[0]->got[0], frame(4, "via door"));

    door->allow = false;
    int refused = dialLoopback(port);
    ASSERT_GE(refused, 0);
    ASSERT_TRUE(runUntil([&] { return sawEnd(refused, 0); }));
    EXPECT_EQ(door->made.size(), 1u);
    ::close(refused);
    ::close(fd);
}

// A listening socket whose accept fails as it does when no descriptor is free
// (the process's limit can't be lowered in a test: the sanitizers need
// descriptors of their own).
class ShortOfDescriptors : public zq_tcpip_sock {
public:
    explicit ShortOfDescriptors(int listening) : zq_tcpip_sock(listening, STREAM) {}
    bool accept(zq_socket** out) override {
        if (!shortage) return zq_tcpip_sock::accept(out);
        *out = nullptr;
        accepts++;
        errno = EMFILE;
        return false;
    }
    bool shortage = true;
    int accepts = 0;
};

class ShortDoor : public RecorderDoor {
public:
    // Listens on a free loopback port; false when it can't.
    bool open() {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 16) != 0) {
            if (fd >= 0) ::close(fd);
            return false;
        }
        listening = new ShortOfDescriptors(fd);
        socket = listening;
        socket->set_blocking(false);
        return true;
    }
    ShortOfDescriptors* listening = nullptr;
};

TEST_F(SocketPoolTest, DoorWithoutAFreeDescriptorStopsAskingAndThePassSleeps) {
    ShortDoor* door = new ShortDoor();
    ASSERT_TRUE(door->open());
    int port = door->boundPort();
    ASSERT_GT(port, 0);
    pool->add(door);
    pool->run(0);
    int waiting = dialLoopback(port);
    ASSERT_GE(waiting, 0);
    // Its accept fails: the door stops asking and says so once.
    ASSERT_TRUE(runUntil([&] { return door->isPaused(); }));
    EXPECT_EQ(door->listening->accepts, 1);
    EXPECT_FALSE(door->wantsRead());
    int served = door->served;
    auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; i++) pool->run(1);
    auto slept = std::chrono::steady_clock::now() - began;
    // The listening socket, readable all along, was not served again: each
    // pass waited for its time-out instead of spinning.
    EXPECT_EQ(door->served, served);
    EXPECT_EQ(door->listening->accepts, 1);
    EXPECT_GE(slept, std::chrono::milliseconds(3 * STSocketPool::IDLE_WAIT_MS / 2));
    std::string said = scope.ui.text();
    EXPECT_EQ(said, "Too many open files. The door on port " + std::to_string(port) +
                        " waits for free file descriptors.\n");

    // After its pause it asks again; still short, it waits again without a
    // second line. Once descriptors are free it takes the waiting connection.
    ASSERT_TRUE(runUntil([&] {
        pool->run(TCPDoor::DESCRIPTOR_PAUSE_MS / 4);
        return door->listening->accepts == 2;
    }));
    EXPECT_TRUE(door->isPaused());
    door->listening->shortage = false;
    ASSERT_TRUE(runUntil([&] {
        pool->run(TCPDoor::DESCRIPTOR_PAUSE_MS / 4);
        return door->made.size() == 1;
    }));
    EXPECT_EQ(scope.ui.text(), said);
    ::close(waiting);
}

TEST(ClockedConnection, MeasuresOnlyAfterMoreThanASecond) {
    class Counted : public ClockedConnection {
    public:
        bool doTask() override { return false; }
        void move(int sent, int received) {
            sentInWindow += sent;
            receivedInWindow += received;
        }
    } c;
    c.move(8000, 16000);
    c.clock(1000);
    EXPECT_EQ(c.getSendAverage(), 0);
    EXPECT_EQ(c.getTotalSent(), 0u);
    c.clock(1);  // 1001 ms
    EXPECT_DOUBLE_EQ(c.getSendAverage(), 8000.0 / 1001 / 8);
    EXPECT_DOUBLE_EQ(c.getReceiveAverage(), 16000.0 / 1001 / 8);
    EXPECT_EQ(c.getTotalSent(), 8000u);
    EXPECT_EQ(c.getTotalReceived(), 16000u);
}

namespace {
// Counts the lines in text that hold needle.
int countOf(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}
} // namespace

// A receive rate above 100 KB/s is logged once, then at most once a minute per
// connection however long the link stays fast; and however many connections
// are fast, the lines are bounded in sum as every repeatable line.
TEST(ClockedConnection, LargeSpeedIsLoggedAtMostOnceAMinuteAndBoundedInSum) {
    class Fast : public ClockedConnection {
    public:
        bool doTask() override { return false; }
        void window() {
            receivedInWindow += 1000000;
            clock(1001);
        }
    };
    struct Case { int connections, seconds, lines; };
    const Case cases[] = {
        {1, 200, 4},                                    // at 1, 61, 121 and 181 s
        {100, 1, LogRepeatBound::LINES_PER_INTERVAL},   // 100 fast peers at once
    };
    for (const Case& c : cases) {
        nettest::UIScope scope;
        std::vector<Fast> fast(static_cast<size_t>(c.connections));
        for (Fast& f : fast)
            for (int i = 0; i < c.seconds; i++) f.window();
        std::string log = scope.ui.logText();
        EXPECT_EQ(countOf(log, "Large Download Speed in ClockedConnection! (last 8 values / 8.0)"), c.lines);
        EXPECT_EQ(countOf(log, "Bytes Sent: 0, Bytes Got: 1000000, Timepassed: 1001"), c.lines);
        EXPECT_EQ(countOf(log, "Array: 0:"), c.lines);
    }
}

// A posted wake-up ends the idle wait of a pass. Woken all the time from another
// thread, passes that each waited out IDLE_WAIT_MS would take ROUNDS times as long;
// half of that is a bound no loaded machine comes near.
TEST_F(SocketPoolTest, AWakeEndsTheIdleWait) {
    const int ROUNDS = 20;
    StreamPair pair;
    pool->add(new Recorder(pair.release()));
    pool->run(5);
    std::atomic<bool> done{false};
    std::thread waker([&] {
        while (!done) {
            pool->wake();
            zq_sleep_ms(1);
        }
    });
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < ROUNDS; i++) EXPECT_FALSE(pool->run(5));
    auto took = std::chrono::steady_clock::now() - start;
    done = true;
    waker.join();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(),
              ROUNDS * STSocketPool::IDLE_WAIT_MS / 2);
}

// A peer that never reads can't make a connection hold its answers without
// end: beyond the cap the connection closes (and its packets are freed).
TEST_F(SocketPoolTest, SendQueueCapClosesAConnectionWhosePeerNeverReads) {
    StreamPair pair;
    bool deleted = false;
    Recorder* c = new Recorder(pair.release(), &deleted);
    pool->add(c);
    const std::string block(64 * 1024, 'q');
    int64_t most = 0;
    bool overflowed = false;
    for (int i = 0; i < 500 && !deleted; i++) {
        c->send(9, block);
        if (c->queuedBytes() > most) most = c->queuedBytes();
        overflowed = c->sendQueueOverflowed();
        pool->run(5);
    }
    EXPECT_TRUE(overflowed);
    EXPECT_TRUE(deleted);
    EXPECT_LE(most, TCPConnection::MAX_QUEUED_SEND_BYTES + static_cast<int64_t>(block.size()) + 6 +
                        Packet::BOOKKEEPING_BYTES);
    EXPECT_NE(scope.ui.text().find("no room for more bytes waiting to be sent"), std::string::npos);
    EXPECT_EQ(pool->getConnectionCount(), 0);
}

// The cap counts what really waits: packets that left the queue don't count,
// and a packet larger than the cap goes while less than the cap waits.
TEST_F(SocketPoolTest, SendQueueCapCountsOnlyWhatWaits) {
    class Drained : public TCPConnection {
    public:
        Drained() : TCPConnection(0x0100007F, 1, 0xE3) {}
        void push(int body) {
            TCPPacket* p = new TCPPacket(body + 1, 0xE3);
            p->getStream()->write_8(1);
            p->getStream()->fill('d', body);
            sendPacket(p);
        }
        void drain() {
            while (TCPPacket* p = static_cast<TCPPacket*>(sendQueue.get(0))) {
                dequeue(p);
                delete p;
            }
        }
        bool closing() const { return closeNowFlag; }
    } c;
    for (int i = 0; i < 200; i++) {
        c.push(64 * 1024);
        c.drain();
    }
    EXPECT_FALSE(c.sendQueueOverflowed());
    c.push(1000);
    c.push(static_cast<int>(TCPConnection::MAX_QUEUED_SEND_BYTES));
    EXPECT_FALSE(c.sendQueueOverflowed());
    c.push(10);
    EXPECT_TRUE(c.sendQueueOverflowed());
    EXPECT_TRUE(c.closing());
    c.push(10);  // deleted at once, nothing grows
    EXPECT_EQ(c.queuedBytes(),
              TCPConnection::MAX_QUEUED_SEND_BYTES + 1000 + 2 * (TCPPacket::HEADER_SIZE + 1 + Packet::BOOKKEEPING_BYTES));
}

// A close asked for while the peer reads nothing (the socket is never writable)
// still takes effect at the next pass: an idle close must fire for such a peer.
TEST_F(SocketPoolTest, CloseNowFiresWhileThePeerReadsNothing) {
    StreamPair pair;
    bool deleted = false;
    Recorder* c = new Recorder(pair.release(), &deleted);
    pool->add(c);
    const std::string block(64 * 1024, 'f');
    // Fill the socket's buffers until a packet stays queued.
    for (int i = 0; i < 100 && c->queuedBytes() < 2 * static_cast<int64_t>(block.size()); i++) {
        c->send(9, block);
        pool->run(5);
    }
    ASSERT_GT(c->queuedBytes(), 0);
    c->closeNow();
    pool->run(5);
    EXPECT_TRUE(deleted);
    // What reached the socket is still there to read, then the end.
    bool ended = false;
    for (int i = 0; i < 1000 && !ended; i++) ended = readSome(pair.theirs, 1000).empty();
    EXPECT_TRUE(ended);
}

// A spent upload budget makes the pass wait for it to grow instead of spinning,
// and the limit still holds.
TEST_F(SocketPoolTest, SpentBudgetWaitsInsteadOfSpinning) {
    delete pool;
    const double limit = 100;  // bytes per millisecond
    g_coreOptions.setUploadLimit(limit);
    pool = new STSocketPool();
    StreamPair pair;
    Recorder* c = new Recorder(pair.release());
    pool->add(c);
    pool->run(0);
    c->send(9, std::string(200000, 'b'));
    std::string seen;
    int passes = 0;
    auto start = std::chrono::steady_clock::now(), last = start;
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(600)) {
        auto now = std::chrono::steady_clock::now();
        pool->run(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count()));
        last = now;
        passes++;
        seen += readSome(pair.theirs, 0);
    }
    double ms = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(last - start).count());
    // About one pass per BUDGET_WAIT_MS, not thousands.
    EXPECT_LE(passes, 600 / STSocketPool::BUDGET_WAIT_MS + 20);
    EXPECT_LE(static_cast<double>(seen.size()), limit * (ms + STSocketPool::BUDGET_WAIT_MS * 2) + 1);
    EXPECT_GE(static_cast<double>(seen.size()), limit * ms * 0.5);
    g_coreOptions.setUploadLimit(0);
}

// A pass serves only the connections whose sockets are ready; the others are
// not served, yet learn the elapsed time at least every CLOCK_SWEEP_MS, and
// an idle pass clocks them all.
TEST_F(SocketPoolTest, APassServesTheReadyAndClocksTheOthers) {
    class Clocked : public Probe {
    public:
        using Probe::Probe;
        void clock(int elapsed) override { clocked += elapsed; }
        int64_t clocked = 0;
    };
    std::vector<std::string> order;
    StreamPair busy, quiet;
    Clocked* b = new Clocked(busy.release(), "B", &order);
    Clocked* q = new Clocked(quiet.release(), "Q", &order);
    pool->add(b);
    pool->add(q);
    pool->run(0);
    put(busy.theirs, "z");  // stays unread: every pass serves B
    int64_t total = 0;
    for (int pass = 0; pass < 50; pass++) {
        pool->run(7);
        total += 7;
        EXPECT_EQ(b->clocked, total);
        EXPECT_GT(q->clocked, total - SocketPool::CLOCK_SWEEP_MS);
        EXPECT_LE(q->clocked, total);
    }
    std::string seen;
    for (const std::string& s : order) seen += s;
    EXPECT_EQ(seen, std::string(50, 'B'));

    // Nothing ready: every connection learns the time of the pass.
    char c;
    ASSERT_EQ(b->getSocket()->read(&c, 1), 1);
    pool->run(11);
    EXPECT_EQ(q->clocked, total + 11);
    EXPECT_EQ(b->clocked, total + 11);
}

// A connection whose destructor does what a peer's does: its holders let go of
// it there, and the last one queues a close packet on it (or more).
class Dying : public Recorder {
public:
    using Recorder::Recorder;
    ~Dying() override {
        if (onDeath) onDeath(this);
    }
    std::function<void(Dying*)> onDeath;
};

// A connection that leaves (its peer ended the stream, or it was removed) is
// deleted once and never touched again, whatever it or others ask of the pool
// while it is being deleted: attention for it does nothing, another removal of
// it does nothing, and what it asks for others is carried out. It is served in
// the pass that sees the end, so it is on the attention list when it leaves.
// (AddressSanitizer reports any later use.)
TEST_F(SocketPoolTest, ALeavingConnectionIsNeverTouchedAgain) {
    struct Case {
        const char* what;
        std::function<void(SocketPool*, Dying*, Recorder*)> onDeath;
    };
    const Case cases[] = {
        {"nothing", [](SocketPool*, Dying*, Recorder*) {}},
        {"queues a packet", [](SocketPool*, Dying* self, Recorder*) { self->send(1, "bye"); }},
        {"closes after send", [](SocketPool*, Dying* self, Recorder*) { self->closeAfterSend(); }},
        {"closes now", [](SocketPool*, Dying* self, Recorder*) { self->closeNow(); }},
        {"removes itself", [](SocketPool* p, Dying* self, Recorder*) { p->remove(self); }},
        {"asks for attention", [](SocketPool* p, Dying* self, Recorder*) { p->attention(self); }},
        {"removes another", [](SocketPool* p, Dying*, Recorder* other) { p->remove(other); }},
        {"sends on another", [](SocketPool*, Dying*, Recorder* other) { other->send(7, "after"); }},
    };
    for (const Case& c : cases) {
        for (bool peerEnds : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (peerEnds ? ", the peer ended" : ", removed"));
            StreamPair mine, others;
            bool deleted = false, otherDeleted = false;
            Dying* d = new Dying(mine.release(), &deleted);
            Recorder* other = new Recorder(others.release(), &otherDeleted);
            d->onDeath = [&](Dying* self) { c.onDeath(pool, self, other); };
            pool->add(d);
            pool->add(other);
            pool->run(0);
            ASSERT_EQ(pool->getActiveCount(), 2);
            // Something to send keeps it on the attention list.
            d->send(2, "pending");
            if (peerEnds) {
                ::close(mine.theirs);
                mine.theirs = -1;
            } else {
                pool->remove(d);
            }
            ASSERT_TRUE(runUntil([&] { return deleted; }, 20));
            EXPECT_FALSE(pool->isMember(d));
            // Nothing can put it back: a stale report about it is ignored.
            pool->attention(d);
            pool->remove(d);
            for (int i = 0; i < 2; i++) pool->run(5);
            if (std::string(c.what) == "removes another") {
                EXPECT_TRUE(otherDeleted);
                EXPECT_EQ(pool->getActiveCount(), 0);
                EXPECT_EQ(pool->getConnectionCount(), 0);
                continue;
            }
            EXPECT_FALSE(otherDeleted);
            EXPECT_EQ(pool->getActiveCount(), 1);
            EXPECT_EQ(pool->getConnectionCount(), 1);
            if (std::string(c.what) == "sends on another") {
                EXPECT_EQ(readSome(others.theirs), frame(7, "after"));
            }
            pool->remove(other);
            ASSERT_TRUE(runUntil([&] { return otherDeleted; }, 5));
        }
    }
}

// Connections deleted with the pool may ask for attention and removals of each
// other from their destructors; each is deleted once.
TEST_F(SocketPoolTest, DeletingThePoolDeletesEachConnectionOnce) {
    StreamPair a, b, c;
    bool deletedA = false, deletedB = false, deletedC = false;
    Dying* first = new Dying(a.release(), &deletedA);
    Dying* second = new Dying(b.release(), &deletedB);
    Dying* waiting = new Dying(c.release(), &deletedC);
    first->onDeath = [&](Dying* self) {
        self->closeAfterSend();
        second->send(1, "x");
        pool->remove(second);
    };
    second->onDeath = [&](Dying*) { pool->remove(first); };
    pool->add(first);
    pool->add(second);
    pool->run(0);
    pool->add(waiting);  // never joins
    delete pool;
    pool = nullptr;
    EXPECT_TRUE(deletedA);
    EXPECT_TRUE(deletedB);
    EXPECT_TRUE(deletedC);
    pool = new STSocketPool();
}
