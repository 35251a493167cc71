// The server pool with a fake dialer in place of the connect pool, sessions that
// never touch a socket and recorded datagrams: which server is tried first, the
// turn order of candidates, automatic connection, pings and the removal of dead
// servers, the settings in the options record, and the limits.
#include <gtest/gtest.h>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/digest/UniqueID.h"
#include "common/meta/MetaTag.h"
#include "common/meta/OneByteTags.h"
#include "core/CoreOptions.h"
#include "core/MessageQ.h"
#include "net/IPUtil.h"
#include "net/TCPPacket.h"
#include "server/ExServer.h"
#include "server/IpPort.h"
#include "server/MainServer.h"
#include "server/Search.h"
#include "server/SearchNodes.h"
#include "server/ServerDatagrams.h"
#include "server/ServerPool.h"
#include "server/ServerPoolEvents.h"
#include "server/ServerSettings.h"
#include "server/SessionDialer.h"
#include "server/SessionGateway.h"
#include "server/SessionTransfers.h"
#include "tests/core/capture_ui.h"

namespace {

// The gateway and transfer side of a session: nothing a test looks at.
class QuietHost : public SessionGateway, public SessionTransfers {
public:
    void connected(const char*) override {}
    void serverStatus(uint32_t, uint32_t) override {}
    void gotResults(FileList*, bool) override {}
    void gotUserList(UserList*) override {}
    void callbackFailed(uint32_t, uint32_t) override {}
    int connectToUser(UserMeta*, bool, TCPConnection**) override { return 3; }
    void sendChangeId(TCPConnection*) override {}
    // Frees the packet it is given, so whoever broadcasts must pass a heap packet and must not
    // touch it afterwards.
    void broadcast(TCPPacket* packet) override { delete packet; }
    bool addSources(const UniqueID&, const std::vector<UserMeta*>&) override { return false; }
    bool isDownloading(const UniqueID&) override { return false; }
};

// A session without a socket: its queued packets and its close flag can be read.
class FakeSession : public MainServer {
public:
    // The one host is passed twice because it plays both roles, session gateway and transfer side.
    // The session is built around references to it and to the pool, so both must outlive the
    // session.
    FakeSession(ServerMeta* record, SessionPool& pool, QuietHost& host) : MainServer(record, pool, host, host) {}
    bool closing() const { return closeNowFlag; }
    // The opcodes of the queued packets, in order.
    std::vector<int> sentOpcodes() {
        // Walks the send queue from its start, which a null cursor stands for, and holds the guard
        // for the whole walk. Byte 5 of each packet's stream is taken as its opcode. The read goes
        // through unsigned char, since an opcode above 127 would turn negative as a signed char
        // and no longer equal the constants it is compared with.
        std::vector<int> out;
        LLNode* cursor = nullptr;
        LLsafe::Guard queue(sendQueue);
        while (void* e = queue.next(cursor)) {
            zq_file* s = static_cast<TCPPacket*>(e)->getStream();
            out.push_back(static_cast<const unsigned char*>(s->data_pointer(0))[5]);
        }
        return out;
    }
};

// Stands in for the connect pool: records each dialled candidate and makes its
// session when the attempt is accepted.
class FakeDialer : public SessionDialer {
public:
    explicit FakeDialer(QuietHost& host) : host(host) {}
    // The name and the password flag are recorded before accept is looked at, so a refused attempt
    // still shows in dialled but leaves no entry in sessions. On success the new session stays in
    // sessions, where the fixture finds it to log it in or to end it.
    bool dial(ServerMeta* candidate, SessionPool& pool) override {
        zq_str name;
        candidate->displayName(name);
        dialled.push_back(name.c_str());
        hadPassword.push_back(candidate->findTag("password") != nullptr);
        if (!accept) return false;
        sessions.push_back(new FakeSession(candidate, pool, host));
        return true;
    }
    QuietHost& host;
    // Set to false to make each dial fail, as if the attempt could not be started.
    bool accept = true;
    std::vector<std::string> dialled;
    std::vector<bool> hadPassword;
    // Owning raw pointers: whatever is still listed at the end of a test is deleted by TearDown. A
    // test that deletes a session itself must take it out of this list first, or it is deleted
    // twice.
    std::vector<FakeSession*> sessions;
};

class FakeDatagrams : public ServerDatagrams {
public:
    uint32_t sendStatusRequest(uint32_t ip, uint32_t port) override {
        add("status", ip, port);
        // The counter is raised before it is returned, so the first request gets 5001 and
        // lastChallenge holds the number of the latest request. Tests read it there to play the
        // matching answer.
        return ++lastChallenge;
    }
    void sendSearch(Search*, uint32_t ip, uint32_t port) override { add("search", ip, port); }
    void sendSearchAlt(Search*, uint32_t ip, uint32_t port) override { add("searchAlt", ip, port); }
    void sendGetSources(const UniqueID&, uint32_t ip, uint32_t port) override { add("sources", ip, port); }
    void sendCallbackRequest(uint32_t id, uint32_t ip, uint32_t port) override {
        add("callback", ip, port);
        // The id is appended to the line that add has just pushed, so this has to come after the
        // call.
        log.back() += " id=" + std::to_string(id);
    }
    void add(const char* what, uint32_t ip, uint32_t port) {
        zq_str dotted;
        ipToString(ip, dotted);
        log.push_back(std::string(what) + " " + dotted.c_str() + ":" + std::to_string(port));
    }
    std::vector<std::string> log;
    uint32_t lastChallenge = 5000;
};

// Keeps the pool's event calls in order. A repeated "disconnected" would show as a second entry,
// which lets tests check that an end is reported once.
class FakeEvents : public ServerPoolEvents {
public:
    void disconnected() override { log.push_back("disconnected"); }
    void searchExtended(const char* name) override { log.push_back(std::string("extended ") + name); }
    std::vector<std::string> log;
};

// Hands each message of the pool's queue back to the pool, as the server
// handler does.
class Relay : public MessageHandler {
public:
    // The type is recorded before the pool is checked, so a relay without a pool works as a plain
    // recorder. With a pool, "next" dials the following candidate and "connect" passes the
    // message's data on unchanged as the address.
    void handle(Message* message) override {
        types.push_back(message->type);
        if (!pool) return;
        if (message->type == MSG_SERVER_NEXT) pool->tryNext();
        if (message->type == MSG_SERVER_CONNECT) pool->connect(static_cast<IpPort*>(message->data));
    }
    ServerPool* pool = nullptr;
    std::vector<int> types;
};

uint32_t ipOf(const char* dotted) { return parseIP(dotted); }

// Builds a pool around the fakes and gives tests the steps of a session's life: logIn plays the
// connection and the login, endLastSession plays its end, and drain delivers what the pool has
// queued in between. Nothing happens on its own, because time moves only through run and messages
// move only through drain.
class ServerPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The handlers are registered before the pool exists, while the relay still has no pool.
        // Its pointer is set last, once there is something to forward to.
        queue.setHandler(&relay, MSG_SERVER_CONNECT);
        queue.setHandler(&relay, MSG_SERVER_NEXT);
        pool = std::make_unique<ServerPool>(settings, queue, dialer, &udp, &events);
        relay.pool = pool.get();
    }
    void TearDown() override {
        // Sessions report to the pool when they end, so they go first.
        for (FakeSession* s : dialer.sessions) delete s;
        // Drops the pointers that have just been deleted. The pool is still alive at this point
        // and is released only afterwards.
        dialer.sessions.clear();
        pool.reset();
    }

    // A listed server with a name, a measured ping (0: never answered) and a preference.
    ExServer* addListed(const char* name, const char* dotted, uint32_t port, int32_t ping, int32_t pref = 0) {
        // A known address also answers true but adds no entry. Repeating an address would
        // therefore make the next line pick whatever entry happens to be last, so each call needs
        // a new address and port pair.
        EXPECT_TRUE(pool->addServerEntry(ipOf(dotted), port));
        ExServer* entry = entryAt(pool->getServerList().count() - 1);
        entry->setSpecialTag(ST_NAME, name);
        entry->setPref(pref);
        entry->setPing(ping);
        entry->pingTimer = 0;
        return entry;
    }
    ExServer* entryAt(int index) {
        // The list hands out void pointers to Meta objects, so the pointer must first become a
        // Meta pointer and only then be cast down. The dynamic cast gives null for an entry of
        // another kind, and one test relies on that to check what the pool has stored.
        return dynamic_cast<ExServer*>(static_cast<Meta*>(pool->getServerList().getList()->get(index)));
    }
    std::vector<std::string> listNames() {
        std::vector<std::string> out;
        for (int i = 0; i < pool->getServerList().count(); ++i) {
            zq_str name;
            entryAt(i)->displayName(name);
            out.push_back(name.c_str());
        }
        return out;
    }
    // Runs every queued message.
    void drain() {
        while (queue.pending() > 0) queue.run(0);
    }
    // The last dialled session ends: before login it counts as a failed attempt.
    void endLastSession() {
        // The pointer leaves the list before the delete, so TearDown cannot delete it again.
        // Ending the session makes the pool queue a "next" message, but the next candidate is
        // dialled only when drain runs it.
        FakeSession* s = dialer.sessions.back();
        dialer.sessions.pop_back();
        delete s;
    }
    // The last dialled session connects and logs in.
    FakeSession* logIn() {
        FakeSession* s = dialer.sessions.back();
        // The pool has to know the session before it can be told of the login. The session remains
        // in the dialer's list, so it is still ended by endLastSession or by TearDown.
        pool->setSession(s);
        pool->loggedIn(s);
        return s;
    }

    // Members are built from top to bottom and destroyed in reverse. The host must stand before
    // the dialer that is built with it, and the pool comes last because it works with the
    // settings, queue, dialer, datagrams and events above it.
    CaptureUI ui;
    MessageQ queue;
    Relay relay;
    ServerSettings settings;
    QuietHost host;
    FakeDialer dialer{host};
    FakeDatagrams udp;
    FakeEvents events;
    std::unique_ptr<ServerPool> pool;
};

