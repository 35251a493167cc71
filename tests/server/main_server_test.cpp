// The index-server session without a socket: what each received message makes it
// tell the pool, the gateway and the transfer side (or whether it ends the
// session), the bytes of every message it sends, and what its end reports.
#include <gtest/gtest.h>

#include "common/thread/Pacer.h"
#include <string>
#include <vector>

#include "common/digest/UniqueID.h"
#include "common/meta/MetaTag.h"
#include "common/meta/OneByteTags.h"
#include "common/records/FileList.h"
#include "common/records/FileMeta.h"
#include "common/records/UserList.h"
#include "common/records/UserMeta.h"
#include "core/CoreOptions.h"
#include "core/MessageQ.h"
#include "net/IPUtil.h"
#include "net/TCPPacket.h"
#include "server/MainServer.h"
#include "server/Search.h"
#include "server/SearchNodes.h"
#include "server/SessionGateway.h"
#include "server/SessionPool.h"
#include "server/SessionTransfers.h"
#include "tests/common/record_test_support.h"
#include "zqmin/error/zq_error.h"

namespace {

std::string hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes u32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes u16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
// A u16 length, low byte first, then the characters without a closing zero. A length above 65535
// would wrap in the cast.
Bytes str(const std::string& s) { return u16(uint16_t(s.size())) + Bytes(s.begin(), s.end()); }
Bytes repeat(unsigned char b, int n) { return Bytes(static_cast<size_t>(n), b); }

// Records every call as one text line.
class Host : public SessionPool, public SessionGateway, public SessionTransfers {
public:
    void setSession(MainServer*) override { log += "setSession;"; }
    void loggedIn(MainServer*) override { log += "loggedIn;"; }
    void sessionEnded(MainServer*) override { log += "ended;"; }
    void connectFailed(uint32_t ip, uint32_t port) override { add("failed", ip, port); }
    void addServer(uint32_t ip, uint16_t port) override { add("server", ip, port); }
    void updateServer(ServerMeta* r) override {
        zq_str name;
        r->displayName(name);
        add("update", r->ip, r->port);
        log += std::string("name=") + name.c_str() + ";";
        updatedPing = r->ping;
        updatedTimer = r->pingTimer;
    }
    void connected(const char* name) override { log += std::string("connected ") + name + ";"; }
    void serverStatus(uint32_t users, uint32_t files) override { add("status", users, files); }
    // The list and its records belong to the receiver from here on, so both are deleted; the count
    // has to be read before deleteAll. The flag becomes 0 or 1, as in "results 2 1".
    void gotResults(FileList* list, bool more) override {
        add("results", uint32_t(list->count()), more);
        list->deleteAll();
        delete list;
    }
    void gotUserList(UserList* list) override {
        add("users", uint32_t(list->count()), 0);
        list->deleteAll();
        delete list;
    }
    void callbackFailed(uint32_t serverIp, uint32_t id) override { add("callbackFailed", serverIp, id); }
    // Result 0 stands for a connection that is already there, and only then is the caller's
    // pointer set. The host's own address serves as a non-null pointer; sendChangeId ignores it,
    // so nothing in this class dereferences it. Other results leave the pointer as the caller had
    // it.
    int connectToUser(UserMeta* user, bool lingers, TCPConnection** connection) override {
        add("connectTo", user->clientId, user->port);
        if (lingers) log += "lingers;";
        if (connectResult == 0) *connection = reinterpret_cast<TCPConnection*>(this);
        return connectResult;
    }
    void sendChangeId(TCPConnection*) override { log += "changeId;"; }
    void broadcast(TCPPacket* packet) override {
        zq_file* s = packet->getStream();
        const unsigned char* p = static_cast<const unsigned char*>(s->data_pointer(0));
        log += "broadcast " + hex(Bytes(p, p + s->size())) + ";";
        delete packet;
    }
    // Without a download the call leaves no trace in the log and returns false. Otherwise it logs
    // the first hash byte and the number of users, then two entries for each user: its ID and
    // port, and the server it belongs to. The users are not deleted here, unlike the lists above.
    bool addSources(const UniqueID& hash, const std::vector<UserMeta*>& users) override {
        if (!downloading) return false;
        add("sources", hash.bytes()[0], uint32_t(users.size()));
        for (UserMeta* u : users) {
            add("source", u->clientId, u->port);
            add("at", u->serverIp, u->serverPort);
        }
        return true;
    }
    bool isDownloading(const UniqueID&) override { return downloading; }

