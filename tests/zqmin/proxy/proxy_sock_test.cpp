/*
 * Tests sockets that reach their target through a SOCKS4, SOCKS5 or HTTP proxy. Most tests run a
 * scripted proxy in a thread on loopback, create a protocol for its port and connect; a connect
 * that doesn't block leaves the handshake to later ready() calls, while a blocking one finishes it
 * first. Others put a proxy socket over a socket pair and start it in a chosen handshake state.
 * The proxy's result() waits for its thread, so it is asked for after the socket's side has run.
 */
#include "zqmin/proxy/zq_proxy_sock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "tests/zqmin/net/net_test_support.h"
#include "zqmin/net/zq_protocol.h"

using namespace nettest;

namespace {

// A proxy on loopback that plays a script: expect exact bytes, send bytes, pause.
// What it received that differed from the script is kept for the test to show.
struct Step {
    // EXPECT and SEND use data, PAUSE uses ms, and HANG_UP uses neither.
    enum Kind { EXPECT, SEND, PAUSE, HANG_UP } kind;
    std::string data;
    int ms;
};
Step expect(const std::string& data) { return {Step::EXPECT, data, 0}; }
Step send(const std::string& data) { return {Step::SEND, data, 0}; }
Step pause(int ms) { return {Step::PAUSE, "", ms}; }
Step hang_up() { return {Step::HANG_UP, "", 0}; }

// Serves one connection. The worker thread alone uses the peer and the mismatch text while it
// runs; the test may look at them only after joining it.
class ScriptedProxy {
public:
    // The listener is made before the thread starts, so the port is known when the constructor
    // returns. The thread starts in the body, when every member it uses has been constructed.
    explicit ScriptedProxy(std::vector<Step> steps) : script(std::move(steps)) {
        listener = raw_listener(&port);
        worker = std::thread([this] { play(); });
    }
    ~ScriptedProxy() {
        // Joined first, because play() still uses both descriptors, and destroying a joinable
        // std::thread ends the program.
        if (worker.joinable()) worker.join();
        close(listener);
        // Unless the script hangs up, the connection stays open until here. A finished script
        // therefore looks like a silent proxy to the client, not like one that closed.
        if (peer >= 0) close(peer);
    }
    // Ends the play (waits for it) and tells whether every expectation was met.
    std::string result() {
        // The join also makes it correct to read mismatch without a lock. The destructor checks
        // joinable() again, so calling this first does no harm.
        if (worker.joinable()) worker.join();
        return mismatch;
    }
    int port = 0;
    int peer = -1;

private:
    void play() {
        peer = raw_accept(listener, 5000);
        if (peer < 0) {
            // Kept as a mismatch, so a client that never connects shows up in result().
            mismatch = "no connection";
            return;
        }
        for (const Step& step : script) {
            if (step.kind == Step::PAUSE) zq_sleep_ms(step.ms);
            if (step.kind == Step::SEND) raw_write(peer, step.data);
            if (step.kind == Step::HANG_UP) {
                close(peer);
                // Keeps the destructor from closing the same number again, which by then could
                // belong to another descriptor.
                peer = -1;
            }
            if (step.kind == Step::EXPECT) {
                // Takes only as many bytes as the step names and leaves the rest unread. A script
                // can thus expect just "CONNECT " and ignore what follows it.
                std::string got = raw_read(peer, static_cast<int>(step.data.size()));
                if (got != step.data) {
                    mismatch = "expected " + hex(step.data) + " got " + hex(got);
                    // Ends the play at the first difference: no later step is sent, and the text
                    // shows where the two sides parted.
                    return;
                }
            }
        }
    }
    static std::string hex(const std::string& data) {
        std::string out;
        char two[4];
        // The unsigned type matters: a signed char of 0xFF would be widened to a negative int and
        // printed as "ffffffff" instead of "ff".
        for (unsigned char c : data) {
            snprintf(two, sizeof two, "%02x", c);
            out += two;
        }
        return out;
    }
    std::vector<Step> script;
    int listener = -1;
    std::thread worker;
    std::string mismatch;
};

// The settings record is a local and is gone when this returns; the tests go on using the protocol
// after that.
std::unique_ptr<zq_protocol> protocol_for(int type, int port, const char* user = nullptr,
                                          const char* password = nullptr) {
    zq_proxy_settings settings;
    settings.set(type, "127.0.0.1", port, user, password);
    return std::unique_ptr<zq_protocol>(zq_create_tcpip_protocol(&settings));
}

// A proxy socket over one end of a socket pair.
struct PairedProxySock {
    int other = -1;
    std::unique_ptr<zq_proxy_sock> socket;
    // Starts the socket in any handshake state without playing the steps before it. The test holds
    // the proxy's end in other; ends[0] goes to the zq_tcpip_sock.
    PairedProxySock(int state, zq_address* target) {
        int ends[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, ends);
        other = ends[1];
        socket.reset(new zq_proxy_sock(nullptr, new zq_tcpip_sock(ends[0], zq_tcpip_sock::STREAM), state, target));
    }
    // Closes only the proxy's end, as the other one was handed to the socket.
    ~PairedProxySock() { close(other); }
};

// Keeps the status texts in the order they arrive; returning true from progress lets the work go
// on.
struct StatusLog : zq_progress_listener {
    std::vector<std::string> texts;
    bool progress(float) override { return true; }
    void status(const zq_str& text) override { texts.push_back(text.c_str()); }
};

} // namespace

