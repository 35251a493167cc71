/*
 * Runs the socket class against real loopback connections. Reads and writes answer with a byte
 * count, 0 for "would block" or -1 for failure, and waits return the flags that came true, where
 * an error hides writability. Much of the code is about closing: a thread blocked in a call must
 * come back when another thread closes the socket, and the descriptor must be gone once the socket
 * is no longer used. Tests of that kind count the process's open descriptors before and after, so
 * everything they create has to be destroyed before the second count.
 */
#include "zqmin/net/zq_socket.h"

#include <gtest/gtest.h>
#include <netinet/ip.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "tests/zqmin/net/net_test_support.h"
#include "zqmin/net/zq_protocol.h"

using namespace nettest;

namespace {

// A connected pair of stream sockets made through the protocol object: a blocking
// client and the server end accepted from a listener.
struct ConnectedPair {
    // Declared first and so destroyed last, after the sockets that were made through it.
    std::unique_ptr<zq_protocol> protocol{zq_create_tcpip_protocol(nullptr)};
    std::unique_ptr<zq_socket> listener;
    std::unique_ptr<zq_socket> client;
    std::unique_ptr<zq_socket> server;

    // Stops at the first step that fails and leaves the remaining pointers null; callers must ask
    // ok() before using the pair.
    ConnectedPair() {
        // Port 0 lets the system pick a free one, which is then read back through local_address.
        listener.reset(protocol->listen(0, 1000, 1, nullptr));
        if (!listener) return;
        std::unique_ptr<zq_address> local(listener->local_address());
        zq_tcpip_address target(htonl(INADDR_LOOPBACK), local->get_port());
        // A blocking connect finishes as soon as the system has queued the connection at the
        // listener, so one thread can connect first and accept afterwards.
        client.reset(protocol->connect(&target, 1, true));
        zq_socket* accepted = nullptr;
        if (client && listener->accept(&accepted)) server.reset(accepted);
    }
    bool ok() const { return listener && client && server; }
};

int recv_err_option(zq_tcpip_sock& socket) {
    // Starting at -1 makes a failed getsockopt differ from both settings, 0 and 1.
    int value = -1;
    socklen_t length = sizeof value;
    getsockopt(socket.descriptor(), IPPROTO_IP, IP_RECVERR, &value, &length);
    return value;
}

} // namespace

TEST(Socket, ReadAndWriteFollowTheThreeWayConvention) {
    ConnectedPair pair;
    ASSERT_TRUE(pair.ok());
    EXPECT_EQ(pair.client->write("abc", 3), 3);
    char buffer[16];
    EXPECT_EQ(pair.server->read(buffer, sizeof buffer), 3);
    EXPECT_EQ(std::string(buffer, 3), "abc");

    // Nothing waiting on a non-blocking socket: would block.
    pair.server->set_blocking(false);
    EXPECT_EQ(pair.server->read(buffer, sizeof buffer), 0);
    // A write of nothing moves nothing and counts as failed.
    EXPECT_EQ(pair.client->write("", 0), -1);

    // The peer has closed: failed.
    pair.client.reset();
    // Waits until the close has arrived. The server end is non-blocking, so a read made too early
    // could still answer 0 instead of -1.
    EXPECT_NE(pair.server->ready(ZQ_READABLE, 2000, nullptr) & ZQ_READABLE, 0);
    EXPECT_EQ(pair.server->read(buffer, sizeof buffer), -1);
}

TEST(Socket, AddressesOfBothEnds) {
    ConnectedPair pair;
    ASSERT_TRUE(pair.ok());
    std::unique_ptr<zq_address> local(pair.client->local_address());
    std::unique_ptr<zq_address> peer(pair.server->peer_address());
    ASSERT_TRUE(peer);
    EXPECT_EQ(printed(peer.get()), "127.0.0.1");
    // The client's own port is the one the server sees as its peer's.
    EXPECT_EQ(local->get_port(), peer->get_port());
}