    void add(const char* what, uint32_t a, uint32_t b) {
        log += std::string(what) + " " + std::to_string(a) + " " + std::to_string(b) + ";";
    }

    // Entries of all three interfaces share this one string, so it shows their order as well. It
    // only grows until a test clears it, and the end of a session adds to it too.
    std::string log;
    int32_t updatedPing = 0;
    int32_t updatedTimer = 0;
    int connectResult = 1;
    bool downloading = false;
};

const uint32_t kServerIp = 0x0100007F;  // 127.0.0.1
const int kServerPort = 4661;

// A session whose queued packets can be looked at.
class Session : public MainServer {
public:
    Session(ServerMeta* record, Host& host) : MainServer(record, host, host, host) {}
    // Copies the bytes of the queued packets in queue order while the guard is held, and leaves
    // the packets queued. The copies stay usable whatever the session does with its queue
    // afterwards.
    std::vector<Bytes> sent() {
        std::vector<Bytes> out;
        LLNode* cursor = nullptr;
        LLsafe::Guard queue(sendQueue);
        while (void* e = queue.next(cursor)) {
            zq_file* s = static_cast<TCPPacket*>(e)->getStream();
            const unsigned char* p = static_cast<const unsigned char*>(s->data_pointer(0));
            out.emplace_back(p, p + s->size());
        }
        return out;
    }
    // Logs in the way a server would cause it, by an ID change carrying ID 5. This also changes
    // the global own ID, posts a message and fills the host's log, so the caller clears the log
    // before looking at what follows.
    void markLoggedIn() {
        ByteReader body(u32(5));
        handlePacket(SRV_ID_CHANGE, body.get());
    }
};

// The marker 0xE3, a u32 length, the opcode and the body. The length counts the opcode but not
// itself or the marker: opcode 0x14 with no body gives E3 01 00 00 00 14.
Bytes frameOf(int opcode, const Bytes& body) {
    return Bytes{0xE3} + u32(uint32_t(body.size() + 1)) + Bytes{uint8_t(opcode)} + body;
}

class MainServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        record.ip = kServerIp;
        record.port = kServerPort;
        g_coreOptions.setOwnId(0);
        g_coreOptions.setOwnPort(4662);
    }
    void TearDown() override {
        // The ID change posts MSG_PUBLISH; nothing handles it here.
        while (g_messageQ.pending() > 0) g_messageQ.run(0);
    }
    ServerMeta record;
    Host host;
    CaptureUI ui;
};

struct Case {
    const char* label;
    int opcode;
    Bytes body;
    bool downloading;
    int connectResult;
    std::string expected;  // result, then the host's calls
    std::string lines;     // printed lines
};