TEST(ProxySock, AFailedHandshakeReportsOnlyTheError) {
    zq_tcpip_address target(inet_addr("10.0.0.1"), 4662);
    PairedProxySock paired(ZQ_PS_FAILED, &target);
    // An error that was not asked for is not reported: the result is 0, and no other flag stands
    // in for it.
    EXPECT_EQ(paired.socket->ready(ZQ_READABLE, 1000, nullptr), 0);
    EXPECT_EQ(paired.socket->ready(ZQ_ERROR, 1000, nullptr), ZQ_ERROR);
    EXPECT_EQ(paired.socket->ready(ZQ_WRITABLE | ZQ_ERROR, 1000, nullptr), ZQ_ERROR);
    char buffer[4];
    // Reading and writing give 0 after the failure, so no payload goes out over a connection that
    // never reached its target.
    EXPECT_EQ(paired.socket->read(buffer, 4), 0);
    EXPECT_EQ(paired.socket->write("x", 1), 0);
}

TEST(ProxySock, NothingMovesBeforeTheHandshakeIsDone) {
    zq_tcpip_address target(inet_addr("10.0.0.1"), 4662);
    PairedProxySock paired(ZQ_PS_SOCKS5_GREETING, &target);
    // Real bytes are waiting, so the 0 from read() below comes from the unfinished handshake and
    // not from an empty socket.
    raw_write(paired.other, "early");
    char buffer[8];
    EXPECT_EQ(paired.socket->read(buffer, sizeof buffer), 0);
    EXPECT_EQ(paired.socket->write("x", 1), 0);
    // Nothing arrives at the proxy's end: the refused write has not been passed on or mixed into
    // the handshake.
    EXPECT_EQ(raw_read(paired.other, 1, 100), "");
}

// With a null target there is no address to put into the request. ready() then reports neither
// success nor error, and the state stays at the sending step.
TEST(ProxySock, WithoutATargetTheConnectRequestWaits) {
    PairedProxySock socks4(ZQ_PS_SOCKS4_SEND, nullptr);
    EXPECT_EQ(socks4.socket->ready(ZQ_WRITABLE | ZQ_ERROR, 100, nullptr), 0);
    EXPECT_EQ(socks4.socket->state(), ZQ_PS_SOCKS4_SEND);
    PairedProxySock http(ZQ_PS_HTTP_SEND, nullptr);
    EXPECT_EQ(http.socket->ready(ZQ_WRITABLE | ZQ_ERROR, 100, nullptr), 0);
    EXPECT_EQ(http.socket->state(), ZQ_PS_HTTP_SEND);
}