TEST(Socket, RefusedNonBlockingConnectCountsAsFailed) {
    std::unique_ptr<zq_protocol> protocol(zq_create_tcpip_protocol(nullptr));
    zq_tcpip_address target(htonl(INADDR_LOOPBACK), closed_port());
    // Through a single wait: writable and error at once is the error alone.
    std::unique_ptr<zq_socket> socket(protocol->connect(&target, 1, false));
    ASSERT_TRUE(socket);
    // The system marks a refused connection as writable and failed together. A caller that looked
    // at writability first would take it for an established one, so the error has to win.
    EXPECT_EQ(socket->ready(ZQ_WRITABLE | ZQ_ERROR, 3000, nullptr), ZQ_ERROR);
    // Asked for writability alone, the failed socket answers nothing at all and not "writable".
    EXPECT_EQ(socket->ready(ZQ_WRITABLE, 0, nullptr), 0);

    // Through a socket set, the same.
    socket.reset(protocol->connect(&target, 1, false));
    std::unique_ptr<zq_socket_set> set(protocol->create_socket_set());
    socket->add_to_set(set.get(), ZQ_WRITABLE | ZQ_ERROR);
    ASSERT_GT(set->wait(3000), 0);
    EXPECT_EQ(socket->check_in_set(set.get(), ZQ_WRITABLE | ZQ_ERROR), ZQ_ERROR);

    // A blocking connect simply fails.
    EXPECT_EQ(protocol->connect(&target, 1, true), nullptr);
}

TEST(Socket, QueuedIcmpErrorsOnlyOnDatagramSockets) {
    zq_tcpip_sock stream(zq_tcpip_sock::STREAM);
    zq_tcpip_sock datagram(zq_tcpip_sock::DATAGRAM);
    // A kind that is neither of the two constants gets the option as well; only STREAM goes
    // without.
    zq_tcpip_sock other_kind(7);
    EXPECT_EQ(recv_err_option(stream), 0);
    EXPECT_EQ(recv_err_option(datagram), 1);
    EXPECT_EQ(recv_err_option(other_kind), 1);
}

