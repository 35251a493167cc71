#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/ByteBudget.h"
#include "net/TCPReadPacket.h"
#include "tests/net/net_test_support.h"

using nettest::ScriptedSocket;
using nettest::frame;
using nettest::header;

namespace {

struct Budgets {
    Budgets() { ByteBudget::download = ByteBudget::upload = ByteBudget::UNLIMITED; }
    ~Budgets() { ByteBudget::download = ByteBudget::upload = ByteBudget::UNLIMITED; }
};

struct Got {
    int opcode;
    std::string body;
};

// Reads every complete packet that the bytes so far allow, as the connection
// does (reset after each); returns the last result.
int drain(TCPReadPacket& packet, ScriptedSocket& socket, std::vector<Got>& got) {
    for (;;) {
        int bytes = 0;
        int result = packet.read(&socket, &bytes);
        if (result != 1) return result;
        zq_file* body = packet.body();
        Got g;
        g.opcode = body->read_8();
        int rest = static_cast<int>(body->size() - body->tell());
        g.body.resize(static_cast<size_t>(rest));
        if (rest > 0) body->readAll(g.body.data(), rest);
        got.push_back(g);
        packet.reset();
    }
}

std::string pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed) * 7) & 0xFF);
    return s;
}

} // namespace

TEST(TCPReadPacket, StreamSplitAtEveryByteBoundaryGivesThePacketsWholeAndInOrder) {
    Budgets budgets;
    std::string stream = frame(0x01, "hello") + frame(0x02, "") + frame(0x47, pattern(300, 1));
    for (size_t cut = 0; cut <= stream.size(); cut++) {
        ScriptedSocket socket;
        TCPReadPacket packet(0xE3);
        std::vector<Got> got;
        socket.arrive(stream.substr(0, cut));
        ASSERT_EQ(drain(packet, socket, got), 0) << "cut " << cut;
        socket.arrive(stream.substr(cut));
        ASSERT_EQ(drain(packet, socket, got), 0) << "cut " << cut;
        ASSERT_EQ(got.size(), 3u) << "cut " << cut;
        EXPECT_EQ(got[0].opcode, 0x01);
        EXPECT_EQ(got[0].body, "hello");
        EXPECT_EQ(got[1].opcode, 0x02);
        EXPECT_EQ(got[1].body, "");
        EXPECT_EQ(got[2].opcode, 0x47);
        EXPECT_EQ(got[2].body, pattern(300, 1));
    }
}

TEST(TCPReadPacket, OneByteAtATimeCompletesEachPacket) {
    Budgets budgets;
    std::string stream = frame(0x10, "abc") + frame(0x11, "de");
    ScriptedSocket socket;
    TCPReadPacket packet(0xE3);
    std::vector<Got> got;
    for (char c : stream) {
        socket.arrive(std::string(1, c));
        ASSERT_EQ(drain(packet, socket, got), 0);
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].body, "de");
}

TEST(TCPReadPacket, PacketLargerThanManyReadsArrivesWhole) {
    Budgets budgets;
    std::string body = pattern(1 << 20, 3);
    std::string stream = frame(0x55, body) + frame(0x56, "tail");
    ScriptedSocket socket;
    TCPReadPacket packet(0xE3);
    std::vector<Got> got;
    for (size_t at = 0; at < stream.size(); at += 7001) {
        socket.arrive(stream.substr(at, 7001));
        ASSERT_EQ(drain(packet, socket, got), 0);
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].body, body);
    EXPECT_EQ(got[1].body, "tail");
}

// A length of 0 announces no opcode; lengths above the cap are refused before any
// memory is held; a wrong marker fails once the fifth header byte is in.
TEST(TCPReadPacket, BadHeadersFailThePacket) {
    Budgets budgets;
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"length 0", header(0)},
        {"length above the cap", header(TCPReadPacket::MAX_LENGTH + 1)},
        {"length 4 GiB - 1", header(0xFFFFFFFFu)},
        {"wrong marker", header(3, 0xC5) + "abc"},
    };
    for (const Case& c : cases) {
        ScriptedSocket socket;
        TCPReadPacket packet(0xE3);
        socket.arrive(c.bytes.substr(0, 4));
        int bytes = 0;
        EXPECT_EQ(packet.read(&socket, &bytes), 0) << c.what;
        socket.arrive(c.bytes.substr(4));
        EXPECT_EQ(packet.read(&socket, &bytes), 2) << c.what;
        EXPECT_EQ(packet.capacity(), 0) << c.what;
    }
}

TEST(TCPReadPacket, LengthAtTheCapIsAccepted) {
    Budgets budgets;
    ScriptedSocket socket;
    TCPReadPacket packet(0xE3);
    socket.arrive(header(TCPReadPacket::MAX_LENGTH) + "\x01");
    int bytes = 0;
    EXPECT_EQ(packet.read(&socket, &bytes), 0);
    EXPECT_EQ(bytes, 1);
}