TEST(ProxySock, AZeroTimeoutNeverWaits) {
    zq_tcpip_address target(inet_addr("10.0.0.1"), 4662);
    PairedProxySock paired(ZQ_PS_SOCKS4_SEND, &target);
    int64_t start = zq_now_ms();
    // The request goes out; the reply is not there at once, so the step fails.
    EXPECT_EQ(paired.socket->ready(ZQ_WRITABLE | ZQ_ERROR, 0, nullptr), ZQ_ERROR);
    EXPECT_LT(zq_now_ms() - start, 5000);  // the reply never comes: any wait would last
    EXPECT_EQ(raw_read(paired.other, 9), bytes({4, 1, 0x12, 0x36, 10, 0, 0, 1, 0}));
}

TEST(ProxySock, ClosingDuringTheHandshakeEndsItPromptly) {
    // Counted before the proxy and the sockets exist and compared after the block has destroyed
    // them, so a descriptor left open by the early close shows.
    int before = open_descriptors();
    {
        // The proxy reads the greeting and then says nothing, so the waiting thread is held in the
        // middle of the handshake. The greeting is version 5 with two methods, 0 for no login and
        // 2 for user name and password.
        ScriptedProxy proxy({expect(bytes({5, 2, 0, 2})), pause(1500)});
        std::unique_ptr<zq_protocol> protocol = protocol_for(ZQ_PROXY_SOCKS5, proxy.port);
        zq_tcpip_address target(htonl(INADDR_LOOPBACK), 9);
        std::unique_ptr<zq_socket> socket(protocol->connect(&target, 1, false));
        ASSERT_TRUE(socket);
        // Atomic because the waiter thread writes them; -1 is none of the values the test expects
        // from ready().
        std::atomic<int> flags{-1};
        std::atomic<int64_t> returned_at{0};
        std::thread waiter([&] {
            flags = socket->ready(ZQ_WRITABLE | ZQ_ERROR, -1, nullptr);
            returned_at = zq_now_ms();
        });
        // Gives the waiter time to get into its endless wait, so that close() meets a thread
        // already waiting.
        zq_sleep_ms(300);
        int64_t closed_at = zq_now_ms();
        socket->close();
        waiter.join();
        EXPECT_EQ(flags, ZQ_ERROR);
        EXPECT_LT(returned_at - closed_at, 1000);
        // Waits until the proxy's pause is over; the time of the close was measured before this.
        EXPECT_EQ(proxy.result(), "");
    }
    EXPECT_EQ(open_descriptors(), before);
}