// ---- choice of server and turn order ----------------------------------------

TEST_F(ServerPoolTest, BestRankedServerIsDialledFirstAndTheListIsReordered) {
    // A measured ping ranks as 2,000,000 - 250 + 100,000 = 2,099,750. The preference of -2 on the
    // third server takes 1,000,000 off that, which still beats a server that has not answered.
    addListed("fast", "10.0.0.1", 4661, 250);          // rank 2,099,750
    addListed("silent", "10.0.0.2", 4661, 0);          // rank 0
    addListed("low", "10.0.0.3", 4661, 250, -2);       // rank 1,099,750
    // A null address means that the pool chooses from its own list.
    pool->connect(nullptr);
    EXPECT_EQ(dialer.dialled, (std::vector<std::string>{"fast"}));
    EXPECT_EQ(listNames(), (std::vector<std::string>{"fast", "low", "silent"}));
    EXPECT_TRUE(pool->isTrying());
    // Three servers became candidates and the dialled one was taken off, which leaves two.
    EXPECT_EQ(pool->candidateCount(), 2);
    EXPECT_EQ(ui.lines, "Connecting to fast ....\n");
}

TEST_F(ServerPoolTest, CandidatesAreTriedInRankOrderUntilNoneIsLeft) {
    addListed("b", "10.0.0.2", 4661, 400);
    addListed("a", "10.0.0.1", 4661, 100);
    addListed("c", "10.0.0.3", 4661, 900);
    pool->connect(nullptr);
    // The connect above dials "a". The first two ends then dial "b" and "c", and the third finds
    // no candidate left, so it ends the turn. That is why three "next" messages go with three
    // dials and not four.
    for (int attempt = 0; attempt < 3; ++attempt) {
        endLastSession();
        drain();
    }
    EXPECT_EQ(dialer.dialled, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_FALSE(pool->isTrying());
    EXPECT_EQ(relay.types, (std::vector<int>{MSG_SERVER_NEXT, MSG_SERVER_NEXT, MSG_SERVER_NEXT}));
    EXPECT_EQ(ui.lines,
              "Connecting to a ....\nCan't connect to: 10.0.0.1\n"
              "Connecting to b ....\nCan't connect to: 10.0.0.2\n"
              "Connecting to c ....\nCan't connect to: 10.0.0.3\n");
}

TEST_F(ServerPoolTest, LoginStopsTheTurnAndLaterRequestsAreRefused) {
    addListed("a", "10.0.0.1", 4661, 100);
    addListed("b", "10.0.0.2", 4661, 200);
    pool->connect(nullptr);
    // The captured text adds up over the test, so it is cleared before each request whose message
    // is checked.
    ui.clear();
    pool->connect(nullptr);
    EXPECT_EQ(ui.lines, "Already trying to connect.\n");
    logIn();
    EXPECT_FALSE(pool->isTrying());
    // Server "b" was still waiting for its turn. The login discards it, so a later end of this
    // session does not go on with an old candidate.
    EXPECT_EQ(pool->candidateCount(), 0);
    ui.clear();
    pool->connect(nullptr);
    EXPECT_EQ(ui.lines, "Already Connected.\n");
    EXPECT_EQ(dialer.dialled.size(), 1u);
}

TEST_F(ServerPoolTest, RefusedAttemptLeavesThePoolIdle) {
    addListed("a", "10.0.0.1", 4661, 100);
    // The dialer turns the only candidate down. The pool reports it and must drop out of the
    // trying state, or every later connect would be answered with "Already trying to connect."
    dialer.accept = false;
    pool->connect(nullptr);
    EXPECT_EQ(ui.lines, "Connecting to a ....\nAlready trying to connect to that server.\n");
    EXPECT_FALSE(pool->isTrying());
}

TEST_F(ServerPoolTest, EmptyListConnectsNowhereWithoutAMessage) {
    pool->connect(nullptr);
    EXPECT_TRUE(dialer.dialled.empty());
    EXPECT_FALSE(pool->isTrying());
    EXPECT_EQ(ui.shown(), "");
}

TEST_F(ServerPoolTest, ConnectToAnAddress) {
    ExServer* listed = addListed("a", "10.0.0.1", 4661, 100);
    const char secret[] = "secret";
    listed->setTag("password", secret, MetaTag::TYPE_STRING);
    addListed("b", "10.0.0.2", 4662, 100);

    pool->connect(new IpPort(ipOf("10.0.0.1"), 4661));
    // The entry is listed as "a", yet the dialled candidate shows as the bare address. It is made
    // from the address alone, so neither the name nor the password tag of the listed entry goes
    // with it.
    ASSERT_EQ(dialer.dialled, (std::vector<std::string>{"10.0.0.1"}));
    EXPECT_FALSE(dialer.hadPassword[0]);  // only the address travels
    FakeSession* first = logIn();

    ui.clear();
    pool->connect(new IpPort(ipOf("10.0.0.1"), 4661));
    EXPECT_EQ(ui.lines, "Already connected to that server.\n");
    EXPECT_FALSE(first->closing());

    // Another address while logged in closes the session, reports the disconnection and dials at
    // once. Before login the same request has to wait, as the next test shows.
    pool->connect(new IpPort(ipOf("10.0.0.2"), 4662));
    EXPECT_TRUE(first->closing());
    EXPECT_EQ(pool->getSession(), nullptr);
    EXPECT_EQ(events.log, (std::vector<std::string>{"disconnected"}));
    EXPECT_EQ(dialer.dialled.back(), "10.0.0.2");
    EXPECT_TRUE(pool->isTrying());
}

TEST_F(ServerPoolTest, NewAddressWaitsUntilTheSessionLeftBeforeLoginHasEnded) {
    addListed("a", "10.0.0.1", 4661, 100);
    pool->connect(nullptr);
    FakeSession* old = dialer.sessions.back();
    // Only setSession is called and loggedIn is left out, which keeps the pool in its trying state
    // with a session attached.
    pool->setSession(old);  // connected, not logged in: still trying
    pool->connect(new IpPort(ipOf("10.0.0.2"), 4661));
    EXPECT_TRUE(old->closing());
    // Still the first dial only: the new address is kept until the closing session has ended.
    EXPECT_EQ(dialer.dialled.size(), 1u);
    ui.clear();
    // Removed before the delete to avoid a second delete in TearDown, and before drain, which puts
    // the new session into the same list.
    dialer.sessions.erase(dialer.sessions.begin());
    delete old;  // the socket pool removes the closed session
    drain();
    // The end of the old session still counts as a failed attempt, so its message comes first. The
    // "next" message it queued then dials the waiting address.
    EXPECT_EQ(ui.lines, "Can't connect to: 10.0.0.1\nConnecting to 10.0.0.2 ....\n");
    EXPECT_EQ(dialer.dialled.back(), "10.0.0.2");
    EXPECT_TRUE(pool->isTrying());
    EXPECT_EQ(events.log, (std::vector<std::string>{"disconnected"}));
}

TEST_F(ServerPoolTest, DisconnectClosesTheSessionAndTheEndIsReportedOnce) {
    addListed("a", "10.0.0.1", 4661, 100);
    pool->connect(nullptr);
    FakeSession* s = logIn();
    pool->disconnect();
    EXPECT_TRUE(s->closing());
    EXPECT_FALSE(pool->isTrying());
    ui.clear();
    endLastSession();
    drain();
    // Both disconnect and the later end of the same session reach the pool, but only the first of
    // them raises the event.
    EXPECT_EQ(events.log, (std::vector<std::string>{"disconnected"}));
    EXPECT_EQ(pool->getSession(), nullptr);
    EXPECT_EQ(ui.lines, "");  // a logged-in session is no failed attempt
    // The pool holds no session now, so a bare comparison of pointers would match null with null
    // and report a second end. Null must be ignored.
    pool->sessionEnded(nullptr);
    EXPECT_EQ(events.log.size(), 1u);
}

// ---- automatic connection ------------------------------------------------------

TEST_F(ServerPoolTest, AutoConnectTiming) {
    struct Case {
        int autoOn;
        bool withSession;
        // Elapsed milliseconds passed to run, one value for each pass. In the cases with 30,000
        // the waiting time is 59,999 in one and 60,000 in the other, so they sit on both sides of
        // the limit. A first pass of 0 followed by three full minutes gives 1 + 3 = 4 posts.
        std::vector<int> steps;
        int expectedPosts;
    } cases[] = {
        {0, false, {0, 60000, 60000, 60000}, 0},
        {1, false, {0}, 1},                          // at once on the first pass
        {1, false, {0, 30000, 29999}, 1},            // not before 60,000 ms
        {1, false, {0, 30000, 30000}, 2},
        {1, false, {0, 60000, 60000, 60000}, 4},
        {1, true, {0, 60000, 60000}, 0},
    };
    for (const Case& c : cases) {
        // Each case gets its own capture, queue, settings and pool, because the time since the
        // last attempt is kept in the pool and would carry over from case to case.
        CaptureUI capture;
        MessageQ q;
        Relay recorder;  // records only: the list is empty anyway
        q.setHandler(&recorder, MSG_SERVER_CONNECT);
        ServerSettings s;
        s.autoConnect = c.autoOn;
        ServerPool p(s, q, dialer, &udp, &events);
        std::unique_ptr<FakeSession> session;
        if (c.withSession) {
            ServerMeta record;
            // Declared after the pool and ended before it, because a session reports to its pool
            // when it goes away.
            session = std::make_unique<FakeSession>(&record, p, host);
            p.setSession(session.get());
            p.loggedIn(session.get());
        }
        for (int step : c.steps) {
            p.run(step);
            while (q.pending() > 0) q.run(0);
        }
        EXPECT_EQ(static_cast<int>(recorder.types.size()), c.expectedPosts) << c.autoOn << " " << c.withSession;
        std::string expected;
        // Each post comes with one line of text, so the expected text is that line repeated. With
        // no posts it must stay empty.
        for (int i = 0; i < c.expectedPosts; ++i) expected += "automatically connecting\n";
        EXPECT_EQ(capture.lines, expected);
        if (session) p.sessionEnded(session.get());
        session.reset();
    }
}

TEST_F(ServerPoolTest, AutoConnectDialsTheBestServer) {
    // The pool was built in SetUp, so this also relies on the pool reading its settings while it
    // runs and not only when it is created.
    settings.autoConnect = 1;
    addListed("a", "10.0.0.1", 4661, 100);
    pool->run(0);
    // The pass above only queued a connect message. The dial happens here, when the relay hands
    // the message back to the pool.
    drain();
    EXPECT_EQ(dialer.dialled, (std::vector<std::string>{"a"}));
}

// ---- pings and dead servers ----------------------------------------------------

TEST_F(ServerPoolTest, NewServerIsPingedOnTheFirstTickWithTime) {
    ASSERT_TRUE(pool->addServerEntry(ipOf("10.0.0.1"), 4661));
    // A tick of no time sends nothing, even to a server that is due.
    pool->run(0);
    EXPECT_TRUE(udp.log.empty());
    pool->run(1);
    EXPECT_EQ(udp.log, (std::vector<std::string>{"status 10.0.0.1:4661"}));
    // A ping counts as failed from the moment it is sent, and the answer sets the count back to 0.
    // Silence therefore needs no timeout of its own.
    EXPECT_EQ(entryAt(0)->failedPings, 1u);
    EXPECT_EQ(entryAt(0)->ping, 0);
    uint32_t challenge = udp.lastChallenge;
    // Answers that are not the answer to this request change nothing.
    EXPECT_FALSE(pool->serverStatus(ipOf("10.0.0.1"), 4661, challenge - 1, 120, 5, 6));  // an older one
    // One millisecond past the limit: the right challenge is not enough when the answer comes too
    // late.
    EXPECT_FALSE(pool->serverStatus(ipOf("10.0.0.1"), 4661, challenge, ExServer::STATUS_ANSWER_LIMIT_MS + 1, 5, 6));
    EXPECT_FALSE(pool->serverStatus(ipOf("10.0.0.2"), 4661, challenge, 120, 5, 6));  // not listed
    EXPECT_EQ(entryAt(0)->ping, 0);
    EXPECT_TRUE(pool->serverStatus(ipOf("10.0.0.1"), 4661, challenge, 120, 5, 6));
    EXPECT_EQ(entryAt(0)->failedPings, 0u);
    EXPECT_EQ(entryAt(0)->ping, 120);
    // 2,000,000 - 120 + 100,000 = 2,099,880. The ping is subtracted, so a faster server ranks
    // higher.
    EXPECT_EQ(entryAt(0)->connectRank, 2000000u - 120u + 100000u);
    // The same answer again (a replay) is not taken a second time.
    EXPECT_FALSE(pool->serverStatus(ipOf("10.0.0.1"), 4661, challenge, 1, 5, 6));
    // An accepted replay would have put its ping of 1 here. The first answer uses the challenge
    // up.
    EXPECT_EQ(entryAt(0)->ping, 120);
}

TEST_F(ServerPoolTest, AnAnswerWithinTheSameMillisecondStillCounts) {
    ASSERT_TRUE(pool->addServerEntry(ipOf("10.0.0.1"), 4661));
    pool->run(1);
    ASSERT_TRUE(pool->serverStatus(ipOf("10.0.0.1"), 4661, udp.lastChallenge, 0, 1, 2));
    // A time of 0 is stored as 1, since a ping of 0 stands for a server that has not answered and
    // would put this one at the bottom of the ranking.
    EXPECT_EQ(entryAt(0)->ping, 1);
    EXPECT_EQ(entryAt(0)->failedPings, 0u);
}

TEST_F(ServerPoolTest, PingsArePaced) {
    // All 50 are due at once, so pacing alone decides how many are pinged. The number must be
    // above 2 * PING_BURST + 4, or the list would run out before the checks below do.
    for (int i = 0; i < 50; ++i) pool->addServerEntry(ipOf(("10.0.2." + std::to_string(i + 1)).c_str()), 4661);
    pool->run(1);
    EXPECT_EQ(static_cast<int>(udp.log.size()), ServerPool::PING_BURST);
    pool->run(ServerPool::PING_SPACING_MS);
    // After the opening burst, each full spacing earns one more ping. One spacing makes it the
    // burst + 1, and three more make it the burst + 4.
    EXPECT_EQ(static_cast<int>(udp.log.size()), ServerPool::PING_BURST + 1);
    pool->run(ServerPool::PING_SPACING_MS * 3);
    EXPECT_EQ(static_cast<int>(udp.log.size()), ServerPool::PING_BURST + 4);
    // However long the pause, never more than a burst at once.
    pool->run(60000);
    EXPECT_EQ(static_cast<int>(udp.log.size()), 2 * ServerPool::PING_BURST + 4);
    // Every server is pinged in the end, each once.
    for (int i = 0; i < 100; ++i) pool->run(ServerPool::PING_SPACING_MS);
    // The loop has many more ticks than servers left. The surplus must send nothing, because a
    // pinged server is not due again until its interval has passed.
    EXPECT_EQ(static_cast<int>(udp.log.size()), 50);
}

TEST_F(ServerPoolTest, SilentServersAreDroppedAtTheSeventhDueTime) {
    struct Case {
        int servRemove;
        int32_t pref;
        bool dropped;
    } cases[] = {{1, 0, true}, {1, ServerMeta::PREF_KEEP, false}, {0, 0, false}, {1, -2, true}};
    for (const Case& c : cases) {
        // Removal needs servRemove switched on and a preference other than PREF_KEEP. The last
        // case shows that a lowered preference does not protect an entry.
        settings.servRemove = c.servRemove;
        ASSERT_TRUE(pool->addServerEntry(ipOf("10.0.0.9"), 4661));
        entryAt(0)->setPref(c.pref);
        udp.log.clear();
        int pings = 0;
        // Six due times each send a ping, which brings the unanswered count to 6. At the seventh
        // the pool drops the entry in place of pinging it, hence 6 pings for a dropped server and
        // 7 for a kept one.
        for (int due = 0; due < 7; ++due) {
            pool->run(1);  // the entry was due already, or is now
            pings = static_cast<int>(udp.log.size());
            if (due < 6) {
                EXPECT_EQ(pool->getServerList().count(), 1);
                pool->run(ExServer::PING_INTERVAL_MS);
            }
        }
        if (c.dropped) {
            EXPECT_EQ(pings, 6) << c.pref;
            EXPECT_EQ(pool->getServerList().count(), 0) << c.pref;
        } else {
            EXPECT_EQ(pings, 7) << c.pref;
            EXPECT_EQ(pool->getServerList().count(), 1) << c.pref;
            // A kept entry is removed by hand so that the next case starts with an empty list,
            // where index 0 is its own entry.
            pool->removeServer(ipOf("10.0.0.9"), 4661);
            EXPECT_EQ(pool->getServerList().count(), 0);
        }
    }
}

// ---- list edits ----------------------------------------------------------------

TEST_F(ServerPoolTest, AddServerRefusesZerosAndKeepsKnownAddresses) {
    // The cases run in order on one pool, so count is a running total. The result says whether the
    // address is listed afterwards, not whether it was added: the repeated address answers true
    // and the count stays at 1. The same IP with another port is a second server.
    struct Case {
        const char* ip;
        uint32_t port;
        bool result;
        int count;
    } cases[] = {
        {"0.0.0.0", 4661, false, 0}, {"10.0.0.1", 0, false, 0}, {"10.0.0.1", 4661, true, 1},
        {"10.0.0.1", 4661, true, 1}, {"10.0.0.1", 4662, true, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pool->addServerEntry(ipOf(c.ip), c.port), c.result) << c.ip << ":" << c.port;
        EXPECT_EQ(pool->getServerList().count(), c.count);
    }
    pool->addServer(0, 4661);  // from a server's list
    EXPECT_EQ(pool->getServerList().count(), 2);
}

TEST_F(ServerPoolTest, IdentificationUpdatesOnlyWhatTheServerOwns) {
    ExServer* listed = addListed("old", "10.0.0.1", 4661, 300, ServerMeta::PREF_LOW);
    // The first of the two counts is the "users" tag checked further down. Like the ping, the
    // failed pings and the password, it is local knowledge that the update must not wipe.
    listed->setCounts(7, 8);
    listed->failedPings = 3;
    const char secret[] = "secret";
    listed->setTag("password", secret, MetaTag::TYPE_STRING);
    ServerMeta ident;
    ident.ip = ipOf("10.0.0.1");
    // The port has to match too, because an entry is found by IP and port together.
    ident.port = 4661;
    ident.setSpecialTag(ST_NAME, "renamed");
    ident.setSpecialTag(ST_DESCRIPTION, "now with a description");
    // What a server would like to set for itself: kept first and never dropped.
    ident.setPref(ServerMeta::PREF_KEEP);
    uint32_t history = 0;
    ident.setSpecialTag(ST_HISTORY, &history);
    pool->updateServer(&ident);
    ASSERT_EQ(pool->getServerList().count(), 1);
    EXPECT_EQ(listNames(), (std::vector<std::string>{"renamed"}));
    char text[64];
    entryAt(0)->getSpecialTagText(ST_DESCRIPTION, text, sizeof text);
    EXPECT_STREQ(text, "now with a description");
    EXPECT_EQ(entryAt(0)->ping, 300);
    // The identification carried PREF_KEEP. Had it been copied, the server could have exempted
    // itself from removal.
    EXPECT_EQ(entryAt(0)->preference, ServerMeta::PREF_LOW);
    EXPECT_EQ(entryAt(0)->failedPings, 3u);
    MetaTag* password = entryAt(0)->findTag("password");
    ASSERT_NE(password, nullptr);
    EXPECT_STREQ(static_cast<const char*>(password->value()), "secret");
    MetaTag* users = entryAt(0)->findTag("users");
    ASSERT_NE(users, nullptr);
    EXPECT_EQ(*static_cast<const uint32_t*>(users->value()), 7u);

    // An unlisted server joins with its name only.
    ident.ip = ipOf("10.0.0.2");
    pool->updateServer(&ident);
    ASSERT_EQ(pool->getServerList().count(), 2);
    ASSERT_NE(entryAt(1), nullptr);  // an entry of the pool's own kind
    // The same rule holds for a server that joins through its identification: it starts with the
    // normal preference and not with the one it sent.
    EXPECT_EQ(entryAt(1)->preference, ServerMeta::PREF_NORMAL);
    EXPECT_EQ(listNames()[1], "renamed");
}

TEST_F(ServerPoolTest, ServersFromTheNetworkAreCheckedAndBounded) {
    struct Case {
        const char* ip;
        uint32_t port;
        bool loopbackAllowed;
        bool added;
    } cases[] = {
        {"10.0.0.1", 4661, false, true},        {"10.0.0.1", 4661, false, false},  // listed already
        {"10.0.0.2", 0, false, false},          {"0.0.0.0", 4661, false, false},
        {"0.1.2.3", 4661, false, false},        {"127.0.0.1", 4661, false, false},
        {"127.0.0.1", 4661, true, true},        {"224.0.0.1", 4661, false, false},
        {"239.255.255.250", 1900, false, false}, {"240.0.0.1", 4661, false, false},
        {"255.255.255.255", 4661, false, false}, {"223.255.255.254", 4661, false, true},
        {"1.0.0.1", 4661, false, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pool->addFromNetwork(ipOf(c.ip), c.port, c.loopbackAllowed), c.added) << c.ip << ":" << c.port;
    EXPECT_EQ(pool->getServerList().count(), 4);

    // A session's list: without a session the source is not on this host.
    pool->addServer(ipOf("127.0.0.2"), 4661);
    pool->addServer(ipOf("224.0.0.1"), 4661);
    pool->addServer(ipOf("10.0.0.3"), 4661);
    EXPECT_EQ(pool->getServerList().count(), 5);

    // The bound: entries from the network stop at MAX_SERVERS ...
    for (int i = 0; pool->getServerList().count() < ServerPool::MAX_SERVERS; ++i)
        ASSERT_TRUE(pool->addFromNetwork(ipOf("11.0.0.1") + (static_cast<uint32_t>(i) << 16), 4661, false));
    EXPECT_FALSE(pool->addFromNetwork(ipOf("12.0.0.1"), 4661, false));
    ServerMeta ident;
    ident.ip = ipOf("12.0.0.2");
    ident.port = 4661;
    // An identification can add a server as well, so it has to respect the same bound.
    pool->updateServer(&ident);
    EXPECT_EQ(pool->getServerList().count(), ServerPool::MAX_SERVERS);
    // ... while the user may still add a server by hand, 127.0.0.1 included.
    EXPECT_TRUE(pool->addServerEntry(ipOf("127.0.0.1"), 4700));
    EXPECT_EQ(pool->getServerList().count(), ServerPool::MAX_SERVERS + 1);
    // The first entry is still there: a full list turns newcomers away and does not push out old
    // ones.
    EXPECT_TRUE(pool->isListed(ipOf("10.0.0.1"), 4661));
}

TEST_F(ServerPoolTest, DatagramResultsOnlyForTheSearchSentThereAndBounded) {
    addListed("main", "10.0.0.1", 4661, 100);
    addListed("other", "10.0.0.2", 4661, 200);
    EXPECT_FALSE(pool->takeUdpResult(ipOf("10.0.0.2"), 4661));  // no search went there
    pool->connect(nullptr);
    logIn();
    Search query;
    query.addTerm(new SN_FindStr("x"), SN_Compound::AND);
    pool->search(&query, true);
    // The current server is passed over, so this sends the search to "other", and from then on its
    // results are welcome.
    pool->extendSearch(&query, true);
    EXPECT_FALSE(pool->takeUdpResult(ipOf("10.0.0.1"), 4661));  // the current server was skipped
    // The loop also gives up just past the limit, so a pool without a bound fails the check below
    // and does not hang the test.
    int taken = 0;
    while (pool->takeUdpResult(ipOf("10.0.0.2"), 4661) && taken <= ServerPool::MAX_UDP_RESULTS_PER_SEARCH) ++taken;
    EXPECT_EQ(taken, ServerPool::MAX_UDP_RESULTS_PER_SEARCH);
    // A new search starts afresh: nothing until it is extended again.
    pool->search(&query, true);
    // The new search went to the current server only, so the permission given to "other" by the
    // earlier extension no longer counts.
    EXPECT_FALSE(pool->takeUdpResult(ipOf("10.0.0.2"), 4661));
    pool->extendSearch(&query, true);
    EXPECT_TRUE(pool->takeUdpResult(ipOf("10.0.0.2"), 4661));
}

TEST_F(ServerPoolTest, PreferenceByAddress) {
    addListed("a", "10.0.0.1", 4661, 100);
    pool->setPrefByAddress(ipOf("10.0.0.1"), 4661, ServerMeta::PREF_KEEP);
    pool->setPrefByAddress(ipOf("10.0.0.7"), 4661, 5);  // not listed: nothing
    EXPECT_EQ(entryAt(0)->preference, ServerMeta::PREF_KEEP);
}

TEST_F(ServerPoolTest, CandidateListIsLimited) {
    // The pings run from 100 to 104, so the ranking is known: a limit of 3 must return 100, 101
    // and 102.
    for (int i = 0; i < 5; ++i) addListed("s", ("10.0.1." + std::to_string(i + 1)).c_str(), 4661, 100 + i);
    std::deque<std::unique_ptr<ServerMeta>> list;
    pool->fillCandidates(list, 3);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]->ping, 100);
    EXPECT_EQ(list[2]->ping, 102);

    // Fills the list to one server more than the candidate limit. The values start at 0x0A010000,
    // away from the five addresses above. A clash would have added no entry, and the count check
    // below would catch it.
    for (int i = 0; i < ServerPool::MAX_CANDIDATES + 1 - 5; ++i)
        pool->addServerEntry(0x0A000000u + static_cast<uint32_t>(i) + 256u * 256u, 4661);
    ASSERT_EQ(pool->getServerList().count(), ServerPool::MAX_CANDIDATES + 1);
    pool->connect(nullptr);
    // One server is cut off by the limit and one candidate is taken for the dial, which leaves
    // MAX_CANDIDATES - 1.
    EXPECT_EQ(pool->candidateCount(), ServerPool::MAX_CANDIDATES - 1);
}

