#include "zqmin/net/zq_socket_set.h"

#include <gtest/gtest.h>

#include <memory>

#include "tests/zqmin/net/net_test_support.h"
#include "zqmin/net/zq_protocol.h"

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