TEST(ProxySock, RepliesTheProxySendsAreTheTarget) {
    ScriptedProxy proxy({expect(bytes({4, 1, 0x12, 0x36, 127, 0, 0, 1, 0})), send(bytes({0, 90, 0x04, 0xD2})),
                         pause(100), send(bytes({10, 0, 0, 7})), send("hello")});
    std::unique_ptr<zq_protocol> protocol = protocol_for(ZQ_PROXY_SOCKS4, proxy.port);
    zq_tcpip_address target(htonl(INADDR_LOOPBACK), 4662);
    std::unique_ptr<zq_socket> socket(protocol->connect(&target, 1, false));
    ASSERT_TRUE(socket);
    StatusLog log;
    EXPECT_EQ(socket->ready(ZQ_WRITABLE | ZQ_ERROR, 5000, &log), ZQ_WRITABLE);
    // The caller owns the address it gets, hence the unique_ptr.
    std::unique_ptr<zq_address> reported(dynamic_cast<zq_proxy_sock*>(socket.get())->target_address());
    EXPECT_EQ(printed(reported.get()), "10.0.0.7");
    EXPECT_EQ(reported->get_port(), 1234);
    // The first text names the target asked for, not the address the proxy reported later.
    EXPECT_EQ(log.texts, (std::vector<std::string>{"Connecting to 127.0.0.1", "SOCKS proxy connection"}));
    // The bytes after the reply belong to the peer: nothing was read ahead.
    ASSERT_NE(socket->ready(ZQ_READABLE, 2000, nullptr), 0);
    char buffer[8];
    // There is room for 8 bytes, but exactly the 5 of "hello" come: no byte of the reply is left
    // in front of them.
    EXPECT_EQ(socket->read(buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    EXPECT_EQ(proxy.result(), "");
}

TEST(ProxySock, BlockingConnectRunsTheHandshakeAtOnce) {
    // Method 2 is chosen, so the login follows: version 1, then each text with its length before
    // it. The connect request then gives the target as a name, type 3 with length 9, followed by
    // port 0x1236.
    ScriptedProxy proxy({expect(bytes({5, 2, 0, 2})), send(bytes({5, 2})), expect(bytes({1, 1, 'u', 1, 'p'})),
                         send(bytes({1, 0})), expect(bytes({5, 1, 0, 3, 9}) + "127.0.0.1" + bytes({0x12, 0x36})),
                         send(bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 80}))});
    std::unique_ptr<zq_protocol> protocol = protocol_for(ZQ_PROXY_SOCKS5, proxy.port, "u", "p");
    std::unique_ptr<zq_address> target(protocol->resolve("127.0.0.1"));
    // resolve() is given only the host, so the port is set on the address before connecting.
    target->set_port(4662);
    std::unique_ptr<zq_socket> socket(protocol->connect(target.get(), 1, true));
    ASSERT_TRUE(socket);
    // Already connected although the test has made no ready() call.
    EXPECT_EQ(dynamic_cast<zq_proxy_sock*>(socket.get())->state(), ZQ_PS_CONNECTED);
    EXPECT_EQ(proxy.result(), "");
}

TEST(ProxySock, BlockingConnectRefusedGivesNoSocket) {
    // 91 in the second byte is a refusal, where 90 would grant the request. A blocking connect has
    // no socket to report it on, so it returns null.
    ScriptedProxy proxy({expect(bytes({4, 1, 0x12, 0x36, 127, 0, 0, 1, 0})), send(bytes({0, 91, 0, 0, 0, 0, 0, 0}))});
    std::unique_ptr<zq_protocol> protocol = protocol_for(ZQ_PROXY_SOCKS4, proxy.port);
    zq_tcpip_address target(htonl(INADDR_LOOPBACK), 4662);
    EXPECT_EQ(protocol->connect(&target, 1, true), nullptr);
    EXPECT_EQ(proxy.result(), "");
}