TEST(Socket, DatagramErrorQueueIsDrainedQuietly) {
    std::unique_ptr<zq_protocol> protocol(zq_create_tcpip_protocol(nullptr));
    std::unique_ptr<zq_socket> udp(protocol->listen(0, 1000, 0, nullptr));
    ASSERT_TRUE(udp);
    udp->set_blocking(false);
    std::unique_ptr<zq_socket_set> set(protocol->create_socket_set());
    udp->add_to_set(set.get(), ZQ_READABLE | ZQ_ERROR);

    // Loopback answers a datagram to an unused port with an ICMP port-unreachable message, which
    // the system queues on the sending socket.
    zq_tcpip_address nowhere(htonl(INADDR_LOOPBACK), closed_port());
    testing::internal::CaptureStderr();
    ASSERT_EQ(udp->write_to("ping", 4, &nowhere), 4);
    // The port-unreachable answer shows as an error on the socket ...
    ASSERT_GT(set->wait(2000), 0);
    // The check does more than look: it empties the error queue. An entry left there would keep
    // the descriptor in error and make each later wait return at once.
    EXPECT_EQ(udp->check_in_set(set.get(), ZQ_READABLE | ZQ_ERROR), ZQ_ERROR);
    // ... which the check drained: the next wait sleeps instead of spinning.
    EXPECT_EQ(set->wait(150), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // Datagrams still flow both ways afterwards.
    std::unique_ptr<zq_address> local(udp->local_address());
    // The socket sends to its own port, so one descriptor proves both directions.
    zq_tcpip_address self(htonl(INADDR_LOOPBACK), local->get_port());
    ASSERT_EQ(udp->write_to("pong", 4, &self), 4);
    ASSERT_GT(set->wait(2000), 0);
    char buffer[8];
    zq_address* from = nullptr;
    ASSERT_EQ(udp->read_from(buffer, sizeof buffer, &from), 4);
    // read_from hands the sender's address over to the caller, who has to delete it.
    std::unique_ptr<zq_address> sender(from);
    EXPECT_EQ(printed(sender.get()), "127.0.0.1");
}

TEST(Socket, ListenOnAPortInUseFails) {
    std::unique_ptr<zq_protocol> protocol(zq_create_tcpip_protocol(nullptr));
    std::unique_ptr<zq_socket> first(protocol->listen(0, 1000, 1, nullptr));
    ASSERT_TRUE(first);
    std::unique_ptr<zq_address> local(first->local_address());
    EXPECT_EQ(protocol->listen(local->get_port(), 1000, 1, nullptr), nullptr);
}

TEST(Socket, ReadyOnAClosedSocketPrintsSelectCanceled) {
    zq_tcpip_sock socket(zq_tcpip_sock::STREAM);
    EXPECT_TRUE(socket.close());
    // Only the first close reports success.
    EXPECT_FALSE(socket.close());
    EXPECT_TRUE(socket.is_closed());
    captured_debug out;
    // The time limit of -1 means no limit, so the closed state has to be noticed before any
    // waiting starts or the test would hang.
    EXPECT_EQ(socket.ready(ZQ_READABLE | ZQ_WRITABLE | ZQ_ERROR, -1, nullptr), 0);
    EXPECT_EQ(out.text(), "select canceled\n");
    zq_socket* accepted = nullptr;
    EXPECT_FALSE(socket.accept(&accepted));
    // The capture keeps collecting, so the text holds the message of the earlier ready call too.
    EXPECT_EQ(out.text(), "select canceled\naccept canceled\n");
    char buffer[4];
    EXPECT_EQ(socket.read(buffer, 4), -1);
    EXPECT_EQ(socket.write("x", 1), -1);
}

TEST(Socket, CloseWithoutABlockedCallReleasesTheDescriptorAtOnce) {
    int before = open_descriptors();
    zq_tcpip_sock socket(zq_tcpip_sock::STREAM);
    EXPECT_EQ(open_descriptors(), before + 1);
    socket.close();
    EXPECT_EQ(open_descriptors(), before);
}

// A socket blocked in a call on one thread is released promptly when another
// thread closes it, and no descriptor is left behind.
struct BlockedCall {
    const char* name;
    // Moves the socket out of the pair and leaves the other end there, still open. That way a read
    // or wait cannot end because the peer went away; only the close under test can end it.
    std::function<void(ConnectedPair&, std::unique_ptr<zq_socket>&)> prepare;     // picks the socket
    std::function<bool(zq_socket*)> call;       // true when it returned as canceled
};

// The parameter is an index into the calls table of the test below.
class Cancellation : public testing::TestWithParam<int> {};

TEST_P(Cancellation, ClosingFromAnotherThreadReleasesTheBlockedCall) {
    static const BlockedCall calls[] = {
        {"read",
         [](ConnectedPair& pair, std::unique_ptr<zq_socket>& s) { s = std::move(pair.server); },
         [](zq_socket* s) {
             char buffer[16];
             return s->read(buffer, sizeof buffer) == -1;
         }},
        {"accept",
         [](ConnectedPair& pair, std::unique_ptr<zq_socket>& s) { s = std::move(pair.listener); },
         [](zq_socket* s) {
             zq_socket* accepted = nullptr;
             return !s->accept(&accepted) && !accepted;
         }},
        {"poll",
         [](ConnectedPair& pair, std::unique_ptr<zq_socket>& s) { s = std::move(pair.server); },
         [](zq_socket* s) { return s->ready(ZQ_READABLE | ZQ_ERROR, -1, nullptr) == 0; }},
        {"poll with progress listener",
         [](ConnectedPair& pair, std::unique_ptr<zq_socket>& s) { s = std::move(pair.server); },
         [](zq_socket* s) {
             struct Quiet : zq_progress_listener {
                 bool progress(float) override { return true; }
                 void status(const zq_str&) override {}
             } listener;
             return s->ready(ZQ_READABLE, -1, &listener) == 0;
         }},
        {"blocking write into a full pipe",
         [](ConnectedPair& pair, std::unique_ptr<zq_socket>& s) { s = std::move(pair.client); },
         [](zq_socket* s) {
             // At most 4096 blocks of 65536 bytes, 256 MiB in all, are written while nobody reads.
             // That is far more than the socket buffers take, so some write blocks, and the close
             // must turn it into a negative result.
             std::string block(1 << 16, 'x');
             for (int i = 0; i < 4096; i++)
                 if (s->write(block.data(), static_cast<int>(block.size())) < 0) return true;
             return false;
         }},
    };
    const BlockedCall& call = calls[GetParam()];
    SCOPED_TRACE(call.name);

    // Taken before the inner block, whose end destroys the pair; the count afterwards then covers
    // each descriptor the test opened.
    int before = open_descriptors();
    {
        ConnectedPair pair;
        ASSERT_TRUE(pair.ok());
        std::unique_ptr<zq_socket> blocked;
        call.prepare(pair, blocked);
        zq_tcpip_sock* socket = dynamic_cast<zq_tcpip_sock*>(blocked.get());
        ASSERT_TRUE(socket);

        std::atomic<bool> returned{false};
        std::atomic<bool> canceled{false};
        std::atomic<int64_t> returned_at{0};
        std::thread waiter([&] {
            canceled = call.call(socket);
            // Stored before returned is set, so whoever sees the flag also finds the time.
            returned_at = zq_now_ms();
            returned = true;
        });
        // Gives the waiter time to enter its call. Without the pause the close could come first,
        // and the test would only see a call on a closed socket.
        zq_sleep_ms(200);
        EXPECT_FALSE(returned) << "the call did not block";
        captured_debug out;
        // Read just before the close, so the difference checked below includes the close itself.
        int64_t closed_at = zq_now_ms();
        EXPECT_TRUE(socket->close());
        // After the join the waiter's results are final and the socket is used by this thread
        // alone.
        waiter.join();
        EXPECT_TRUE(canceled);
        EXPECT_LT(returned_at - closed_at, 10000);  // unclosed, it would block for ever
        EXPECT_TRUE(socket->is_closed());
        // Closing while blocked is no reuse: nothing printed.
        EXPECT_EQ(out.text(), "");
        // Reuse after the close: refused at once.
        EXPECT_EQ(socket->ready(ZQ_READABLE, -1, nullptr), 0);
        EXPECT_EQ(out.text(), "select canceled\n");
        // The blocked thread closed the descriptor on its way out.
        blocked.reset();
    }
    EXPECT_EQ(open_descriptors(), before);
}

// The upper end is exclusive: indices 0 to 4 cover the five rows of calls. A new row needs a
// larger range, or it is never run.
INSTANTIATE_TEST_SUITE_P(BlockedCalls, Cancellation, testing::Range(0, 5));

TEST(Socket, SeveralThreadsBlockedInOneSocketAreAllReleased) {
    int before = open_descriptors();
    {
        ConnectedPair pair;
        ASSERT_TRUE(pair.ok());
        zq_socket* socket = pair.server.get();
        std::atomic<int> returned{0};
        // Adds 1 when the wait came back with no flags, the result of a cancelled wait.
        std::thread a([&] { returned += socket->ready(ZQ_READABLE, -1, nullptr) == 0; });
        std::thread b([&] { returned += socket->ready(ZQ_READABLE, 60000, nullptr) == 0; });
        zq_sleep_ms(200);
        socket->close();
        // Both threads use the raw pointer, so they must end before the pair goes out of scope.
        a.join();
        b.join();
        EXPECT_EQ(returned, 2);
    }
    EXPECT_EQ(open_descriptors(), before);
}

TEST(Socket, BlockingConnectToAClosedPortFailsWithoutLeaking) {
    int before = open_descriptors();
    std::unique_ptr<zq_protocol> protocol(zq_create_tcpip_protocol(nullptr));
    zq_tcpip_address target(htonl(INADDR_LOOPBACK), closed_port());
    // Twenty rounds, so that a descriptor lost on each failed connect would show clearly in the
    // count.
    for (int i = 0; i < 20; i++) EXPECT_EQ(protocol->connect(&target, 1, true), nullptr);
    // The first count was made before the protocol existed, so anything it holds must be released
    // before the second.
    protocol.reset();
    EXPECT_EQ(open_descriptors(), before);
}

TEST(Socket, DescriptorHandOver) {
    zq_tcpip_sock socket(zq_tcpip_sock::STREAM);
    int descriptor = socket.descriptor();
    // After this the socket no longer owns the descriptor and answers -1. If both objects kept it,
    // the second close could hit a descriptor that has since been given to something else.
    EXPECT_EQ(socket.release_descriptor(), descriptor);
    EXPECT_EQ(socket.release_descriptor(), -1);
    // Takes over an existing descriptor instead of creating one, and from here on is its only
    // owner.
    zq_tcpip_sock owner(descriptor, zq_tcpip_sock::STREAM);
    EXPECT_EQ(owner.descriptor(), descriptor);
    EXPECT_FALSE(owner.create_failed());
}
