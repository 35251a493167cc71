// The HTTP fetch against a small web server written here with raw POSIX calls:
// what it asks for, what it saves, and each way a fetch fails (the local file
// is then left as it was).
#include "zqmin/net/zq_http_connection.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/zqmin/net/net_test_support.h"

namespace {

// Serves one connection: reads the request head, then writes the answer and
// closes (or, when silent, keeps the connection open without a word).
class OneShotServer {
public:
    // The port is known before the thread starts, so a test may use it as soon as the constructor
    // returns. A client that connects before serve reaches accept simply waits in the listener's
    // queue.
    explicit OneShotServer(std::string answer, bool silent = false) : answer(std::move(answer)), silent(silent) {
        listener = nettest::raw_listener(&port);
        worker = std::thread([this] { serve(); });
    }
    // The worker must have ended before the listener is closed, since it may still be polling that
    // descriptor. Setting stop first bounds the join for a worker that is idle or silent.
    ~OneShotServer() {
        stop = true;
        worker.join();
        close(listener);
    }
    int port = 0;
    // Filled by the worker. A test may look at it after a fetch has received its answer, because
    // serve stops appending before it sends the first byte.
    std::string request;

private:
    void serve() {
        pollfd wait{listener, POLLIN, 0};
        // Polling in steps of 50 ms lets the worker notice stop when no client ever comes; a plain
        // accept would block the destructor's join.
        while (!stop && poll(&wait, 1, 50) == 0) {
        }
        if (stop) return;
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        char buffer[4096];
        // The head may arrive in several pieces, so the search runs over everything collected so
        // far and also finds an end mark split between two reads.
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, static_cast<size_t>(n));
        }
        if (silent) {
            while (!stop) usleep(20000);
        } else {
            size_t sent = 0;
            while (sent < answer.size()) {
                // A client that rejects an answer closes before all of it is sent. MSG_NOSIGNAL
                // turns that into a failed send; otherwise SIGPIPE would end the whole test
                // process.
                ssize_t n = send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
        }
        // For answers without a Content-Length this close is what marks the end of the body.
        close(fd);
    }
    std::string answer;
    bool silent;
    // Set by the test's thread and read by the worker, hence atomic.
    std::atomic<bool> stop{false};
    int listener = -1;
    std::thread worker;
};

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

class HttpConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name into its argument, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/http-fetch-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        target = dir + "/list.met";
        // The temporary stream is closed at the end of this statement, so "old" is on disk before
        // the test body runs. Failed fetches are measured against it.
        std::ofstream(target) << "old";
    }
    void TearDown() override { ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0); }
    std::string url(int port, const char* path = "/lists/server.met") {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    std::string dir;
    std::string target;
};