TEST_F(MainServerTest, EachMessageReachesItsReceiverOrEndsTheSession) {
    Bytes user = repeat(7, 16) + u32(77) + u16(4662) + u32(0);
    // The single tag is a kind byte 2 for text, a name of one byte 0x01 and the value.
    // SendersBuildTheirFrames shows setName producing the same form.
    Bytes file = repeat(3, 16) + u32(0) + u16(0) + u32(1) + Bytes{2} + str("\x01") + str("song.mp3");
    // The address and port in here differ from those of the session, and the expected update still
    // reports 16777343 4661: the session keeps the address it connected to.
    Bytes ident = repeat(0, 16) + u32(0x04030201) + u16(99) + u32(1) + Bytes{2} + str("\x01") + str("Big");
    const std::vector<Case> cases = {
        {"bad protocol", 0x05, {}, false, 1, "keep;", "Either your client or the server is out of date.\n"},
        {"server list", 0x32, Bytes{2} + u32(0x04030201) + u16(10) + u32(0) + u16(0), false, 1,
         "keep;server 67305985 10;server 0 0;", ""},
        {"server list beyond its body", 0x32, Bytes{3} + u32(1) + u16(1), false, 1, "drop;", ""},
        {"results", 0x33, u32(2) + file + file + Bytes{1}, false, 1, "keep;results 2 1;", ""},
        {"results, no more", 0x33, u32(0) + Bytes{0}, false, 1, "keep;results 0 0;", ""},
        {"results without the flag", 0x33, u32(1) + file, false, 1, "drop;", ""},
        {"results count beyond the body", 0x33, u32(0x10000000) + file + Bytes{1}, false, 1, "drop;", ""},
        {"status, files first to the UI", 0x34, u32(5) + u32(9), false, 1, "keep;status 5 9;", ""},
        {"short status", 0x34, u32(5), false, 1, "error;", ""},
        {"callback from 16777215 ignored", 0x35, u32(16777215) + u16(1), false, 1, "keep;", ""},
        {"callback to 0.0.0.1 ignored", 0x35, u32(16777216) + u16(4663), false, 1, "keep;", ""},
        {"callback to 10.0.0.1", 0x35, u32(0x0100000A) + u16(4663), false, 1,
         "keep;connectTo 16777226 4663;lingers;", ""},
        {"callback to port 0 ignored", 0x35, u32(0x0100000A) + u16(0), false, 1, "keep;", ""},
        {"callback to multicast ignored", 0x35, u32(0x010000E0) + u16(4663), false, 1, "keep;", ""},
        {"callback to broadcast ignored", 0x35, u32(0xFFFFFFFF) + u16(4663), false, 1, "keep;", ""},
        {"callback to this host from a server on it", 0x35, u32(0x0100007F) + u16(4663), false, 1,
         "keep;connectTo 16777343 4663;lingers;", ""},
        {"callback, already connected", 0x35, u32(0x0A000001) + u16(4663), false, 0,
         "keep;connectTo 167772161 4663;lingers;changeId;", ""},
        {"callback refused", 0x35, u32(0x0A000001) + u16(4663), false, 3, "keep;connectTo 167772161 4663;lingers;", ""},
        {"callback failed", 0x36, u32(1234), false, 1, "keep;callbackFailed 16777343 1234;", ""},
        {"message cut to 200", 0x38, str(std::string(250, 'x')), false, 1, "keep;", std::string(200, 'x') + "\n"},
        {"message with control characters", 0x38, str("a\x07" "b\x1b[1m"), false, 1, "keep;", "a?b?[1m\n"},
        {"message forging a line", 0x38, str("hi\r\nConnected to: x\n"), false, 1, "keep;", "hi??Connected to: x?\n"},
        {"message beyond its body", 0x38, u16(100) + Bytes{'a'}, false, 1, "error;", ""},
        {"ignored 3E", 0x3E, u32(1) + str(std::string(300, 'y')), false, 1, "keep;", ""},
        {"ignored 3F without record", 0x3F, Bytes{0}, false, 1, "keep;", ""},
        {"ignored 3F with record", 0x3F, Bytes{1} + user, false, 1, "keep;", ""},
        {"ignored 3F with broken record", 0x3F, Bytes{1} + Bytes{1, 2, 3}, false, 1, "keep;", ""},
        {"server ident", 0x41, ident, false, 1, "keep;update 16777343 4661;name=Big;connected Big;", ""},
        {"broken server ident", 0x41, repeat(0, 22) + u32(1000), false, 1, "drop;", ""},
        {"found sources, no download", 0x42, repeat(0xAB, 16) + Bytes{1} + u32(9) + u16(9), false, 1, "keep;", ""},
        {"found sources", 0x42,
         repeat(0xAB, 16) + Bytes{4} + u32(9) + u16(8) + u32(0) + u16(8) + u32(9) + u16(8) + u32(12) + u16(13), true,
         1, "keep;sources 171 2;source 9 8;at 16777343 4661;source 12 13;at 16777343 4661;", ""},
        {"found sources, short, no download", 0x42, repeat(0xAB, 16) + Bytes{4} + u32(9), false, 1, "keep;", ""},
        {"found sources, short, downloading", 0x42, repeat(0xAB, 16) + Bytes{4} + u32(9), true, 1, "drop;", ""},
        {"found sources without a hash", 0x42, repeat(0xAB, 15), true, 1, "drop;", ""},
        {"user list", 0x43, u32(1) + user, false, 1, "keep;users 1 0;", ""},
        {"user list beyond its body", 0x43, u32(50) + user, false, 1, "drop;", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        host.log.clear();
        // Decides what a found-sources message leads to. The row with four sources passes on two:
        // ID 0 and the repeated 9:8 are dropped, 9:8 and 12:13 stay. The body that breaks off in
        // its first source ends the session only when this is true.
        host.downloading = c.downloading;
        host.connectResult = c.connectResult;
        ui.clear();
        // A new session each: the callbacks do not use up each other's turns.
        Session session(&record, host);
        ByteReader in(c.body);
        std::string result;
        // Three outcomes are told apart: true keeps the session, false drops it, and a thrown
        // zq_err counts as an error. A status with 4 of its 8 bytes must throw, while a server
        // list with one of its three entries must return false.
        try {
            result = session.handlePacket(c.opcode, in.get()) ? "keep;" : "drop;";
        } catch (zq_err&) {
            result = "error;";
        }
        EXPECT_EQ(result + host.log, c.expected);
        EXPECT_EQ(ui.lines, c.lines);
    }
}

TEST_F(MainServerTest, ARemoteServerCannotNameThisHostOrDialAtWill) {
    record.ip = 0x0302010A;  // 10.1.2.3, not this host
    Session session(&record, host);
    // Host::addSources logs nothing without this, and the checks below would compare with an empty
    // log.
    host.downloading = true;
    // Found sources: the loopback, 0.0.0.0/8 and multicast addresses go; the
    // low ID and the remote address stay.
    ByteReader found(repeat(0xAB, 16) + Bytes{5} + u32(0x0100007F) + u16(8) + u32(0x0500007F) + u16(8) +
                     u32(0x05000000) + u16(8) + u32(12) + u16(13) + u32(0x050000E1) + u16(8));
    ByteReader found2(repeat(0xAB, 16) + Bytes{2} + u32(0x0400000A) + u16(7) + u32(0x0100007F) + u16(7));
    EXPECT_TRUE(session.handlePacket(0x42, found.get()));
    EXPECT_TRUE(session.handlePacket(0x42, found2.get()));
    EXPECT_EQ(host.log, "sources 171 1;source 12 13;at 50462986 4661;sources 171 1;source 67108874 7;at 50462986 4661;");

    // Callbacks: never to this host, and only so many in a row.
    host.log.clear();
    ByteReader loopback(u32(0x0100007F) + u16(4663));
    EXPECT_TRUE(session.handlePacket(0x35, loopback.get()));
    EXPECT_EQ(host.log, "");
    int dialled = 0;
    for (int i = 0; i < 100; ++i) {
        host.log.clear();
        ByteReader callback(u32(0x0100000A + (uint32_t(i) << 8)) + u16(4663));
        EXPECT_TRUE(session.handlePacket(0x35, callback.get()));
        if (!host.log.empty()) ++dialled;
    }
    // The burst must be available in full. One more is tolerated, since a turn may come back while
    // the loop runs.
    EXPECT_GE(dialled, MainServer::CALLBACK_BURST);
    EXPECT_LE(dialled, MainServer::CALLBACK_BURST + 1);
}

TEST(Pacer, TurnsComeAtTheSpacingAfterTheBurst) {
    // With a spacing of 1000 and a burst of 3, three of ten tries at time 0 succeed. The fourth
    // turn is due at 1000, so 999 fails, and the one after it at 2000, so 1500 fails.
    Pacer pacer(1000, 3);
    int taken = 0;
    for (int i = 0; i < 10; ++i) taken += pacer.take(0);
    EXPECT_EQ(taken, 3);
    EXPECT_FALSE(pacer.take(999));
    EXPECT_TRUE(pacer.take(1000));
    EXPECT_FALSE(pacer.take(1500));
    // A long quiet spell gives back no more than the burst.
    taken = 0;
    // 99000 have passed since the last turn, enough for 99 at the spacing, yet only 3 are saved
    // up.
    for (int i = 0; i < 10; ++i) taken += pacer.take(100000);
    EXPECT_EQ(taken, 3);
}

TEST_F(MainServerTest, OpcodesWithoutAHandlerKeepTheSession) {
    for (int opcode : {0x00, 0x04, 0x06, 0x31, 0x37, 0x39, 0x3D, 0x44, 0xFF}) {
        SCOPED_TRACE(opcode);
        ui.clear();
        host.log.clear();
        Session session(&record, host);
        ByteReader in(Bytes{1, 2, 3});
        EXPECT_TRUE(session.handlePacket(opcode, in.get()));
        EXPECT_EQ(ui.verbose, "Unknown msg from TCPConnection: " + std::to_string(opcode) + "\n");
        EXPECT_EQ(host.log, "");
        host.log.clear();
    }
}

TEST_F(MainServerTest, IdChangeTakesTheIdAndLogsIn) {
    Session session(&record, host);
    ByteReader in(u32(0x0A0B0C0D));
    int queued = g_messageQ.pending();
    ASSERT_TRUE(session.handlePacket(MainServer::SRV_ID_CHANGE, in.get()));
    EXPECT_EQ(g_coreOptions.getOwnId(), 0x0A0B0C0Du);
    EXPECT_EQ(g_messageQ.pending(), queued + 1);
    // The frame reads as marker e3, length 9, opcode 4d, the new ID 0x0A0B0C0D low byte first,
    // then the server's address 7f000001. The name shown is the address because the record has no
    // name tag. loggedIn comes last.
    EXPECT_EQ(host.log, "connected 127.0.0.1;broadcast e3090000004d0d0c0b0a7f000001;loggedIn;");
    EXPECT_TRUE(session.isLoggedIn());
    std::vector<Bytes> sent = session.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], frameOf(0x14, {}));
    host.log.clear();
}