// Listening through a SOCKS proxy for one known peer: the first reply says where
// the proxy listens, the second that the peer has come.
TEST(ProxySock, BindWaitsForTheKnownPeer) {
    // Each case has the opening exchange and two replies, which the loop joins into one script.
    // The requests use command 2 (bind) with port 0, and in the first replies 0x15B3 is port 5555.
    struct Case {
        int type;
        std::vector<Step> handshake;
        std::string first_reply;
        std::string second_reply;
    } cases[] = {
        {ZQ_PROXY_SOCKS4,
         {expect(bytes({4, 2, 0, 0, 127, 0, 0, 1, 0}))},
         bytes({0, 90, 0x15, 0xB3, 127, 0, 0, 9}),
         bytes({0, 90, 0, 0, 127, 0, 0, 1})},
        {ZQ_PROXY_SOCKS5,
         {expect(bytes({5, 2, 0, 2})), send(bytes({5, 0})),
          expect(bytes({5, 2, 0, 3, 9}) + "127.0.0.1" + bytes({0, 0}))},
         bytes({5, 0, 0, 1, 127, 0, 0, 9, 0x15, 0xB3}),
         bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 0})},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.type);
        std::vector<Step> script = c.handshake;
        // Cut after 3 bytes, so listen() has to keep the first piece and wait for the rest.
        script.push_back(send(c.first_reply.substr(0, 3)));
        script.push_back(pause(50));
        script.push_back(send(c.first_reply.substr(3)));
        // Leaves a gap in which the proxy listens but the peer has not come, for the check with a
        // zero timeout below.
        script.push_back(pause(300));
        // The second reply and the peer's first bytes go out in one write, so reading beyond the
        // reply would swallow part of "hello".
        script.push_back(send(c.second_reply + "hello"));
        script.push_back(expect("back"));
        ScriptedProxy proxy(script);
        std::unique_ptr<zq_protocol> protocol = protocol_for(c.type, proxy.port);
        std::unique_ptr<zq_address> remote(protocol->resolve("127.0.0.1"));
        remote->set_port(4662);
        // Returns once the first reply has been read. The address of the peer is needed here
        // because the bind request carries it.
        std::unique_ptr<zq_socket> listening(protocol->listen(0, 5000, 1, remote.get()));
        ASSERT_TRUE(listening);
        zq_proxy_sock* bound = dynamic_cast<zq_proxy_sock*>(listening.get());
        ASSERT_TRUE(bound);
        std::unique_ptr<zq_address> where(bound->target_address());
        EXPECT_EQ(printed(where.get()), c.type == ZQ_PROXY_SOCKS4 ? "127.0.0.9" : "127.0.0.1");
        EXPECT_EQ(where->get_port(), 5555);
        // The peer has not come yet.
        EXPECT_EQ(listening->ready(ZQ_READABLE, 0, nullptr), 0);
        EXPECT_NE(listening->ready(ZQ_READABLE, 3000, nullptr), 0);
        zq_socket* accepted = nullptr;
        ASSERT_TRUE(listening->accept(&accepted));
        // The accepted socket belongs to the caller and works as a plain stream in both
        // directions.
        std::unique_ptr<zq_socket> peer(accepted);
        char buffer[8];
        ASSERT_EQ(peer->read(buffer, 5), 5);
        EXPECT_EQ(std::string(buffer, 5), "hello");
        EXPECT_EQ(peer->write("back", 4), 4);
        EXPECT_EQ(proxy.result(), "");
        // The listening socket has handed its connection over.
        EXPECT_FALSE(listening->accept(&accepted));
        // There was one connection to the proxy and it now belongs to the peer socket, so the
        // listening one ends in the failed state and can't accept again.
        EXPECT_EQ(bound->state(), ZQ_PS_FAILED);
    }
}

TEST(ProxySock, HttpCannotBind) {
    // The script is empty and result() is not asked for, since the proxy may see no connection at
    // all.
    ScriptedProxy proxy({});
    std::unique_ptr<zq_protocol> protocol = protocol_for(ZQ_PROXY_HTTP, proxy.port);
    zq_tcpip_address remote(htonl(INADDR_LOOPBACK), 4662);
    EXPECT_EQ(protocol->listen(0, 1000, 1, &remote), nullptr);
}

TEST(ProxySock, AProxyThatRefusesTheConnectionFailsTheHandshake) {
    for (int type : {ZQ_PROXY_SOCKS4, ZQ_PROXY_SOCKS5, ZQ_PROXY_HTTP}) {
        SCOPED_TRACE(type);
        std::unique_ptr<zq_protocol> protocol = protocol_for(type, closed_port());
        zq_tcpip_address target(htonl(INADDR_LOOPBACK), 4662);
        // A connect that doesn't block still returns a socket when nobody listens on the port; the
        // refusal only shows in ready(), while the blocking call below returns null.
        std::unique_ptr<zq_socket> socket(protocol->connect(&target, 1, false));
        ASSERT_TRUE(socket);
        int64_t start = zq_now_ms();
        EXPECT_EQ(socket->ready(ZQ_WRITABLE | ZQ_ERROR, 60000, nullptr), ZQ_ERROR);
        EXPECT_LT(zq_now_ms() - start, 30000);  // the refusal ends it, not the wait
        EXPECT_EQ(protocol->connect(&target, 1, true), nullptr);
    }
}