// ---- searches and requests -----------------------------------------------------

TEST_F(ServerPoolTest, SearchesNeedASession) {
    Search query;
    query.addTerm(new SN_FindStr("abc"), SN_Compound::AND);
    pool->search(&query, true);
    pool->moreResults();
    // Only search and moreResults tell the user that there is no session. The three calls after
    // them do nothing and print nothing, and callbackRequest also answers false.
    EXPECT_EQ(ui.lines, "Not connected to a server.\nNot connected to a server.\n");
    pool->extendSearch(&query, true);
    EXPECT_FALSE(pool->callbackRequest(ipOf("10.0.0.1"), 4661, 5));
    UniqueID hash;
    hash.randomize();
    pool->askSources(hash);
    EXPECT_TRUE(udp.log.empty());
}

TEST_F(ServerPoolTest, ExtendedSearchWalksTheOtherServers) {
    addListed("cur", "10.0.0.1", 4661, 100);
    addListed("two", "10.0.0.2", 4661, 200);
    addListed("three", "10.0.0.3", 4661, 300);
    pool->connect(nullptr);
    FakeSession* s = logIn();
    Search query;
    query.addTerm(new SN_FindStr("abc"), SN_Compound::AND);
    pool->search(&query, true);
    pool->extendSearch(&query, true);
    pool->extendSearch(&query, false);
    ui.clear();
    // The first extension reached "two" and the second "three". The current server does not count
    // as a target, so the third call finds nobody.
    pool->extendSearch(&query, true);
    EXPECT_EQ(ui.lines, "No more servers to extend to.\n");
    // The flag picks the kind of search in both ways of sending: true gives the plain form and
    // false the alternative one.
    EXPECT_EQ(udp.log, (std::vector<std::string>{"search 10.0.0.2:4661", "searchAlt 10.0.0.3:4661"}));
    EXPECT_EQ(events.log, (std::vector<std::string>{"extended two", "extended three"}));
    pool->search(&query, false);  // a new search walks again from the start
    pool->extendSearch(&query, true);
    EXPECT_EQ(udp.log.back(), "search 10.0.0.2:4661");
    // Only the two calls of search went over the session. The extensions left as datagrams and
    // must not show up here.
    EXPECT_EQ(s->sentOpcodes(), (std::vector<int>{MainServer::SRV_SEARCH, MainServer::SRV_SEARCH_ALT}));
}

