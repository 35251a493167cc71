#include "zqmin/net/zq_socket_set.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <vector>

#include "tests/zqmin/net/net_test_support.h"
#include "zqmin/net/zq_protocol.h"
#include "zqmin/threads/linux/zq_threads.h"

using namespace nettest;

TEST(SocketSet, GrowsThirtyTwoEntriesAtATime) {
    linux_socket_set set;
    EXPECT_EQ(set.capacity(), 0);
    for (int i = 0; i < 33; i++) set.add(100 + i, ZQ_READABLE);
    EXPECT_EQ(set.count(), 33);
    EXPECT_EQ(set.capacity(), 64);
}

TEST(SocketSet, RemovingADescriptorAddedTwiceLeavesNoEntryOfIt) {
    linux_socket_set set;
    set.add(5, ZQ_READABLE);
    set.add(6, ZQ_READABLE);
    set.add(5, ZQ_WRITABLE);
    set.remove(5);
    EXPECT_EQ(set.count(), 1);
    EXPECT_EQ(set.check(5, ZQ_READABLE), 0);
}

TEST(SocketSet, PollEventsMapToFlags) {
    struct Case {
        short events;
        int flags;
    } cases[] = {
        {POLLIN, ZQ_READABLE},
        {POLLOUT, ZQ_WRITABLE},
        {POLLERR, ZQ_ERROR},
        {POLLHUP, ZQ_ERROR},
        {POLLNVAL, ZQ_ERROR},
        {POLLIN | POLLHUP, ZQ_READABLE | ZQ_ERROR},
        {0, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(zq_events_to_flags(c.events), c.flags) << c.events;
    EXPECT_EQ(zq_flags_to_events(ZQ_READABLE | ZQ_WRITABLE), POLLIN | POLLOUT);
}

TEST(SocketSet, AsksForWritableOnlyWhenTold) {
    std::unique_ptr<zq_protocol> protocol(zq_create_tcpip_protocol(nullptr));
    int port;
    int listener = raw_listener(&port);
    zq_tcpip_address target(htonl(INADDR_LOOPBACK), port);
    std::unique_ptr<zq_socket> socket(protocol->connect(&target, 1, true));
    ASSERT_TRUE(socket);
    int peer = raw_accept(listener, 2000);
    ASSERT_GE(peer, 0);

    std::unique_ptr<zq_socket_set> set(protocol->create_socket_set());
    // Idle and not asked for writable: the wait really sleeps.
    socket->add_to_set(set.get(), ZQ_READABLE | ZQ_ERROR);
    int64_t start = zq_now_ms();
    EXPECT_EQ(set->wait(150), 0);
    EXPECT_GE(zq_now_ms() - start, 140);
    // Something to send: writable at once.
    socket->update_in_set(set.get(), ZQ_READABLE | ZQ_WRITABLE | ZQ_ERROR);
    EXPECT_EQ(set->wait(1000), 1);
    EXPECT_EQ(socket->check_in_set(set.get(), ZQ_WRITABLE | ZQ_ERROR), ZQ_WRITABLE);
    // Asked for readable when only writable was reported: nothing.
    EXPECT_EQ(socket->check_in_set(set.get(), ZQ_READABLE), 0);
    // Data arrives: readable.
    socket->update_in_set(set.get(), ZQ_READABLE | ZQ_ERROR);
    raw_write(peer, "x");
    EXPECT_EQ(set->wait(1000), 1);
    EXPECT_EQ(socket->check_in_set(set.get(), ZQ_READABLE | ZQ_ERROR), ZQ_READABLE);
    close(peer);
    close(listener);
}

TEST(SocketSet, AnInvalidDescriptorCountsAsAnError) {
    linux_socket_set set;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    close(fd);
    set.add(fd, ZQ_READABLE);
    EXPECT_EQ(set.wait(1000), 1);
    EXPECT_EQ(set.check(fd, ZQ_READABLE | ZQ_ERROR), ZQ_ERROR);
    EXPECT_EQ(set.check(fd + 1000, ZQ_READABLE | ZQ_ERROR), 0);
}

// A wake from another thread ends a long wait at once; the wait reports no
// ready socket and says it was woken.
TEST(SocketSet, AWakeEndsTheWaitFromAnotherThread) {
    linux_socket_set set;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    set.add(fds[0], ZQ_READABLE);
    std::thread waker([&] {
        zq_sleep_ms(50);
        set.wake();
    });
    int64_t start = zq_now_ms();
    EXPECT_EQ(set.wait(60000), 0);
    int64_t took = zq_now_ms() - start;
    waker.join();
    EXPECT_TRUE(set.was_woken());
    EXPECT_LT(took, 30000);  // the wake, not the wait, ended it
    // Consumed: the next wait sleeps its time.
    start = zq_now_ms();
    EXPECT_EQ(set.wait(100), 0);
    EXPECT_FALSE(set.was_woken());
    EXPECT_GE(zq_now_ms() - start, 90);
    close(fds[0]);
    close(fds[1]);
}

// Wakes before a wait make it return at once, however many there were, and a
// ready socket is still reported beside a wake. An empty set can be woken too.
TEST(SocketSet, WakesBeforeTheWaitAndBesideReadySockets) {
    linux_socket_set empty;
    empty.wake();
    EXPECT_EQ(empty.wait(5000), 0);
    EXPECT_TRUE(empty.was_woken());

    linux_socket_set set;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    set.add(fds[0], ZQ_READABLE);
    for (int i = 0; i < 1000; i++) set.wake();
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    int64_t start = zq_now_ms();
    EXPECT_EQ(set.wait(60000), 1);
    EXPECT_TRUE(set.was_woken());
    EXPECT_EQ(set.check(fds[0], ZQ_READABLE), ZQ_READABLE);
    EXPECT_LT(zq_now_ms() - start, 30000);
    char c;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    start = zq_now_ms();
    EXPECT_EQ(set.wait(100), 0);
    EXPECT_GE(zq_now_ms() - start, 90);
    // Woken again after the earlier wakes were taken.
    set.wake();
    EXPECT_EQ(set.wait(5000), 0);
    EXPECT_TRUE(set.was_woken());
    close(fds[0]);
    close(fds[1]);
}

// A wait lists the descriptors it reported something for, and only those; a
// removed descriptor leaves the list, and flags are still found by descriptor
// after others were removed.
TEST(SocketSet, ReadyListsOnlyTheReportedDescriptors) {
    linux_socket_set set;
    int a[2], b[2], c[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, c), 0);
    set.add(a[0], ZQ_READABLE);
    set.add(b[0], ZQ_READABLE);
    set.add(c[0], ZQ_READABLE);
    EXPECT_EQ(set.wait(0), 0);
    EXPECT_TRUE(set.ready().empty());
    ASSERT_EQ(write(b[1], "x", 1), 1);
    ASSERT_EQ(write(c[1], "x", 1), 1);
    EXPECT_EQ(set.wait(1000), 2);
    EXPECT_EQ(set.ready(), (std::vector<int>{b[0], c[0]}));
    set.remove(b[0]);
    EXPECT_EQ(set.ready(), (std::vector<int>{c[0]}));
    EXPECT_EQ(set.check(c[0], ZQ_READABLE), ZQ_READABLE);
    set.set_flags(c[0], ZQ_WRITABLE);
    EXPECT_EQ(set.wait(1000), 1);
    EXPECT_EQ(set.check(c[0], ZQ_WRITABLE | ZQ_READABLE), ZQ_WRITABLE);
    EXPECT_EQ(set.check(a[0], ZQ_READABLE | ZQ_WRITABLE), 0);
    for (int* pair : {a, b, c}) {
        close(pair[0]);
        close(pair[1]);
    }
}
