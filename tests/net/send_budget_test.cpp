// The memory budget for packets waiting to be sent: what a queue holds is its
// packets' memory (not their wire size), the per-connection cap and the budget
// over all connections close the one holding the most (or refuse the asker),
// and what leaves a queue is counted back exactly once.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "net/SendBudget.h"
#include "net/TCPConnection.h"
#include "net/TCPPacket.h"

namespace {

// A connection without a socket whose queue the test fills and drains.
class Queue : public TCPConnection {
public:
    explicit Queue(SendBudget* budget = nullptr) : TCPConnection(0x0100007F, 1, 0xE3) { joinBudget(budget); }
    // Queues a packet of `body` bytes after the opcode; its held bytes.
    int64_t push(int body) {
        TCPPacket* p = new TCPPacket(body + 1, 0xE3);
        p->getStream()->write_8(1);
        p->getStream()->fill('d', body);
        int64_t held = p->heldBytes();
        sendPacket(p);
        return held;
    }
    // A packet built by writing, as a controller's text is (see ControllerWire).
    int64_t pushWritten(const std::string& text) {
        TCPPacket* p = new TCPPacket(1, 0xE3);
        p->getStream()->write_8(56);
        p->getStream()->write_16(static_cast<uint16_t>(text.size()));
        p->getStream()->write(text.data(), static_cast<int>(text.size()));
        p->fixLength();
        int64_t held = p->heldBytes();
        sendPacket(p);
        return held;
    }
    // Takes the head packet out as the service step does once it has left.
    bool sendHead() {
        TCPPacket* p = static_cast<TCPPacket*>(sendQueue.get(0));
        if (!p) return false;
        dequeue(p);
        delete p;
        return true;
    }
    int count() { return sendQueue.count(); }
};

constexpr int64_t KIB = 1024;

}  // namespace

// A small text built by writing holds its bytes, not a whole growth step: a
// controller that never reads can't make every short line cost a kilobyte.
TEST(SendBudget, AWrittenPacketHoldsWhatItCarries) {
    Queue q;
    int64_t held = q.pushWritten("a line of text");
    EXPECT_EQ(held, TCPPacket::HEADER_SIZE + 1 + 2 + 14 + Packet::BOOKKEEPING_BYTES);
    EXPECT_EQ(q.queuedBytes(), held);
    ASSERT_TRUE(q.sendHead());
    EXPECT_EQ(q.queuedBytes(), 0);
}

// The count follows the queue exactly, in every way a packet can leave it.
TEST(SendBudget, TheCountFollowsTheQueue) {
    SendBudget budget;
    Queue q(&budget);
    int64_t a = q.push(1000), b = q.push(2000);
    EXPECT_EQ(q.queuedBytes(), a + b);
    EXPECT_EQ(budget.held(), a + b);
    q.closeAfterSend();
    EXPECT_TRUE(q.withdrawClose());
    EXPECT_EQ(q.queuedBytes(), a + b);
    ASSERT_TRUE(q.sendHead());
    EXPECT_EQ(q.queuedBytes(), b);
    ASSERT_TRUE(q.sendHead());
    EXPECT_EQ(q.queuedBytes(), 0);
    EXPECT_EQ(budget.held(), 0);
}

// Threads queueing while the owner drains never leave the count off by a
// packet (one count, one lock).
TEST(SendBudget, ConcurrentQueueingAndDrainingKeepTheCount) {
    SendBudget budget(1024 * 1024 * 1024);
    Queue q(&budget);
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; w++)
        writers.emplace_back([&q] {
            for (int i = 0; i < 2000; i++) q.push(100 + i % 7);
        });
    int drained = 0;
    while (drained < 8000)
        if (q.sendHead()) drained++;
    for (auto& w : writers) w.join();
    EXPECT_EQ(q.count(), 0);
    EXPECT_EQ(q.queuedBytes(), 0);
    EXPECT_FALSE(q.sendQueueOverflowed());
}

// One connection alone stops at its own cap: the packet beyond it is refused
// and the connection closes.
TEST(SendBudget, TheCapOfOneConnection) {
    Queue q;
    int64_t pushed = 0;
    while (!q.sendQueueOverflowed()) pushed += q.push(64 * 1024);
    EXPECT_TRUE(q.isClosing());
    EXPECT_GE(pushed, TCPConnection::MAX_QUEUED_SEND_BYTES);
    EXPECT_LE(q.queuedBytes(), TCPConnection::MAX_QUEUED_SEND_BYTES + 64 * KIB + Packet::BOOKKEEPING_BYTES + 6);
    EXPECT_FALSE(q.wantsRead());
}

// Over the budget, the connection holding the most is closed to make room; an
// honest transfer holding little goes on.
TEST(SendBudget, OverTheBudgetTheLargestHolderIsClosed) {
    SendBudget budget(1024 * KIB);
    Queue hog(&budget), other(&budget), honest(&budget);
    while (hog.queuedBytes() < 600 * KIB) hog.push(50 * 1024);
    while (other.queuedBytes() < 300 * KIB) other.push(50 * 1024);
    honest.push(100 * 1024);
    honest.push(100 * 1024);  // over the budget: the hog goes
    EXPECT_TRUE(hog.isClosing());
    EXPECT_FALSE(other.isClosing());
    EXPECT_FALSE(honest.isClosing());
    EXPECT_EQ(honest.count(), 2);
    // What a closing connection still holds no longer counts.
    EXPECT_EQ(budget.held(), other.queuedBytes() + honest.queuedBytes());
    EXPECT_LE(budget.held(), budget.limit());
}

// The asker that holds the most is the one refused; the others stay.
TEST(SendBudget, AnAskerHoldingTheMostIsRefused) {
    SendBudget budget(1024 * KIB);
    Queue hog(&budget), small(&budget);
    small.push(10 * 1024);
    int before = 0;
    while (!hog.sendQueueOverflowed()) {
        before = hog.count();
        hog.push(50 * 1024);
    }
    EXPECT_TRUE(hog.isClosing());
    EXPECT_EQ(hog.count(), before);
    EXPECT_FALSE(small.isClosing());
    EXPECT_LE(hog.queuedBytes() + small.queuedBytes(), budget.limit());
    // Further packets to a closing connection are refused at once.
    hog.push(10);
    EXPECT_EQ(hog.count(), before);
}

// A connection that has left no longer counts, and freed memory asks for a
// trim once enough has gone.
TEST(SendBudget, LeavingAndTrimming) {
    SendBudget budget;
    {
        Queue q(&budget);
        while (q.queuedBytes() < SendBudget::TRIM_AFTER_FREED_BYTES) q.push(256 * 1024);
        EXPECT_GT(budget.held(), 0);
        EXPECT_FALSE(budget.takeTrimDue());
    }
    EXPECT_EQ(budget.held(), 0);
    EXPECT_TRUE(budget.takeTrimDue());
    EXPECT_FALSE(budget.takeTrimDue());
}