TEST_F(ServerPoolTest, OnlyTheCurrentServerListedLeavesNothingToExtendTo) {
    addListed("cur", "10.0.0.1", 4661, 100);
    pool->connect(nullptr);
    logIn();
    Search query;
    query.addTerm(new SN_FindStr("abc"), SN_Compound::AND);
    pool->extendSearch(&query, true);
    // The login lets the extension start, but the one listed server is the current one, so the
    // user gets the message and no datagram is sent.
    EXPECT_EQ(ui.lines, "Connecting to cur ....\nNo more servers to extend to.\n");
    EXPECT_TRUE(udp.log.empty());
}

TEST_F(ServerPoolTest, SourceAndCallbackRequestsGoToOneServer) {
    addListed("cur", "10.0.0.1", 4661, 100);
    addListed("other", "10.0.0.2", 4661, 200);
    pool->connect(nullptr);
    FakeSession* s = logIn();
    UniqueID hash;
    hash.randomize();
    pool->askSources(hash);  // the current server, over the session
    pool->askSources(hash);  // the next one, by datagram
    pool->askSources(hash);  // both asked recently: nobody
    // The route depends on the address: the current server is asked over the session, and the
    // other one by datagram, with the id in it.
    EXPECT_TRUE(pool->callbackRequest(ipOf("10.0.0.1"), 4661, 77));
    EXPECT_TRUE(pool->callbackRequest(ipOf("10.0.0.2"), 4661, 78));
    EXPECT_EQ(s->sentOpcodes(), (std::vector<int>{MainServer::SRV_GET_SOURCES, MainServer::SRV_CALLBACK_REQUEST}));
    EXPECT_EQ(udp.log, (std::vector<std::string>{"sources 10.0.0.2:4661", "callback 10.0.0.2:4661 id=78"}));
}