// A caller may cut its wait into short calls: a handshake slower than one call goes
// on at the next (bytes half received are kept) and has the whole time it was given.
TEST(ProxySock, AHandshakeGoesOnAcrossShortCalls) {
    // Ten bytes: version, result 0, a reserved byte, type 1 for IPv4, four address bytes and the
    // port. The script cuts it after 6, inside the address.
    const std::string socks5_reply = bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x12, 0x36});
    struct Case {
        int type;
        std::vector<Step> script;
    } cases[] = {
        {ZQ_PROXY_SOCKS4,
         {expect(bytes({4, 1, 0x12, 0x36, 127, 0, 0, 1, 0})), pause(300), send(bytes({0, 90, 0x12})), pause(150),
          send(bytes({0x36, 127, 0, 0, 1}))}},
        {ZQ_PROXY_SOCKS5,
         {expect(bytes({5, 2, 0, 2})), pause(300), send(bytes({5})), pause(150), send(bytes({0})),
          expect(bytes({5, 1, 0, 3, 9}) + "127.0.0.1" + bytes({0x12, 0x36})), pause(300),
          send(socks5_reply.substr(0, 6)), pause(150), send(socks5_reply.substr(6))}},
        {ZQ_PROXY_HTTP,
         {expect("CONNECT 127.0.0.1:4662 HTTP/1.0\r\n"), pause(300), send("HTTP/1.0 200 Conn"), pause(150),
          send("ection established\r\n\r\n")}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.type);
        // Follows the last reply directly, to show that resuming half-read replies takes nothing
        // from the payload.
        c.script.push_back(send("hello"));
        ScriptedProxy proxy(c.script);
        std::unique_ptr<zq_protocol> protocol = protocol_for(c.type, proxy.port);
        std::unique_ptr<zq_address> target(protocol->resolve("127.0.0.1"));
        target->set_port(4662);
        std::unique_ptr<zq_socket> socket(protocol->connect(target.get(), 1, false));
        ASSERT_TRUE(socket);
        zq_proxy_sock* proxied = dynamic_cast<zq_proxy_sock*>(socket.get());
        // A limit for the whole handshake, apart from the 50 ms that each ready() call below may
        // wait.
        proxied->set_handshake_time(30000);
        int calls = 0, flags = 0;
        int64_t end = zq_now_ms() + 30000;
        // 0 means that this call's time ran out with the handshake still going; any flag ends the
        // loop. The clock keeps a stuck handshake from hanging the test.
        while (!flags && zq_now_ms() < end) {
            flags = socket->ready(ZQ_WRITABLE | ZQ_ERROR, 50, nullptr);
            calls++;
        }
        EXPECT_EQ(flags, ZQ_WRITABLE);
        // The script pauses for 300 ms against waits of 50, so success in one or two calls would
        // mean that the short timeout was not kept.
        EXPECT_GT(calls, 2);
        EXPECT_EQ(proxied->state(), ZQ_PS_CONNECTED);
        EXPECT_EQ(proxied->failure(), ZQ_PF_NONE);
        ASSERT_NE(socket->ready(ZQ_READABLE, 5000, nullptr), 0);
        char buffer[8];
        EXPECT_EQ(socket->read(buffer, sizeof buffer), 5);
        EXPECT_EQ(std::string(buffer, 5), "hello");
        EXPECT_EQ(proxy.result(), "");
    }
}

