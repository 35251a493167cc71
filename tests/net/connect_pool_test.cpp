#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <list>
#include <thread>
#include <vector>

#include "net/ConnectPool.h"
#include "net/IPUtil.h"
#include "net/STSocketPool.h"
#include "net/TCPConnection.h"
#include "tests/net/net_test_support.h"
#include "zqmin/proxy/zq_proxy_settings.h"

namespace {

using Clock = std::chrono::steady_clock;

// What happened to one outgoing connection, kept outside it (it is deleted).
struct Outcome {
    std::atomic<bool> connected{false};
    std::atomic<bool> failed{false};
    std::atomic<bool> deleted{false};
    std::thread::id connectedOn, failedOn, deletedOn;
};

class Dialer : public TCPConnection {
public:
    Dialer(int port, Outcome* o) : TCPConnection(parseIP("127.0.0.1"), port, 0xE3), outcome(o) {}
    ~Dialer() override {
        outcome->deletedOn = std::this_thread::get_id();
        outcome->deleted = true;
    }
    void onConnected() override {
        outcome->connectedOn = std::this_thread::get_id();
        outcome->connected = true;
    }
    void onConnectFailed() override {
        outcome->failedOn = std::this_thread::get_id();
        outcome->failed = true;
    }
    Outcome* outcome;
};

int listener(int backlog, int* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, backlog) != 0) return -1;
    getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
    *port = ntohs(at.sin_port);
    return fd;
}

// A port where nothing listens.
int closedPort() {
    int port = 0;
    int fd = listener(1, &port);
    ::close(fd);
    return port;
}

// A listener whose accept queue is full: further connects get no answer at all.
struct Silent {
    int fd = -1;
    int port = 0;
    std::vector<int> fillers;
    Silent() {
        fd = listener(0, &port);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(port));
        for (int i = 0; i < 3; i++) {
            int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to);
            fillers.push_back(s);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ~Silent() {
        for (int s : fillers) ::close(s);
        ::close(fd);
    }
};

// A SOCKS4 proxy for one connection: it reads the request and answers after a
// pause with the given code (90: granted), then keeps the connection open.
struct LateSocks4 {
    int fd = -1;
    int port = 0;
    std::thread worker;
    std::atomic<bool> stop{false};
    LateSocks4(int pauseMs, int code) {
        fd = listener(1, &port);
        worker = std::thread([this, pauseMs, code] {
            int peer = -1;
            while (peer < 0 && !stop) {
                pollfd entry{fd, POLLIN, 0};
                if (poll(&entry, 1, 100) == 1) peer = ::accept(fd, nullptr, nullptr);
            }
            if (peer < 0) return;
            char request[9];
            size_t got = 0;
            while (got < sizeof request) {
                ssize_t n = ::recv(peer, request + got, sizeof request - got, 0);
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
            const char reply[8] = {0, static_cast<char>(code), request[2], request[3],
                                   request[4], request[5], request[6], request[7]};
            ::send(peer, reply, sizeof reply, MSG_NOSIGNAL);
            while (!stop) {
                pollfd entry{peer, POLLIN, 0};
                if (poll(&entry, 1, 100) == 1) {
                    char byte;
                    if (::recv(peer, &byte, 1, 0) <= 0) break;
                }
            }
            ::close(peer);
        });
    }
    ~LateSocks4() {
        stop = true;
        worker.join();
        ::close(fd);
    }
};

// Installs a SOCKS4 proxy setting for one test (the UIScope puts none back).
void installSocks4(int port) {
    zq_proxy_settings settings;
    settings.set(ZQ_PROXY_SOCKS4, "127.0.0.1", port, nullptr, nullptr);
    g_protocolHolder.install(&settings);
}

class ConnectPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        socketPool = new STSocketPool();
        connectPool = new ConnectPool(socketPool);
    }
    void TearDown() override {
        delete connectPool;
        delete socketPool;
    }
    // Runs core passes on this thread until the condition holds.
    bool passUntil(const std::function<bool()>& done, int ms) {
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            if (done()) return true;
            socketPool->run(5);
        }
        return done();
    }
    // Outcomes outlive the pools, which may delete connections in TearDown.
    Outcome& outcome() { return outcomes.emplace_back(); }
    std::list<Outcome> outcomes;
    nettest::UIScope scope;
    STSocketPool* socketPool = nullptr;
    ConnectPool* connectPool = nullptr;
};

} // namespace

TEST_F(ConnectPoolTest, SuccessfulConnectJoinsThePoolAndGreetsOnTheCoreThread) {
    int port = 0;
    int fd = listener(8, &port);
    ASSERT_GE(fd, 0);
    Outcome& o = outcome();
    EXPECT_TRUE(connectPool->connect(new Dialer(port, &o)));
    ASSERT_TRUE(passUntil([&] { return o.connected.load(); }, 5000));
    EXPECT_EQ(o.connectedOn, std::this_thread::get_id());
    EXPECT_FALSE(o.failed);
    EXPECT_EQ(connectPool->pendingCount(), 0);
    EXPECT_TRUE(passUntil([&] { return connectPool->runningThreads() == 0; }, 2000));
    EXPECT_EQ(socketPool->getActiveCount(), 1);
    EXPECT_EQ(socketPool->getConnectionCount(), 1);
    int accepted = ::accept(fd, nullptr, nullptr);
    EXPECT_GE(accepted, 0);
    ::close(accepted);
    ::close(fd);
}

