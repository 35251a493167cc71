// Buffers that a builder's packets borrow and give back: a packet in a
// borrowed buffer writes its header and nothing else (no fill the builder
// would only write over), the buffer of a packet that is done serves the next
// one, only a few spares are kept, and what a borrowed buffer holds is not
// counted as memory given back to the allocator.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "net/PacketBuffers.h"
#include "net/SendBudget.h"
#include "net/TCPConnection.h"
#include "net/TCPPacket.h"
#include "zqmin/memory/zq_memory.h"

namespace {

// Lets the test hand a borrowed buffer back, as a builder does.
class BorrowingPacket : public TCPPacket {
public:
    BorrowingPacket(int length, PacketBuffer buffer) : TCPPacket(length, 0xE3, buffer) {}
    PacketBuffer giveBack() { return takeBuffer(); }
};

}  // namespace

TEST(PacketBuffers, APacketInABorrowedBufferWritesOnlyItsHeader) {
    PacketBuffers buffers(2);
    PacketBuffer buffer = buffers.take(64);
    ASSERT_NE(buffer.data, nullptr);
    std::memset(buffer.data, 0xAB, static_cast<size_t>(buffer.capacity));
    {
        BorrowingPacket packet(10, buffer);
        EXPECT_EQ(packet.getSize(), 15);
        EXPECT_EQ(std::string(packet.data(), 5), std::string("\xE3\x0A\x00\x00\x00", 5));
        // The rest is as the builder left it: not filled by the packet.
        EXPECT_EQ(std::string(packet.data() + 5, static_cast<size_t>(buffer.capacity - 5)),
                  std::string(static_cast<size_t>(buffer.capacity - 5), '\xAB'));
        EXPECT_EQ(packet.getStream()->tell(), 5);
        // It holds the whole buffer while it waits; deleting it frees none of it.
        EXPECT_EQ(packet.heldBytes(), buffer.capacity + Packet::BOOKKEEPING_BYTES);
        EXPECT_EQ(packet.freedBytes(), Packet::BOOKKEEPING_BYTES);
        PacketBuffer back = packet.giveBack();
        EXPECT_EQ(back.data, buffer.data);
        EXPECT_EQ(back.capacity, buffer.capacity);
        EXPECT_EQ(packet.giveBack().data, nullptr);  // once only
        buffers.give(back);
    }
    // An owned buffer is freed with its packet: all of it counts as given back.
    TCPPacket owned(10, 0xE3);
    EXPECT_EQ(owned.freedBytes(), owned.heldBytes());
}

TEST(PacketBuffers, ABufferIsReusedOnceItsPacketIsDone) {
    PacketBuffers buffers(2);
    PacketBuffer first = buffers.take(1000);
    EXPECT_EQ(first.capacity, PacketBuffers::GRANULE);  // whole granules
    PacketBuffer second = buffers.take(PacketBuffers::GRANULE + 1);
    EXPECT_EQ(second.capacity, 2 * PacketBuffers::GRANULE);
    EXPECT_EQ(buffers.allocations(), 2);
    buffers.give(first);
    buffers.give(second);
    EXPECT_EQ(buffers.spareCount(), 2);
    EXPECT_EQ(buffers.spareBytes(), 3 * PacketBuffers::GRANULE);

    // The smallest spare that is large enough; no new allocation.
    PacketBuffer again = buffers.take(500);
    EXPECT_EQ(again.data, first.data);
    PacketBuffer larger = buffers.take(PacketBuffers::GRANULE + 100);
    EXPECT_EQ(larger.data, second.data);
    EXPECT_EQ(buffers.allocations(), 2);
    buffers.give(again);
    buffers.give(larger);
    EXPECT_EQ(buffers.take(0).data, nullptr);
    buffers.give({});
    EXPECT_EQ(buffers.spareCount(), 2);
}

TEST(PacketBuffers, OnlyAFewSparesAreKeptAndTooSmallOnesMakeWay) {
    PacketBuffers buffers(2);
    PacketBuffer held[3] = {buffers.take(100), buffers.take(100), buffers.take(100)};
    for (PacketBuffer& b : held) buffers.give(b);  // the third is freed
    EXPECT_EQ(buffers.spareCount(), 2);
    // None large enough: a new one, and the smallest spare goes.
    PacketBuffer big = buffers.take(3 * PacketBuffers::GRANULE);
    EXPECT_EQ(buffers.allocations(), 4);
    EXPECT_EQ(buffers.spareCount(), 1);
    buffers.give(big);
    EXPECT_EQ(buffers.spareBytes(), 4 * PacketBuffers::GRANULE);
    // The destructor frees the spares (the leak checker sees to it).
}

// Packets in borrowed buffers give nothing back to the allocator when they
// leave the queue: a busy upload does not ask for trims of the heap.
TEST(PacketBuffers, ABorrowedBufferLeavingTheQueueIsNotCountedAsFreed) {
    SendBudget budget;
    PacketBuffers buffers(2);
    struct Queue : TCPConnection {
        explicit Queue(SendBudget* b) : TCPConnection(0x0100007F, 1, 0xE3) { joinBudget(b); }
        void sendHead() {
            TCPPacket* p = static_cast<TCPPacket*>(sendQueue.get(0));
            dequeue(p);
            delete p;
        }
    } q(&budget);
    const int block = 256 * 1024;
    for (int64_t sent = 0; sent < 2 * SendBudget::TRIM_AFTER_FREED_BYTES; sent += block) {
        // The buffer goes back to the builder when the packet is deleted.
        struct Block : BorrowingPacket {
            Block(int length, PacketBuffers& from) : BorrowingPacket(length, from.take(length + 5)), from(from) {}
            ~Block() override { from.give(giveBack()); }
            PacketBuffers& from;
        };
        q.sendPacket(new Block(block, buffers));
        q.sendHead();
    }
    EXPECT_EQ(buffers.allocations(), 1);
    EXPECT_FALSE(budget.takeTrimDue());
}
