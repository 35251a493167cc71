// The UDP annex of the index-server side without the socket pool: the bytes and
// destination port of every datagram it queues, and what each received datagram
// (well-formed, short or unknown) makes it tell the pool, the gateway and the
// transfer side.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "common/meta/MetaTag.h"
#include "common/meta/OneByteTags.h"
#include "core/CoreOptions.h"
#include "common/output/UIGateway.h"
#include "net/IPUtil.h"
#include "net/UDPPacket.h"
#include "server/ExServer.h"
#include "server/ExServerAnnex.h"
#include "server/Search.h"
#include "server/SearchNodes.h"
#include "server/ServerGateway.h"
#include "server/ServerPool.h"
#include "server/ServerSettings.h"
#include "transfer/TransferOptions.h"
#include "tests/core/capture_ui.h"
#include "tests/server/server_side_fakes.h"
#include "zqmin/net/zq_address.h"

namespace {

// The left side is taken by value and extended, so neither operand changes and a body can be
// written in the order of its bytes.
ByteString operator+(ByteString a, const ByteString& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Low byte first, as the datagrams carry numbers: u32(4750) is 8E 12 00 00.
ByteString u32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
ByteString u16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
// Two bytes of length, then the characters without a closing zero: "tune.ogg" becomes 08 00 and
// eight letters.
ByteString str(const std::string& s) { return u16(uint16_t(s.size())) + ByteString(s.begin(), s.end()); }
ByteString hashBytes(unsigned char first) {
    ByteString out;
    for (int i = 0; i < 16; ++i) out.push_back(static_cast<unsigned char>(first + i));
    return out;
}

// The queued datagrams can be read.
class OpenAnnex : public ExServerAnnex {
public:
    using ExServerAnnex::ExServerAnnex;
    struct Sent {
        std::string hex;
        int port;
    };
    // Walks the queue and takes nothing out, so a test can call this several times and find the
    // same datagrams at the same indexes. The contents are copied as hex, and the result does not
    // depend on the packets afterwards.
    std::vector<Sent> sent() {
        std::vector<Sent> out;
        LLNode* cursor = nullptr;
        LLsafe::Guard queue(sendQueue);
        while (void* e = queue.next(cursor)) {
            UDPPacket* packet = static_cast<UDPPacket*>(e);
            out.push_back({hexOf(reinterpret_cast<unsigned char*>(packet->data()),
                                 static_cast<size_t>(packet->getSize())),
                           packet->getDestination()->get_port()});
        }
        return out;
    }
};

const char* kServer = "10.0.0.5";

class ExServerAnnexTest : public ::testing::Test {
protected:
    // The annex comes first because the pool's constructor takes it; the gateway and the annex
    // learn of the pool only once it exists. The annex's clock is a lambda that reads the
    // fixture's time, so a test moves time by assigning to that field.
    void SetUp() override {
        annex = new OpenAnnex(gateway, transfers, [this] { return now; });
        pool = new ServerPool(settings, queue, dialer, annex, &gateway);
        gateway.setPool(pool);
        annex->setPool(pool);
        pool->addServerEntry(parseIP(kServer), 4661);
        // Drops whatever the set-up wrote, so that tests can compare the verbose text exactly.
        ui.verbose.clear();
        savedVerbose = ui.isVerbose();
        ui.setVerbose(true);
    }
    void TearDown() override {
        ui.setVerbose(savedVerbose);
        // Sessions report their end to the pool, so they go first.
        for (PacketSession* s : dialer.sessions) delete s;
        dialer.sessions.clear();
        gateway.setPool(nullptr);
        delete annex;
    }
    // Puts 0xE3 in front of the body and starts the reader just behind it, so the handler begins
    // at the opcode. The default port is 4665 because the entry is listed with TCP port 4661 and
    // answers come from four above it.
    void receive(const ByteString& body, const char* from = kServer, int port = 4665) {
        ByteString datagram = ByteString{0xE3} + body;
        zq_ram_file_class in(datagram.data(), static_cast<int>(datagram.size()), 0);
        in.seek(1);
        zq_tcpip_address sender(parseIP(from), port);
        annex->handleDatagram(&in, &sender);
    }
    // Place 0 is the entry added in SetUp(). The tests that use this list no second server.
    ServerMeta* entry() { return static_cast<ServerMeta*>(static_cast<Meta*>(pool->getServerList().getList()->get(0))); }
    // Reads the number through the tag's text form. The buffer starts empty, and an empty text
    // gives 0.
    uint32_t intTag(const char* name) {
        char text[32] = "";
        entry()->getTagText(name, text, sizeof text);
        return static_cast<uint32_t>(strtoul(text, nullptr, 10));
    }

    CaptureUI ui;
    RecordingServerUI serverUi;
    MessageQ queue;
    ServerSettings settings;
    RecordingTransfers transfers;
    ServerGateway gateway;
    PacketDialer dialer{gateway, transfers};
    OpenAnnex* annex = nullptr;
    ServerPool* pool = nullptr;
    uint32_t now = 1000;
    bool savedVerbose = false;
};

// The expected bytes are 0xE3, an opcode and the fields with their low byte first. Own ID, port
// and gateway come from globals, which the test sets or reads before it sends.
TEST_F(ExServerAnnexTest, DatagramsGoToTheTcpPortPlusFour) {
    uint32_t ip = parseIP(kServer);
    UniqueID hash;
    ByteString raw = hashBytes(0xA0);
    hash.set(raw.data());
    Search search;
    search.addTerm(new SN_FindStr("ab"), SN_Compound::AND);
    uint32_t savedId = g_coreOptions.getOwnId();
    g_coreOptions.setOwnId(0x01020304);
    uint16_t door = static_cast<uint16_t>(g_transferOptions.getPort());
    g_networkGateway = &gateway;

    // The clock's value is the challenge of a status request, so it reappears in the first
    // datagram as 44332211.
    now = 0x11223344;
    annex->sendStatusRequest(ip, 4661);
    annex->sendSearch(&search, ip, 4661);
    annex->sendSearchAlt(&search, ip, 4661);
    annex->sendGetSources(hash, ip, 4661);
    annex->sendCallbackRequest(0x0000BEEF, ip, 4661);
    // No UDP port lies above this TCP port: nothing is sent.
    annex->sendStatusRequest(ip, 65533);

    // Put back before the first assertion: a failing ASSERT leaves the test at once, and later
    // tests would otherwise run with this gateway and ID.
    g_networkGateway = nullptr;
    g_coreOptions.setOwnId(savedId);

    std::vector<OpenAnnex::Sent> sent = annex->sent();
    // Six calls, five datagrams: 65533 + 4 is 65537, above the highest port, 65535.
    ASSERT_EQ(sent.size(), 5u);
    for (const auto& s : sent) EXPECT_EQ(s.port, 4665);
    EXPECT_EQ(sent[0].hex, "e39644332211");
    // The single term is 01, the length 0200 and the letters 6162. The other search form below
    // differs in its opcode alone.
    EXPECT_EQ(sent[1].hex, "e398010200" "6162");
    EXPECT_EQ(sent[2].hex, "e39d010200" "6162");
    EXPECT_EQ(sent[3].hex, "e39a" + hexOf(raw.data(), 16));
    // Own ID, own port, then the ID of the wanted client: 0xBEEF fills four bytes as efbe0000. The
    // port is read from the options and not fixed here.
    EXPECT_EQ(sent[4].hex, "e39c" "04030201" + hexOf(reinterpret_cast<unsigned char*>(&door), 2) + "efbe0000");
}

// The request leaves at 4750 and the matching answer arrives at 5000, which gives a ping of 250.
// Each answer before that one is wrong in one respect and must leave the entry as it was.
TEST_F(ExServerAnnexTest, StatusAnswerMeasuresThePingFromTheEchoedChallenge) {
    now = 4750;
    pool->run(1);  // the new entry is due: the request carries 4750
    ASSERT_EQ(annex->sent().size(), 1u);
    // Set by hand so that the two outcomes differ: a refused answer leaves 3, an accepted one
    // resets the count to 0.
    entry()->failedPings = 3;
    now = 5000;
    // An answer with another challenge (an old request's, or made up) is no answer.
    receive(ByteString{0x97} + u32(4000) + u32(1) + u32(1));
    EXPECT_EQ(entry()->ping, 0);
    EXPECT_EQ(entry()->failedPings, 3u);
    // From another port, or another address, the answer belongs to no listed server.
    receive(ByteString{0x97} + u32(4750) + u32(1) + u32(1), kServer, 4666);
    receive(ByteString{0x97} + u32(4750) + u32(1) + u32(1), "10.0.0.77", 4665);
    EXPECT_EQ(entry()->ping, 0);
    // One byte short: not trusted.
    receive(ByteString{0x97} + u32(4750) + u32(1) + u16(1));
    EXPECT_EQ(entry()->ping, 0);

    // The first answer with the right challenge, sender and length. It sets the ping, clears the
    // failures and stores both counts as tags.
    receive(ByteString{0x97} + u32(4750) + u32(12) + u32(345));
    EXPECT_EQ(entry()->ping, 250);
    EXPECT_EQ(entry()->failedPings, 0u);
    EXPECT_EQ(entry()->rank(), 2099750u);
    EXPECT_EQ(intTag("users"), 12u);
    EXPECT_EQ(intTag("files"), 345u);
    // The same answer much later (a replay) is not taken again.
    now = 900000;
    // An accepted challenge is spent. Taken again, this answer would give a ping of 900000 - 4750
    // = 895250 and overwrite the 12 users.
    receive(ByteString{0x97} + u32(4750) + u32(1) + u32(1));
    EXPECT_EQ(entry()->ping, 250);
    EXPECT_EQ(intTag("users"), 12u);
}

TEST_F(ExServerAnnexTest, DatagramsFromUnlistedSendersAreIgnored) {
    // Without this, sources would be dropped even from a listed server, and an empty log would
    // prove nothing about the sender check.
    transfers.downloading = true;
    ByteString sources = ByteString{0x9B} + hashBytes(0x40) + ByteString{1} + u32(0x0A000001) + u16(4662);
    struct Case {
        const char* from;
        int port;
    } cases[] = {{"10.0.0.6", 4665}, {kServer, 4664}, {kServer, 4661}, {kServer, 3}, {kServer, 0}};
    // The sender's port less 4 must be the listed TCP port. 4664 leads to 4660, 4661 is the TCP
    // port itself, and 3 and 0 lie below 4, where the subtraction must not wrap round.
    for (const Case& c : cases) {
        receive(sources, c.from, c.port);
        receive(ByteString{0x9E} + u32(77), c.from, c.port);
        receive(ByteString{0x95}, c.from, c.port);
    }
    EXPECT_TRUE(transfers.log.empty());
    // The unknown opcode 0x95 leaves no line either, so the sender is checked before the opcode is
    // reported.
    EXPECT_EQ(ui.verbose, "");
}

TEST_F(ExServerAnnexTest, FoundSourcesComeFromTheSendersServer) {
    ByteString body = ByteString{0x9B} + hashBytes(0x40) + ByteString{2} + u32(0x0A000001) + u16(4662) +
                      u32(0x0A000002) + u16(4672);
    // No such download is running yet, so a well-formed answer is dropped. The same body is taken
    // once the flag is set.
    receive(body);
    EXPECT_TRUE(transfers.log.empty());
    transfers.downloading = true;
    receive(body);
    uint32_t ip = parseIP(kServer);
    // Each source is tied to the server's listed TCP port 4661, not to the 4665 the datagram came
    // from.
    std::string at = "@" + std::to_string(ip) + ":4661";
    ASSERT_EQ(transfers.log.size(), 1u);
    EXPECT_EQ(transfers.log[0], "sources 40 " + std::to_string(0x0A000001) + ":4662" + at + " " +
                                    std::to_string(0x0A000002) + ":4672" + at);
    // A count the datagram cannot hold drops the whole list.
    receive(ByteString{0x9B} + hashBytes(0x40) + ByteString{3} + u32(0x0A000001) + u16(4662));
    // The count says 3 but one entry follows. Even that complete entry is not passed on.
    EXPECT_EQ(transfers.log.size(), 1u);
}

TEST_F(ExServerAnnexTest, CallbackFailedReachesTheTransferSide) {
    receive(ByteString{0x9E} + u32(77));
    // Three bytes where the ID needs four: the log below holds only the first call.
    receive(ByteString{0x9E} + u16(77) + ByteString{0});
    // The datagram form, which the friend list hears as well.
    EXPECT_EQ(transfers.log,
              (std::vector<std::string>{"datagramCallbackFailed " + std::to_string(parseIP(kServer)) + " 77"}));
}

TEST_F(ExServerAnnexTest, SearchResultsOnlyFromAServerTheSearchWentTo) {
    const char* other = "10.0.0.6";
    pool->addServerEntry(parseIP(other), 4661);
    // One result: hash, ID 0, port 0 and a count of one tag. The tag has type byte 2, a one-byte
    // name and the file name as its value.
    ByteString record = hashBytes(0x01) + u32(0) + u16(0) + u32(1) + ByteString{2} + str("\x01") + str("tune.ogg");
    receive(ByteString{0x99} + record, other);  // no search yet
    EXPECT_TRUE(serverUi.log.empty());

    // Brings up a session with the first server, so that the search goes there over the session
    // and the extension is left with the second.
    pool->connect(new IpPort(parseIP(kServer), 4661));
    ASSERT_EQ(dialer.sessions.size(), 1u);
    pool->setSession(dialer.sessions[0]);
    Search search;
    search.addTerm(new SN_FindStr("tune"), SN_Compound::AND);
    pool->search(&search, true);
    pool->extendSearch(&search, true);  // to the other server, by datagram
    serverUi.log.clear();

    // This server was searched, but over the session. A datagram result needs a search that went
    // out as a datagram.
    receive(ByteString{0x99} + record, kServer);  // the search did not go there by datagram
    receive(ByteString{0x99} + record, other);
    // Cut inside the tag list.
    receive(ByteString{0x99} + ByteString(record.begin(), record.end() - 3), other);
    // One line for four datagrams. In the cut one the name still announces eight letters but only
    // five follow, so the record is dropped whole.
    EXPECT_EQ(serverUi.log, (std::vector<std::string>{"result tune.ogg"}));
    // TearDown() deletes the sessions, so the pool must let go of this one first.
    pool->setSession(nullptr);
}

TEST_F(ExServerAnnexTest, UnknownOpcodeIsOnlyAVerboseLine) {
    receive(ByteString{0x95, 1, 2, 3});
    // Only the leading 0xE3 arrives. With no opcode to name there is no second verbose line; the
    // one line expected is for 0x95, which is 149.
    receive(ByteString{});
    EXPECT_EQ(ui.verbose, "ExServer Unknown Msg: 149\n");
    EXPECT_TRUE(transfers.log.empty());
    EXPECT_TRUE(serverUi.log.empty());
}

// ---- the list entries' use of the annex -----------------------------------------

TEST_F(ExServerAnnexTest, DueEntriesArePingedThroughTheAnnex) {
    pool->run(0);
    EXPECT_TRUE(annex->sent().empty());
    // Set between the two runs: run(0) sends nothing, and run(1) carries the time at which it
    // sends, 77, as 4d000000.
    now = 77;
    pool->run(1);
    ASSERT_EQ(annex->sent().size(), 1u);
    EXPECT_EQ(annex->sent()[0].hex, "e3964d000000");
    EXPECT_EQ(annex->sent()[0].port, 4665);
}

}  // namespace