// ---- files and settings --------------------------------------------------------

class ServerPoolFiles : public ServerPoolTest {
protected:
    void SetUp() override {
        // The base fixture goes first because the tests need its pool. mkdtemp writes the final
        // name into its argument, so the pattern must be a writable array and not a string
        // literal.
        ServerPoolTest::SetUp();
        char pattern[] = "/tmp/tarnwick-serverpool-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        // The sessions and the pool are gone before their directory is deleted.
        ServerPoolTest::TearDown();
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    std::string dir;
};

TEST_F(ServerPoolFiles, SavedListLoadsInOrderAndIsPingedAtOnce) {
    addListed("b", "10.0.0.2", 4661, 0);
    addListed("a", "10.0.0.1", 4661, 100);
    pool->connect(nullptr);  // sorts the list: a first
    std::string path = dir + "/server.met";
    ASSERT_TRUE(pool->save(path.c_str()));

    // A second pool on the same settings, queue and fakes. Its datagrams go into the shared log,
    // which is why the log is cleared before its first tick.
    ServerPool loaded(settings, queue, dialer, &udp, &events);
    loaded.load(path.c_str());
    ASSERT_EQ(loaded.getServerList().count(), 2);
    udp.log.clear();
    loaded.run(1);
    // The order shows that the file keeps the order of the sorted list, and two pings on the first
    // tick show that loaded entries do not wait for an interval.
    EXPECT_EQ(udp.log, (std::vector<std::string>{"status 10.0.0.1:4661", "status 10.0.0.2:4661"}));

    ServerPool missing(settings, queue, dialer, &udp, &events);
    // A file that does not exist is no error and leaves the list empty.
    missing.load((dir + "/none.met").c_str());
    EXPECT_EQ(missing.getServerList().count(), 0);
}

TEST_F(ServerPoolFiles, MergeAddsOnlyUnknownServers) {
    addListed("a", "10.0.0.1", 4661, 100);
    addListed("b", "10.0.0.2", 4661, 100);
    std::string path = dir + "/other.met";
    ASSERT_TRUE(pool->save(path.c_str()));

    ServerPool other(settings, queue, dialer, &udp, &events);
    other.addServerEntry(ipOf("10.0.0.2"), 4661);
    other.addServerEntry(ipOf("10.0.0.3"), 4661);
    other.mergeServerList(path.c_str());
    ASSERT_EQ(other.getServerList().count(), 3);
    udp.log.clear();
    other.run(0);  // only the merged entries are due at once
    EXPECT_TRUE(udp.log.empty());
    other.run(1);
    EXPECT_EQ(udp.log, (std::vector<std::string>{"status 10.0.0.2:4661", "status 10.0.0.3:4661", "status 10.0.0.1:4661"}));
    zq_str name;
    // entryAt reads the fixture's own pool, so the casts are written out here for the other one.
    static_cast<ServerMeta*>(static_cast<Meta*>(other.getServerList().getList()->get(2)))->displayName(name);
    EXPECT_STREQ(name.c_str(), "a");
}

TEST(ServerSettingsTest, OptionsComeFromTheOptionsRecord) {
    struct Case {
        bool stored;
        int autoValue, recon, servRemove;
        int expectAuto, expectRecon, expectServRemove;
    } cases[] = {
        {false, 0, 0, 0, 0, 1, 1},  // missing options take their defaults
        {true, 1, 0, 0, 1, 0, 0},
        {true, 0, 1, 1, 0, 1, 1},
    };
    for (const Case& c : cases) {
        CoreOptions options;
        // In the first case nothing is written to the record, so its three input values are
        // ignored. The second case stores the opposite of each default, which proves that stored
        // values are used.
        if (c.stored) {
            options.setIntOption("auto", c.autoValue);
            options.setIntOption("recon", c.recon);
            options.setIntOption("servRemove", c.servRemove);
        }
        ServerSettings settings;
        settings.load(options);
        EXPECT_EQ(settings.autoConnect, c.expectAuto);
        EXPECT_EQ(settings.recon, c.expectRecon);
        EXPECT_EQ(settings.servRemove, c.expectServRemove);
        // The path is not an option of its own: it is made from the base directory of the options.
        EXPECT_EQ(std::string(settings.getServerMetPath()), std::string(options.getBaseDir()) + "/server.met");
    }
}

TEST(ServerSettingsTest, SaveWritesTheThreeOptionsBack) {
    CoreOptions options;
    ServerSettings settings;
    // Each value differs from the default that load would fall back on (0, 1, 1), so an option
    // that was not written cannot pass unnoticed.
    settings.autoConnect = 1;
    settings.recon = 0;
    settings.servRemove = 0;
    settings.save(options);
    // None of the options is saved as -1, so a lookup that reports success without filling in the
    // value fails the check.
    int value = -1;
    ASSERT_TRUE(options.getIntOption("auto", value));
    EXPECT_EQ(value, 1);
    ASSERT_TRUE(options.getIntOption("recon", value));
    EXPECT_EQ(value, 0);
    ASSERT_TRUE(options.getIntOption("servRemove", value));
    EXPECT_EQ(value, 0);
    // A fresh object makes sure that the values come from the record and not from the object that
    // was saved.
    ServerSettings again;
    again.load(options);
    EXPECT_EQ(again.autoConnect, 1);
    EXPECT_EQ(again.recon, 0);
    EXPECT_EQ(again.servRemove, 0);
}

}  // namespace