// Short calls do not stretch the handshake either: its own time ends it.
TEST(ProxySock, TheHandshakeTimeEndsAWaitCutIntoCalls) {
    // Silent for longer than the 600 ms allowed below, with the connection left open, so only the
    // handshake's own time can end the wait.
    ScriptedProxy proxy({expect(bytes({4, 1, 0x12, 0x36, 127, 0, 0, 1, 0})), pause(1500)});
    std::unique_ptr<zq_protocol> protocol = protocol_for(ZQ_PROXY_SOCKS4, proxy.port);
    zq_tcpip_address target(htonl(INADDR_LOOPBACK), 4662);
    std::unique_ptr<zq_socket> socket(protocol->connect(&target, 1, false));
    ASSERT_TRUE(socket);
    zq_proxy_sock* proxied = dynamic_cast<zq_proxy_sock*>(socket.get());
    // Taken before the limit is set, so the measured time can't come out shorter than the
    // handshake's. The check for 590 leaves a little room for clock rounding.
    int64_t start = zq_now_ms();
    proxied->set_handshake_time(600);
    int flags = 0;
    while (!flags && zq_now_ms() - start < 30000) flags = socket->ready(ZQ_WRITABLE | ZQ_ERROR, 100, nullptr);
    EXPECT_EQ(flags, ZQ_ERROR);
    EXPECT_GE(zq_now_ms() - start, 590);
    EXPECT_EQ(proxied->failure(), ZQ_PF_NO_ANSWER);
    // The text gives the time set for the whole handshake, not the 100 ms of a single call.
    EXPECT_STREQ(proxied->failure_text().c_str(), "no answer within 600 ms");
    // The failure is lasting: a further call reports it again and doesn't start the handshake
    // anew.
    EXPECT_EQ(socket->ready(ZQ_WRITABLE | ZQ_ERROR, 100, nullptr), ZQ_ERROR);
}