// A refused connect is failed and deleted on the core thread, never on the
// connect thread, and leaves nothing pending or running. It ends on the refusal,
// not on the time-out: while an attempt that gets no answer, started beside it,
// still waits (a busy machine delays both alike).
TEST_F(ConnectPoolTest, RefusedConnectIsFailedAndDeletedOnTheCoreThread) {
    Silent silent;
    Outcome& waiting = outcome();
    EXPECT_TRUE(connectPool->connect(new Dialer(silent.port, &waiting)));
    Outcome& o = outcome();
    EXPECT_TRUE(connectPool->connect(new Dialer(closedPort(), &o)));
    ASSERT_TRUE(passUntil([&] { return o.deleted.load(); }, 60000));
    EXPECT_FALSE(waiting.deleted) << "the refusal waited for the time-out";
    ASSERT_TRUE(passUntil([&] { return waiting.deleted.load(); }, 60000));
    EXPECT_TRUE(o.failed);
    EXPECT_FALSE(o.connected);
    EXPECT_EQ(o.failedOn, std::this_thread::get_id());
    EXPECT_EQ(o.deletedOn, std::this_thread::get_id());
    EXPECT_EQ(connectPool->pendingCount(), 0);
    EXPECT_TRUE(passUntil([&] { return connectPool->runningThreads() == 0; }, 60000));
    EXPECT_EQ(socketPool->getConnectionCount(), 0);
    EXPECT_EQ(scope.ui.text(), "");
}

TEST_F(ConnectPoolTest, NoProtocolFailsTheAttempt) {
    g_protocolHolder.uninstall();
    Outcome& o = outcome();
    EXPECT_TRUE(connectPool->connect(new Dialer(closedPort(), &o)));
    ASSERT_TRUE(passUntil([&] { return o.deleted.load(); }, 5000));
    EXPECT_TRUE(o.failed);
    EXPECT_EQ(scope.ui.text(), "ERROR: Protocol NULL\n");
    g_protocolHolder.install(nullptr);
}

// One attempt that gets no answer: it ends after 8000 ms; while it is pending a
// second attempt to the same address and port is refused (and deleted), one to
// another port runs beside it; deleting the connect pool waits for its threads.
TEST_F(ConnectPoolTest, TimeoutDuplicatesAndShutDown) {
    Silent silent;
    int port = 0;
    int open = listener(8, &port);
    Outcome &slow = outcome(), &duplicate = outcome(), &other = outcome();
    auto start = Clock::now();
    EXPECT_TRUE(connectPool->connect(new Dialer(silent.port, &slow)));
    EXPECT_FALSE(connectPool->connect(new Dialer(silent.port, &duplicate)));
    EXPECT_TRUE(duplicate.deleted);
    EXPECT_FALSE(duplicate.failed);
    EXPECT_TRUE(connectPool->connect(new Dialer(port, &other)));
    EXPECT_TRUE(connectPool->connect(nullptr));
    ASSERT_TRUE(passUntil([&] { return other.connected.load(); }, 3000));
    EXPECT_EQ(connectPool->pendingCount(), 1);

    // It ends by its time-out (a bounded wait here: it must end at all), not sooner.
    ASSERT_TRUE(passUntil([&] { return slow.deleted.load(); }, 60000));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_GE(took, 7900);
    EXPECT_TRUE(slow.failed);
    EXPECT_EQ(connectPool->pendingCount(), 0);

    // After it finished, the same address and port may be tried again; the pool is
    // deleted while that attempt is still pending and waits for its thread.
    Outcome& again = outcome();
    EXPECT_TRUE(connectPool->connect(new Dialer(silent.port, &again)));
    EXPECT_TRUE(passUntil([&] { return connectPool->runningThreads() == 1; }, 60000));
    auto stopAt = Clock::now();
    delete connectPool;
    connectPool = nullptr;
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopAt).count();
    EXPECT_GE(waited, 7000);
    // The failed attempt was handed to the socket pool, which deletes it with itself.
    EXPECT_FALSE(again.deleted);
    delete socketPool;
    socketPool = nullptr;
    EXPECT_TRUE(again.deleted);
    EXPECT_FALSE(again.connected);
    ::close(open);
}

// The connect thread waits in steps (to notice a quit); a proxy that answers after
// several of them still connects: its handshake has the whole connect time.
TEST_F(ConnectPoolTest, AProxySlowerThanOneWaitStepConnects) {
    int port = 0;
    int target = listener(8, &port);
    LateSocks4 proxy(3 * TCPConnection::CONNECT_WAIT_STEP_MS, 90);
    installSocks4(proxy.port);
    Outcome& o = outcome();
    EXPECT_TRUE(connectPool->connect(new Dialer(port, &o)));
    ASSERT_TRUE(passUntil([&] { return o.connected.load() || o.failed.load(); }, 60000));
    EXPECT_TRUE(o.connected);
    EXPECT_EQ(scope.ui.text(), "");
    ::close(target);
}

// A failure at the proxy makes one line naming the proxy, the target and the cause.
TEST_F(ConnectPoolTest, AProxyThatRefusesIsNamedInOneLine) {
    LateSocks4 proxy(3 * TCPConnection::CONNECT_WAIT_STEP_MS, 91);
    installSocks4(proxy.port);
    Outcome& o = outcome();
    EXPECT_TRUE(connectPool->connect(new Dialer(4662, &o)));
    ASSERT_TRUE(passUntil([&] { return o.deleted.load(); }, 60000));
    EXPECT_TRUE(o.failed);
    EXPECT_EQ(scope.ui.text(), "Proxy 127.0.0.1:" + std::to_string(proxy.port) +
                                   " (SOCKS4), connecting to 127.0.0.1:4662: refused the connection (SOCKS4 code 91)\n");
}