// A connection whose first packet is small bounds it lower: a length above the
// limit fails before any body byte is read or held, and says so; the limit
// holds until it is set again, and a reset clears only the failure.
TEST(TCPReadPacket, ALowerLimitRefusesALongerLengthAndSaysSo) {
    Budgets budgets;
    const uint32_t limit = 100;
    struct Case {
        uint32_t length;
        int result;
        bool tooLong;
    } cases[] = {{limit, 0, false}, {limit + 1, 2, true}, {TCPReadPacket::MAX_LENGTH, 2, true}};
    for (const Case& c : cases) {
        ScriptedSocket socket;
        TCPReadPacket packet(0xE3);
        packet.setLimit(limit);
        socket.arrive(header(c.length) + "\x01");
        int bytes = 0;
        EXPECT_EQ(packet.read(&socket, &bytes), c.result) << c.length;
        EXPECT_EQ(packet.failedTooLong(), c.tooLong) << c.length;
        if (c.tooLong) {
            EXPECT_EQ(packet.capacity(), 0) << c.length;
        }
        packet.reset();
        EXPECT_FALSE(packet.failedTooLong());
    }

    // Back at the cap, a long packet is read again.
    ScriptedSocket socket;
    TCPReadPacket packet(0xE3);
    packet.setLimit(limit);
    packet.setLimit(TCPReadPacket::MAX_LENGTH + 1);  // never above the cap
    std::vector<Got> got;
    socket.arrive(frame(0x47, pattern(300, 2)) + header(TCPReadPacket::MAX_LENGTH + 1));
    EXPECT_EQ(drain(packet, socket, got), 2);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, pattern(300, 2));
    EXPECT_TRUE(packet.failedTooLong());
}

TEST(TCPReadPacket, EndOfStreamFails) {
    Budgets budgets;
    for (size_t sent : {0, 3, 8}) {
        ScriptedSocket socket;
        TCPReadPacket packet(0xE3);
        socket.arrive(frame(1, "abcdef").substr(0, sent));
        socket.peerClosed = true;
        std::vector<Got> got;
        // The bytes that came are taken first; the end shows at the next read.
        int first = drain(packet, socket, got);
        EXPECT_EQ(first == 2 ? 2 : drain(packet, socket, got), 2) << sent;
    }
}

// A peer that announces a big length and sends little costs only what it sent.
TEST(TCPReadPacket, BodyMemoryFollowsTheBytesThatArrived) {
    Budgets budgets;
    ScriptedSocket socket;
    TCPReadPacket packet(0xE3);
    socket.arrive(header(TCPReadPacket::MAX_LENGTH));
    int bytes = 0;
    EXPECT_EQ(packet.read(&socket, &bytes), 0);
    EXPECT_LE(packet.capacity(), TCPReadPacket::FIRST_GROW_STEP);
    size_t arrived = 0;
    for (int step = 0; step < 60; step++) {
        std::string chunk = pattern(step < 20 ? 100 : 10000, step);
        socket.arrive(chunk);
        arrived += chunk.size();
        ASSERT_EQ(packet.read(&socket, &bytes), 0);
        ASSERT_LE(static_cast<size_t>(packet.capacity()), arrived + TCPReadPacket::GROW_STEP);
    }
}

// A data block's body is held whole at once and arrives in one read; a larger
// body grows from the first step.
TEST(TCPReadPacket, SmallBodyIsReadWhole) {
    Budgets budgets;
    struct Case {
        uint32_t body;
        int capacityAfterHeader;
        int bodyReads;
    } cases[] = {
        {10240 + 24, 10240 + 24, 1},
        {TCPReadPacket::WHOLE_BODY_BYTES, static_cast<int>(TCPReadPacket::WHOLE_BODY_BYTES), 1},
        {TCPReadPacket::WHOLE_BODY_BYTES + 1, TCPReadPacket::FIRST_GROW_STEP, 4},
    };
    for (const Case& c : cases) {
        ScriptedSocket socket;
        TCPReadPacket packet(0xE3);
        socket.arrive(header(c.body));
        int bytes = 0;
        EXPECT_EQ(packet.read(&socket, &bytes), 0);
        EXPECT_EQ(packet.capacity(), c.capacityAfterHeader) << c.body;
        socket.arrive(pattern(c.body, 3));
        socket.readCalls = 0;
        EXPECT_EQ(packet.read(&socket, &bytes), 1) << c.body;
        EXPECT_EQ(socket.readCalls, c.bodyReads) << c.body;
        EXPECT_EQ(bytes, static_cast<int>(c.body)) << c.body;
    }
}

// Headers are free; the body takes budget and stops when the budget is spent.
TEST(TCPReadPacket, DownloadBudgetBoundsTheBodyButNotTheHeader) {
    Budgets budgets;
    ScriptedSocket socket;
    TCPReadPacket packet(0xE3);
    socket.arrive(frame(9, pattern(99, 0)));
    ByteBudget::download = 0;
    int bytes = -1;
    EXPECT_EQ(packet.read(&socket, &bytes), 0);
    EXPECT_EQ(bytes, 0);
    EXPECT_EQ(socket.incoming.size(), 100u);  // header taken, body waiting
    ByteBudget::download = 40;
    EXPECT_EQ(packet.read(&socket, &bytes), 0);
    EXPECT_EQ(bytes, 40);
    EXPECT_EQ(ByteBudget::download, 0);
    ByteBudget::download = 1000;
    EXPECT_EQ(packet.read(&socket, &bytes), 1);
    EXPECT_EQ(bytes, 60);
    EXPECT_EQ(ByteBudget::download, 940);
}

TEST(TCPReadPacket, OpcodeOnlyPacketHasAnEmptyBody) {
    Budgets budgets;
    ScriptedSocket socket;
    TCPReadPacket packet(0xE3);
    socket.arrive(header(1) + "\x7f");
    std::vector<Got> got;
    drain(packet, socket, got);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].opcode, 0x7f);
    EXPECT_TRUE(got[0].body.empty());
}