TEST_F(MainServerTest, LoginCarriesVersion61AndThePassword) {
    // Null means no password tag at all, an empty string a tag with an empty value; on the wire
    // the two differ by the two length bytes.
    struct {
        const char* password;
    } cases[] = {{nullptr}, {""}, {"s3cret"}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.password ? c.password : "(none)");
        host.log.clear();
        ServerMeta entry;
        entry.ip = kServerIp;
        entry.port = kServerPort;
        if (c.password) entry.setTag("password", c.password, MetaTag::TYPE_STRING);
        Session session(&entry, host);
        ui.clear();
        session.onConnected();
        EXPECT_EQ(ui.lines, "Placed on connection Queue.\n");
        std::vector<Bytes> sent = session.sent();
        ASSERT_EQ(sent.size(), 1u);
        const Bytes& packet = sent[0];
        ASSERT_GE(packet.size(), 6u);
        EXPECT_EQ(packet[0], 0xE3);
        EXPECT_EQ(packet[5], 0x01);
        // The top byte is cast before the shift, because shifting a byte of 0x80 or more by 24
        // would overflow int.
        uint32_t length = packet[1] | packet[2] << 8 | packet[3] << 16 | uint32_t(packet[4]) << 24;
        EXPECT_EQ(length, packet.size() - 5);
        int own = g_coreOptions.getOwnMetaSize();
        size_t passwordBytes = c.password ? std::string(c.password).size() + 2 : 0;
        // Own record, one opcode byte, and the password with its u16 length: "s3cret" adds 8
        // bytes, an empty password 2, none 0.
        EXPECT_EQ(length, own + 1 + passwordBytes);

        ByteReader body(Bytes(packet.begin() + 6, packet.end()));
        UserMeta login;
        ASSERT_TRUE(login.fromNetwork(body.get()));
        EXPECT_EQ(login.getSpecialInt(ST_VERSION), 61u);
        if (c.password) {
            zq_str text;
            zq_read_string(text, body.get());
            // EXPECT_STREQ takes a null pointer and "" for different things, so a null c_str is
            // turned into "" first.
            EXPECT_STREQ(text.c_str() ? text.c_str() : "", c.password);
        }
        EXPECT_EQ(body.position(), int64_t(packet.size() - 6));
        // Every other message with the own record carries the current version.
        EXPECT_EQ(g_coreOptions.getOwnUser()->getSpecialInt(ST_VERSION), uint32_t(CoreOptions::VERSION));
        EXPECT_EQ(host.log, "setSession;");
        host.log.clear();
    }
}