TEST_F(HttpConnectionTest, SavesTheBodyOfAnOkAnswer) {
    struct Case {
        const char* name;
        std::string answer;
    } cases[] = {
        {"with a length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: x\r\n\r\nhello"},
        {"ended by close", "HTTP/1.0 200 OK\r\n\r\nhello"},
        {"bare line feeds", "HTTP/1.0 200 OK\nServer: t\n\nhello"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OneShotServer server(c.answer);
        zq_HttpConnection fetch;
        EXPECT_EQ(fetch.download(url(server.port).c_str(), target.c_str()), 0);
        EXPECT_EQ(readAll(target), "hello");
        // Searching backwards from position 0 can only match at the very start, so this is a
        // prefix test.
        EXPECT_EQ(server.request.rfind("GET /lists/server.met HTTP/1.0\r\n", 0), 0u) << server.request;
        EXPECT_NE(server.request.find("\r\nHost: 127.0.0.1:" + std::to_string(server.port) + "\r\n"),
                  std::string::npos);
        EXPECT_EQ(fetch.get_port(), server.port);
        EXPECT_STREQ(fetch.get_host(), "127.0.0.1");
        // The host connected to, as the socket tells it.
        EXPECT_EQ(fetch.get_connected_ip(), 0x0100007Fu);
    }
}

TEST_F(HttpConnectionTest, EveryFailureLeavesTheFileAsItWas) {
    // One byte over the limit. Sent without a length, it can only be found too large while the
    // body is being read.
    std::string big(zq_HttpConnection::MAX_BODY_BYTES + 1, 'x');
    // Redirects are not followed, so a 302 counts as NOT_FOUND. The answer announcing 4194305
    // bytes delivers only five, and TOO_LARGE instead of SHORT_BODY shows that the announced
    // length is judged before the body is. A head that never ends must stop at MAX_HEAD_BYTES.
    struct Case {
        const char* name;
        std::string answer;
        int result;
    } cases[] = {
        {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!", zq_HttpConnection::NOT_FOUND},
        {"moved", "HTTP/1.1 302 Found\r\nLocation: http://x/\r\n\r\n", zq_HttpConnection::NOT_FOUND},
        {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", zq_HttpConnection::SHORT_BODY},
        {"announced too large", "HTTP/1.1 200 OK\r\nContent-Length: 4194305\r\n\r\nhello",
         zq_HttpConnection::TOO_LARGE},
        {"too large", "HTTP/1.0 200 OK\r\n\r\n" + big, zq_HttpConnection::TOO_LARGE},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         zq_HttpConnection::BAD_RESPONSE},
        {"no http", "SSH-2.0-OpenSSH\r\n\r\n", zq_HttpConnection::BAD_RESPONSE},
        {"no head end", "HTTP/1.0 200 OK\r\nX: y", zq_HttpConnection::BAD_RESPONSE},
        {"endless head", "HTTP/1.0 200 OK\r\n" + std::string(zq_HttpConnection::MAX_HEAD_BYTES + 10, 'h'),
         zq_HttpConnection::BAD_RESPONSE},
        {"nothing", "", zq_HttpConnection::BAD_RESPONSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OneShotServer server(c.answer);
        zq_HttpConnection fetch;
        EXPECT_EQ(fetch.download(url(server.port).c_str(), target.c_str()), c.result);
        EXPECT_EQ(readAll(target), "old");
    }
}

TEST_F(HttpConnectionTest, RefusedSilentAndBadAddresses) {
    zq_HttpConnection fetch;
    EXPECT_EQ(fetch.download(url(nettest::closed_port()).c_str(), target.c_str()), zq_HttpConnection::NO_CONNECTION);
    // Each text lacks something a fetch needs: the http scheme, a host, a path after the host, or
    // a port of at most 65535.
    for (const char* bad : {"", "ftp://127.0.0.1/x", "http://127.0.0.1", "http:///x", "http://127.0.0.1:70000/x",
                            "no scheme"})
        EXPECT_EQ(fetch.download(bad, target.c_str()), zq_HttpConnection::BAD_URL) << bad;
    EXPECT_NE(fetch.download(nullptr, target.c_str()), 0);

    OneShotServer silent("", true);
    // The limits are shortened so the test need not sit out the default ones. The same object is
    // used again after several failures, which must leave nothing behind that spoils this fetch.
    fetch.set_time_limits(1000, 300);
    EXPECT_EQ(fetch.download(url(silent.port).c_str(), target.c_str()), zq_HttpConnection::TIMED_OUT);
    EXPECT_EQ(readAll(target), "old");
}

TEST_F(HttpConnectionTest, CancelEndsAFetchAtOnceAndTheNextOnesToo) {
    OneShotServer silent("", true);
    zq_HttpConnection fetch;
    std::atomic<int> result{-1};
    std::thread worker([&] { result = fetch.download(url(silent.port).c_str(), target.c_str()); });
    // Wherever the fetch stands (before its connection or waiting for an
    // answer), it ends at once; the end-to-end test stops one that waits.
    auto began = std::chrono::steady_clock::now();
    // The worker may not even have entered download yet. The cancel therefore has to stick: if
    // download cleared it on entry, an early cancel would be lost and the fetch would wait for the
    // silent server.
    fetch.cancel();
    worker.join();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    EXPECT_EQ(result, zq_HttpConnection::CANCELLED);
    // Well before the read time limit, however loaded the machine.
    EXPECT_LT(took.count(), zq_HttpConnection::READ_TIME_LIMIT_MS / 2);
    EXPECT_EQ(readAll(target), "old");
    // A cancelled object stays cancelled; another fetch needs a new one.
    EXPECT_EQ(fetch.download(url(silent.port).c_str(), target.c_str()), zq_HttpConnection::CANCELLED);
}

}  // namespace
