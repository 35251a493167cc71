// The server gateway and its message handler over a pool with sockets-free
// sessions: the firewall state, the current search and its messages, publishing
// each shared file once per session, the word filter on results, the status
// counters, and the messages the handler carries out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/meta/OneByteTags.h"
#include "common/records/FileList.h"
#include "common/records/FileMeta.h"
#include "core/CoreOptions.h"
#include "net/CoreThread.h"
#include "core/MessageQ.h"
#include "net/IPUtil.h"
#include "server/ExServer.h"
#include "server/IpPort.h"
#include "server/Search.h"
#include "server/SearchNodes.h"
#include "server/ServerGateway.h"
#include "server/ServerListFile.h"
#include "server/ServerHandler.h"
#include "server/ServerList.h"
#include "server/ServerPool.h"
#include "server/ServerSettings.h"
#include "tests/core/capture_ui.h"
#include "tests/server/server_side_fakes.h"
#include "transfer/UploadQueue.h"

namespace {

// The sixteen hash bytes count up from hashByte, so 0x10 gives 10 to 1f in hex. Files in one test
// need different start bytes, because the hash is what tells them apart. The caller owns the
// returned file until it hands it on.
FileMeta* namedFile(const char* name, unsigned char hashByte) {
    FileMeta* file = new FileMeta();
    file->setSpecialTag(ST_NAME, name);
    unsigned char bytes[16];
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(hashByte + i);
    UniqueID hash;
    hash.set(bytes);
    file->setFileHash(hash);
    return file;
}

// It owns the files added to it and frees them at its end, so tests add new files without deleting
// them. The done flag lets a test hold publishing back.
class FakeSharing : public UploadQueueSharing {
public:
    ~FakeSharing() { files.deleteAll(); }
    FileList* sharedFiles() override { return &files; }
    bool hashingDone() override { return done; }
    FileList files;
    bool done = true;
};

class ServerGatewayTest : public ::testing::Test {
protected:
    // The gateway, the settings and the pool belong to one test, so the own id is the one global
    // value that has to be saved here.
    void SetUp() override {
        gateway.setSharing(&sharing);
        gateway.setPool(new ServerPool(settings, queue, dialer, nullptr, &gateway));
        savedId = g_coreOptions.getOwnId();
    }
    void TearDown() override {
        for (PacketSession* s : dialer.sessions) delete s;
        dialer.sessions.clear();
        gateway.setPool(nullptr);
        g_coreOptions.setOwnId(savedId);
    }
    // A session that has connected and logged in.
    PacketSession* logIn() {
        // The steps mirror a real login: the dialer records a session, the pool adopts it, and the
        // login report makes it usable for sending.
        ServerMeta record;
        record.ip = parseIP("127.0.0.1");
        record.port = 4661;
        dialer.dial(&record, *gateway.getPool());
        PacketSession* session = dialer.sessions.back();
        gateway.getPool()->setSession(session);
        gateway.getPool()->loggedIn(session);
        return session;
    }
    // The opcodes (first byte) of the session's queued packets.
    static std::vector<std::string> opcodes(PacketSession* session) {
        std::vector<std::string> out;
        // Packets are recorded as hex text with two digits a byte, so the opcode is the first two
        // characters and the body starts at index 2.
        for (const std::string& packet : session->sent()) out.push_back(packet.substr(0, 2));
        return out;
    }