// Every failure keeps its cause, for the line that names the proxy.
TEST(ProxySock, AFailedHandshakeKeepsItsCause) {
    const std::string socks4_request = bytes({4, 1, 0x12, 0x36, 127, 0, 0, 1, 0});
    // Offers user name and password even when none are set. A proxy that picks method 2 is
    // therefore refused only after its answer, as in "socks5 wants a login".
    const std::string greeting = bytes({5, 2, 0, 2});
    const std::string socks5_request = bytes({5, 1, 0, 3, 9}) + "127.0.0.1" + bytes({0x12, 0x36});
    // The code is the number taken from the proxy's answer where the cause has one, such as 91, 5
    // or 407, and 0 otherwise. For an address that is not IPv4 it is the address type, 3.
    struct Case {
        const char* name;
        int type;
        const char* user;
        std::vector<Step> script;
        int cause;
        int code;
        const char* text;
    } cases[] = {
        {"socks4 refusal", ZQ_PROXY_SOCKS4, nullptr, {expect(socks4_request), send(bytes({0, 91, 0, 0, 0, 0, 0, 0}))},
         ZQ_PF_REFUSED, 91, "refused the connection (SOCKS4 code 91)"},
        {"socks4 other protocol", ZQ_PROXY_SOCKS4, nullptr, {expect(socks4_request), send("HTTP/1.1 400 Bad")},
         ZQ_PF_NOT_PROTOCOL, 0, "its answer is not SOCKS4"},
        {"socks4 hangs up", ZQ_PROXY_SOCKS4, nullptr, {expect(socks4_request), send(bytes({0, 90})), hang_up()},
         ZQ_PF_CLOSED, 0, "closed the connection during the handshake"},
        {"socks5 no method", ZQ_PROXY_SOCKS5, nullptr, {expect(greeting), send(bytes({5, 0xFF}))}, ZQ_PF_NO_METHOD, 0,
         "takes neither no login nor a user name and password"},
        {"socks5 wants a login", ZQ_PROXY_SOCKS5, nullptr, {expect(greeting), send(bytes({5, 2}))},
         ZQ_PF_NEEDS_LOGIN, 0, "asks for a user name and password, and none are set"},
        {"socks5 login refused", ZQ_PROXY_SOCKS5, "u",
         {expect(greeting), send(bytes({5, 2})), expect(bytes({1, 1, 'u', 1, 'p'})), send(bytes({1, 1}))},
         ZQ_PF_LOGIN_REFUSED, 1, "refused the user name and password"},
        {"socks5 refusal", ZQ_PROXY_SOCKS5, nullptr,
         {expect(greeting), send(bytes({5, 0})), expect(socks5_request), send(bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}))},
         ZQ_PF_REFUSED, 5, "refused the connection (SOCKS5 code 5)"},
        {"socks5 named reply", ZQ_PROXY_SOCKS5, nullptr,
         {expect(greeting), send(bytes({5, 0})), expect(socks5_request), send(bytes({5, 0, 0, 3, 4}) + "host")},
         ZQ_PF_ADDRESS_FORM, 3, "answered with an address that is not IPv4 (type 3)"},
        {"socks5 other protocol", ZQ_PROXY_SOCKS5, nullptr, {expect(greeting), send("HTTP/1.1 400 Bad")},
         ZQ_PF_NOT_PROTOCOL, 0, "its answer is not SOCKS5"},
        {"http refusal", ZQ_PROXY_HTTP, nullptr, {expect("CONNECT "), send("HTTP/1.0 407 Who\r\n\r\n")},
         ZQ_PF_REFUSED, 407, "refused the connection (HTTP status 407)"},
        {"http other protocol", ZQ_PROXY_HTTP, nullptr, {expect("CONNECT "), send("SSH-2.0-x\r\n\r\n")},
         ZQ_PF_NOT_PROTOCOL, 0, "its answer is not HTTP"},
        {"http endless header", ZQ_PROXY_HTTP, nullptr, {expect("CONNECT "), send("HTTP/1.0 200 OK\r\n"),
                                                          send(std::string(2000, 'x'))},
         ZQ_PF_NOT_PROTOCOL, 0, "its answer is not HTTP"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.script.push_back(pause(500));
        ScriptedProxy proxy(c.script);
        // A case with a user name gets the password "p"; the others get neither, which the login
        // cases depend on.
        std::unique_ptr<zq_protocol> protocol = protocol_for(c.type, proxy.port, c.user, c.user ? "p" : nullptr);
        std::unique_ptr<zq_address> target(protocol->resolve("127.0.0.1"));
        target->set_port(4662);
        std::unique_ptr<zq_socket> socket(protocol->connect(target.get(), 1, false));
        ASSERT_TRUE(socket);
        zq_proxy_sock* proxied = dynamic_cast<zq_proxy_sock*>(socket.get());
        // Asks for both flags and gets only the error. The cause, code and text are read
        // afterwards from the same socket, which keeps them.
        EXPECT_EQ(socket->ready(ZQ_WRITABLE | ZQ_ERROR, 20000, nullptr), ZQ_ERROR);
        EXPECT_EQ(proxied->failure(), c.cause);
        EXPECT_EQ(proxied->failure_code(), c.code);
        EXPECT_STREQ(proxied->failure_text().c_str(), c.text);
    }
    // A proxy that can't be reached at all.
    std::unique_ptr<zq_protocol> protocol = protocol_for(ZQ_PROXY_SOCKS5, closed_port());
    zq_tcpip_address target(htonl(INADDR_LOOPBACK), 4662);
    std::unique_ptr<zq_socket> socket(protocol->connect(&target, 1, false));
    ASSERT_TRUE(socket);
    EXPECT_EQ(socket->ready(ZQ_WRITABLE | ZQ_ERROR, 20000, nullptr), ZQ_ERROR);
    zq_proxy_sock* proxied = dynamic_cast<zq_proxy_sock*>(socket.get());
    EXPECT_EQ(proxied->failure(), ZQ_PF_UNREACHABLE);
    // The system's own error text is put in brackets, which tells a refused connection from other
    // reasons for not reaching the proxy.
    EXPECT_STREQ(proxied->failure_text().c_str(), "can't be reached (Connection refused)");
}