// Seven sends, but six frames: an empty search still goes out as a bare 0x16, while an empty offer
// queues nothing.
TEST_F(MainServerTest, SendersBuildTheirFrames) {
    Session session(&record, host);
    UniqueID hash;
    hash.set(repeat(0x5A, 16).data());
    session.sendGetSources(hash);
    session.sendCallbackRequest(0x01020304);
    session.sendMoreResults();
    Search empty;
    session.sendSearch(&empty);
    Search words;
    words.addTerm(new SN_FindStr("abc"), SN_Compound::AND);
    session.sendSearchAlt(&words);
    FileList none;
    session.sendOfferFiles(&none);
    FileList shared;
    FileMeta* file = new FileMeta();
    file->setName("a");
    file->setSize(5);
    file->setFileHash(hash);
    shared.add(file);
    session.sendOfferFiles(&shared);
    shared.deleteAll();

    // A zero ID and port follow the hash, then two tags: the name as text of kind 2 and the size
    // as an integer of kind 3.
    Bytes fileWire = repeat(0x5A, 16) + u32(0) + u16(0) + u32(2) + Bytes{2} + str("\x01") + str("a") + Bytes{3} +
                     str("\x02") + u32(5);
    std::vector<Bytes> expected = {
        frameOf(0x19, repeat(0x5A, 16)),
        frameOf(0x1C, u32(0x01020304)),
        frameOf(0x21, {}),
        frameOf(0x16, {}),
        frameOf(0x1A, Bytes{1} + str("abc")),
        frameOf(0x15, u32(1) + fileWire),
    };
    std::vector<Bytes> sent = session.sent();
    ASSERT_EQ(sent.size(), expected.size());
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(hex(sent[i]), hex(expected[i])) << i;
}