    CaptureUI ui;
    RecordingServerUI serverUi;
    MessageQ queue;
    ServerSettings settings;
    RecordingTransfers transfers;
    ServerGateway gateway;
    PacketDialer dialer{gateway, transfers};
    FakeSharing sharing;
    uint32_t savedId = 0;
};

TEST_F(ServerGatewayTest, FirewallStateFollowsTheSessionAndTheOwnId) {
    EXPECT_EQ(gateway.firewallState(), NetworkGateway::NOT_CONNECTED);
    logIn();
    // The ids sit on both sides of the boundary: 16777214 is still low and 16777215 is the first
    // high one. The last case is a full address and counts as high too.
    struct {
        uint32_t id;
        int state;
    } cases[] = {{16777214u, NetworkGateway::LOW_ID}, {16777215u, NetworkGateway::HIGH_ID},
                 {1000u, NetworkGateway::LOW_ID}, {0x7F000001u, NetworkGateway::HIGH_ID}};
    for (auto& c : cases) {
        g_coreOptions.setOwnId(c.id);
        EXPECT_EQ(gateway.firewallState(), c.state) << c.id;
    }
    // A gateway that was never given a pool must answer as well, without reaching for one.
    ServerGateway bare;
    EXPECT_EQ(bare.firewallState(), NetworkGateway::NOT_CONNECTED);
}

TEST_F(ServerGatewayTest, SearchMessagesCarryTheirOwnReference) {
    Catcher catcher({MSG_SEARCH, MSG_SEARCH_EXTEND});
    // Comparing the queue's length before and after shows that a refused extend posts nothing, not
    // just that it returns false.
    int before = g_messageQ.pending();
    EXPECT_FALSE(gateway.extendSearch());
    EXPECT_EQ(g_messageQ.pending(), before);

    Search* first = new Search();
    first->addTerm(new SN_FindStr("hello"), SN_Compound::AND);
    gateway.newSearch(first);
    // A new search starts with a count of zero. One reference is the gateway's and one travels
    // with the message, which makes two; the extend message adds a third. Draining releases the
    // two held by messages and leaves the gateway's.
    EXPECT_EQ(first->refCount(), 2);
    EXPECT_TRUE(gateway.extendSearch());
    EXPECT_EQ(first->refCount(), 3);
    catcher.drain();
    EXPECT_EQ(catcher.seen, (std::vector<int>{MSG_SEARCH, MSG_SEARCH_EXTEND}));
    EXPECT_EQ(first->refCount(), 1);

    // A new search replaces the current one, which loses the gateway's reference.
    Search* second = new Search();
    second->addTerm(new SN_FindStr("world"), SN_Compound::AND);
    // Without this reference the test could not read the count safely once the other holders let
    // go. After the drain two remain, the gateway's and this one.
    second->addRef();  // the test's own, to watch the count
    gateway.newSearch(second);
    EXPECT_EQ(gateway.getCurrentSearch(), second);
    catcher.drain();
    EXPECT_EQ(second->refCount(), 2);
    second->release();
}

TEST_F(ServerGatewayTest, EachSharedFileIsOfferedOncePerSession) {
    sharing.files.add(namedFile("one.mp3", 0x10));
    sharing.files.add(namedFile("two.mp3", 0x20));
    gateway.publishFiles();  // no session: nothing
    // Files are marked as published when they are really offered. Marking them without a session
    // would keep them out of the first offer after login.
    EXPECT_EQ(gateway.getPublished().count(), 0);

    PacketSession* session = logIn();
    gateway.publishFiles();
    // The second call finds both files already marked and sends no packet, not even an empty
    // offer.
    gateway.publishFiles();
    std::vector<std::string> sent = opcodes(session);
    ASSERT_EQ(sent, (std::vector<std::string>{"15"}));
    // The offer's body is the file list: a count of two first.
    EXPECT_EQ(session->sent()[0].substr(2, 8), "02000000");
    EXPECT_EQ(gateway.getPublished().count(), 2);

    // A file shared later goes out alone.
    sharing.files.add(namedFile("three.mp3", 0x30));
    gateway.publishFiles();
    ASSERT_EQ(opcodes(session).size(), 2u);
    // The count is four bytes with the lowest first, so 01000000 is one file.
    EXPECT_EQ(session->sent()[1].substr(2, 8), "01000000");

    // The session ends: the next one gets every file again.
    gateway.disconnected();
    EXPECT_EQ(gateway.getPublished().count(), 0);
    // The pool still holds the same session, because just the gateway was told of the end. The new
    // offer therefore shows up as that session's third packet, with all three files.
    gateway.publishFiles();
    ASSERT_EQ(opcodes(session).size(), 3u);
    EXPECT_EQ(session->sent()[2].substr(2, 8), "03000000");
}

TEST_F(ServerGatewayTest, NothingIsPublishedWhileHashingGoesOn) {
    sharing.files.add(namedFile("one.mp3", 0x10));
    sharing.done = false;
    PacketSession* session = logIn();
    gateway.publishFiles();
    EXPECT_TRUE(session->sent().empty());
    sharing.done = true;
    // The earlier call left no mark on the file, so the same call goes through once hashing is
    // done.
    gateway.publishFiles();
    EXPECT_EQ(opcodes(session), (std::vector<std::string>{"15"}));
}

TEST_F(ServerGatewayTest, FilterWordsKeepResultsFromTheInterface) {
    // This filter belongs to the global core thread and is shared by the whole process. It is
    // cleared before the check at the end so that "spam" does not affect other tests.
    FilterMaster& filter = g_coreThread.getFilter();
    filter.addWord("spam");
    FileList* mixed = new FileList();
    mixed->add(namedFile("spam song", 1));
    mixed->add(namedFile("good song", 2));
    // One of the two files is filtered out, so the interface is told of one result, and the true
    // flag shows up as "more".
    gateway.gotResults(mixed, true);
    FileList* bad = new FileList();
    bad->add(namedFile("more spam", 3));
    // A list that loses all its files is still reported, with zero results, whereas a single UDP
    // result that matches is dropped without a word.
    gateway.gotResults(bad, false);
    gateway.gotUdpResult(namedFile("spam again", 4));
    gateway.gotUdpResult(namedFile("fine tune", 5));
    filter.clear();
    EXPECT_EQ(serverUi.log, (std::vector<std::string>{"results 1 more", "results 0", "result fine tune"}));
}

TEST_F(ServerGatewayTest, StatusCountsUntilTheSessionEnds) {
    gateway.serverStatus(5, 9);
    EXPECT_EQ(gateway.getServerUsers(), 5u);
    EXPECT_EQ(gateway.getServerFiles(), 9u);
    gateway.disconnected();
    EXPECT_EQ(gateway.getServerUsers(), 0u);
    EXPECT_EQ(gateway.getServerFiles(), 0u);
    // The interface logs files before users, while serverStatus takes users first. The reset to
    // zero comes with "disconnected" and logs no status of its own.
    EXPECT_EQ(serverUi.log, (std::vector<std::string>{"status files=9 users=5", "disconnected"}));
}

TEST_F(ServerGatewayTest, CallbackRequestsNeedAUserAndASession) {
    EXPECT_FALSE(gateway.callbackRequest(nullptr));
    UserMeta user;
    user.serverIp = parseIP("127.0.0.1");
    user.serverPort = 4661;
    user.clientId = 77;
    // A complete user is not enough: without a session there is nothing to send the request
    // through, so the answer is false.
    EXPECT_FALSE(gateway.callbackRequest(&user));
    PacketSession* session = logIn();
    EXPECT_TRUE(gateway.callbackRequest(&user));
    // Opcode 1c is followed by the client id in four bytes, lowest first: 77 is 4d in hex, giving
    // 4d000000.
    EXPECT_EQ(session->sent().back(), "1c4d000000");
}

// ---- the handler ---------------------------------------------------------------

class ServerHandlerTest : public ServerGatewayTest {
protected:
    // The message goes straight to the handler and not through the queue, so its effects can be
    // checked as soon as this returns. The data's type must fit the message type, as the void
    // pointer carries none.
    void post(int type, void* data) {
        Message message{type, data};
        handler.handle(&message);
    }
    ServerHandler handler{gateway};
};

// One of the two references stands for the message and the other is the test's own. The handler
// must give up the message's even when it refuses, which takes the count from two to one.
TEST_F(ServerHandlerTest, SearchWithoutSessionIsRefusedAndReleased) {
    Search* search = new Search();
    search->addTerm(new SN_FindStr("x"), SN_Compound::AND);
    search->addRef();
    search->addRef();
    post(MSG_SEARCH, search);
    EXPECT_NE(ui.lines.find("Not connected to a server."), std::string::npos);
    EXPECT_EQ(search->refCount(), 1);
    search->release();
}

TEST_F(ServerHandlerTest, SearchesAndMoreGoToTheSession) {
    PacketSession* session = logIn();
    for (int type : {MSG_SEARCH, MSG_SEARCH_ALT}) {
        Search* search = new Search();
        search->addTerm(new SN_FindStr("ab"), SN_Compound::AND);
        // This is the message's reference. The handler releases it after sending, which frees the
        // search, so the test must not touch it afterwards.
        search->addRef();
        post(type, search);
    }
    // Asking for more needs no search data: the packet is the opcode 21 alone.
    post(MSG_SEARCH_MORE, nullptr);
    // The find string "ab": kind 1, length 2, the letters.
    EXPECT_EQ(session->sent(), (std::vector<std::string>{"160102006162", "1a0102006162", "21"}));
}

TEST_F(ServerHandlerTest, ServerListFileIsMergedAndAnnounced) {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // string literal.
    char pattern[] = "/tmp/tarnwick-serverlist-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string path = std::string(pattern) + "/list.met";
    {
        // This list just produces the file and is emptied before the message is posted, so the
        // entry found in the pool later can only come from disk.
        ServerList list;
        ServerMeta* entry = new ServerMeta();
        entry->setAddress("10.1.2.3", 4661);
        list.add(entry);
        ASSERT_TRUE(list.save(path.c_str(), true));
        list.deleteAll();
    }
    ServerListFile* file = new ServerListFile();
    file->path = path.c_str();
    post(MSG_SERVER_LIST_FILE, file);
    EXPECT_EQ(gateway.getPool()->getServerList().count(), 1);
    EXPECT_EQ(serverUi.log, (std::vector<std::string>{"listChanged"}));
    // The file goes first because rmdir removes an empty directory and nothing else.
    unlink(path.c_str());
    rmdir(pattern);
}

// Data whose destruction the test counts.
template <class Base>
class Counted : public Base {
public:
    explicit Counted(int* freed) : freed(freed) {}
    // The override compiles only if the base's destructor is virtual, so deleting through a base
    // pointer still counts.
    ~Counted() override { ++*freed; }

private:
    // It points at an integer of the test, which must outlive the counted object.
    int* freed;
};

TEST_F(ServerHandlerTest, MessagesLeftAtTheEndFreeWhatTheyHold) {
    // The search and the list file's entry count their end; the leak checker
    // watches the address too.
    int freed = 0;
    // The variable has the base type, so the void pointer stored below is made from a Search
    // pointer, the type a cast back from the message data needs. With one reference, a single
    // release destroys it.
    Search* search = new Counted<Search>(&freed);
    search->addRef();
    ServerListFile* file = new ServerListFile();
    file->servers = std::make_unique<ExServerList>();
    file->servers->add(new Counted<ExServer>(&freed));
    // The data differs in type from row to row and is null in the last, so discard has to choose
    // how to free it by the message type.
    for (auto [type, data] : std::vector<std::pair<int, void*>>{{MSG_SERVER_CONNECT, new IpPort(1, 2)},
                                                                {MSG_SEARCH, search},
                                                                {MSG_SERVER_LIST_FILE, file},
                                                                {MSG_SERVER_DISCONNECT, nullptr}}) {
        Message message{};
        message.type = type;
        message.data = data;
        handler.discard(&message);
    }
    // One end comes from the search and one from the server in the list file; the address is not
    // counted.
    EXPECT_EQ(freed, 2);
}

TEST_F(ServerHandlerTest, ConnectAndDisconnectDriveThePool) {
    post(MSG_SERVER_CONNECT, new IpPort(parseIP("10.0.0.9"), 4661));
    // The connect message reaches the dialer within the call, so its session is already recorded.
    ASSERT_EQ(dialer.sessions.size(), 1u);
    // This adds a second session and makes it the pool's current one, which is the one the
    // disconnect message must close.
    PacketSession* session = logIn();
    post(MSG_SERVER_DISCONNECT, nullptr);
    EXPECT_TRUE(session->closing());
}

}  // namespace
