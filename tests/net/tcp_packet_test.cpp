/*
 * Checks how an outgoing TCP packet is laid out, resized, cloned and sent in pieces. The tests
 * fill a packet through its stream, then compare its raw bytes with a frame from the test helpers,
 * or write it to a scripted socket and look at the result: 0 while bytes remain, 1 when the packet
 * is out, 2 on an error. The byte budgets are shared by the whole process, so the tests that write
 * hold a Budgets object.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "net/ByteBudget.h"
#include "net/TCPPacket.h"
#include "tests/net/net_test_support.h"

using nettest::ScriptedSocket;
using nettest::frame;

namespace {
struct Budgets {
    Budgets() { ByteBudget::download = ByteBudget::upload = ByteBudget::UNLIMITED; }
    // Runs on every way out of a test, so a lowered budget does not carry over to the next one.
    ~Budgets() { ByteBudget::download = ByteBudget::upload = ByteBudget::UNLIMITED; }
};

std::string bytesOf(TCPPacket& p) { return std::string(p.data(), static_cast<size_t>(p.getSize())); }
} // namespace

TEST(TCPPacket, HeaderThenOpcodeAndArguments) {
    TCPPacket packet(4, 0xE3);
    packet.getStream()->write_8(0x38);
    packet.getStream()->write("xyz", 3);
    // Five header bytes plus the announced 4: one opcode and three argument bytes.
    EXPECT_EQ(packet.getSize(), 9);
    EXPECT_EQ(bytesOf(packet), frame(0x38, "xyz"));
}

TEST(TCPPacket, FixLengthFollowsWhatWasWritten) {
    TCPPacket packet(1, 0xE3);
    packet.getStream()->write_8(0x01);
    std::string big(3000, 'q');
    packet.getStream()->write(big.data(), static_cast<int>(big.size()));
    packet.fixLength();
    EXPECT_EQ(packet.getSize(), 3006);
    EXPECT_EQ(bytesOf(packet), frame(0x01, big));

    // A packet written shorter than announced keeps its announced size.
    TCPPacket shorter(10, 0xE3);
    shorter.getStream()->write_8(0x02);
    shorter.fixLength();
    EXPECT_EQ(shorter.getSize(), 15);
}

TEST(TCPPacket, CloneCopiesEveryByteButNotTheProgress) {
    Budgets budgets;
    TCPPacket packet(3, 0xE3);
    // The literal is split because a and b are hex digits and would otherwise join the \x05
    // escape.
    packet.getStream()->write("\x05" "ab", 3);
    ScriptedSocket socket;
    socket.writeCap = 4;
    int bytes = 0;
    EXPECT_EQ(packet.write(&socket, &bytes), 0);
    std::unique_ptr<TCPPacket> copy(static_cast<TCPPacket*>(packet.clone()));
    EXPECT_EQ(bytesOf(*copy), bytesOf(packet));
    EXPECT_EQ(copy->getBytesSent(), 0);
    EXPECT_FALSE(copy->isClose());
}

TEST(TCPPacket, WriteIsBoundedByTheUploadBudget) {
    Budgets budgets;
    TCPPacket packet(10, 0xE3);
    packet.getStream()->write("\x01" "123456789", 10);
    ScriptedSocket socket;
    int bytes = 0;
    ByteBudget::upload = 0;
    EXPECT_EQ(packet.write(&socket, &bytes), 0);
    EXPECT_EQ(bytes, 0);
    ByteBudget::upload = 6;
    EXPECT_EQ(packet.write(&socket, &bytes), 0);
    EXPECT_EQ(bytes, 6);
    EXPECT_EQ(ByteBudget::upload, 0);
    // Of 15 bytes 6 are out, so 9 remain and 100 - 9 = 91 is left; bytes counts this call alone.
    ByteBudget::upload = 100;
    EXPECT_EQ(packet.write(&socket, &bytes), 1);
    EXPECT_EQ(bytes, 9);
    EXPECT_EQ(ByteBudget::upload, 91);
    EXPECT_EQ(socket.written, bytesOf(packet));
}

TEST(TCPPacket, WriteErrorGivesTwo) {
    Budgets budgets;
    TCPPacket packet(1, 0xE3);
    ScriptedSocket socket;
    socket.failWrites = true;
    int bytes = 0;
    EXPECT_EQ(packet.write(&socket, &bytes), 2);
}