// Both reports come from the destructor, hence the inner blocks: the session has to be gone before
// the log is read.
TEST_F(MainServerTest, TheEndReportsAConnectFailureOnlyBeforeLogin) {
    {
        Session session(&record, host);
    }
    EXPECT_EQ(host.log, "ended;failed 16777343 4661;");
    host.log.clear();
    {
        Session session(&record, host);
        session.markLoggedIn();
        host.log.clear();
    }
    EXPECT_EQ(host.log, "ended;");
    host.log.clear();
}

TEST_F(MainServerTest, ServerIdentReplacesTheTagsButKeepsThePingAndItsTimer) {
    record.setTag("password", "s3cret", MetaTag::TYPE_STRING);
    record.setPing(250);
    record.pingTimer = 1234;
    Session session(&record, host);
    ByteReader in(repeat(0, 16) + u32(0x04030201) + u16(99) + u32(1) + Bytes{2} + str("\x01") + str("Big"));
    ASSERT_TRUE(session.handlePacket(MainServer::SRV_SERVER_IDENT, in.get()));
    EXPECT_EQ(host.log, "update 16777343 4661;name=Big;connected Big;");
    EXPECT_EQ(host.updatedPing, 250);
    EXPECT_EQ(host.updatedTimer, 1234);
    // Only what the server sent: the password it did not send is gone.
    EXPECT_EQ(session.getServer()->findTag("password"), nullptr);
    EXPECT_EQ(session.getServer()->ip, kServerIp);
    EXPECT_EQ(session.getServer()->port, uint32_t(kServerPort));
}

TEST_F(MainServerTest, TheCopiedRecordIsTheSessionsOwn) {
    record.setName("Named");
    Session session(&record, host);
    record.setName("Changed");
    zq_str name;
    session.getServer()->displayName(name);
    EXPECT_STREQ(name.c_str(), "Named");
    EXPECT_EQ(session.getIP(), kServerIp);
    EXPECT_EQ(session.getPort(), kServerPort);
}

}  // namespace
