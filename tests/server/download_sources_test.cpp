// The source finder of a download: how often its requests get through, which
// listed server each request reaches and by which way, and how long a server
// remembers a request.
#include <gtest/gtest.h>
#include <climits>
#include <string>
#include <vector>
#include "common/digest/UniqueID.h"
#include "net/IPUtil.h"
#include "server/ExServer.h"
#include "server/ExServerList.h"
#include "server/ServerDownloadSources.h"
#include "server/ServerMeta.h"
#include "server/ServerSourceAsker.h"
#include "server/SourceAsker.h"
#include "server/SourceRequestSender.h"

namespace {

// Fills the 16 bytes with n, n+1 and so on, so different values of n give hashes that differ in
// every byte: hashOf(1) holds 1 to 16, hashOf(2) holds 2 to 17. The cast keeps the sum within a
// byte.
UniqueID hashOf(unsigned char n) {
    UniqueID hash;
    for (int i = 0; i < 16; ++i) hash.data[i] = static_cast<unsigned char>(n + i);
    return hash;
}

// Takes the pool's place behind the finder. A request held back by the gate never arrives here, so
// the length of the list is the number of requests that got through.
class RecordingAsker : public SourceAsker {
public:
    void askSources(const UniqueID& fileHash) override { asked.push_back(fileHash); }
    std::vector<UniqueID> asked;
};

// One request as it left the client.
struct Sent {
    bool tcp;
    uint32_t ip;
    uint32_t port;
    UniqueID hash;
};

// The session is plain public data, so a test can move or drop it between two requests without
// building a new sender.
class RecordingSender : public SourceRequestSender {
public:
    bool session = true;
    uint32_t sessionIp = 0;
    uint32_t sessionPort = 0;
    std::vector<Sent> sent;

    bool hasSession() override { return session; }
    bool isSessionServer(uint32_t ip, uint32_t port) override {
        // Address and port must both match. With the session off no server matches, even while the
        // two fields still hold an address.
        return session && ip == sessionIp && port == sessionPort;
    }
    // The call names no server because a session has just one, so the record takes its address
    // from the session fields. The datagram form below records what the caller passed.
    void sendGetSources(const UniqueID& hash) override { sent.push_back({true, sessionIp, sessionPort, hash}); }
    void sendUdpGetSources(const UniqueID& hash, uint32_t ip, uint32_t port) override {
        sent.push_back({false, ip, port, hash});
    }
};

// ---- the 7001 ms gate -------------------------------------------------------

// A script of ticks and asks; each ask states whether it gets through.
struct Step {
    enum Kind { TICK, ASK } kind;
    int32_t value;      // TICK: elapsed ms; ASK: 1 when the request passes
};
Step tick(int32_t ms) { return {Step::TICK, ms}; }
Step ask(bool passes) { return {Step::ASK, passes ? 1 : 0}; }

struct GateCase {
    const char* name;
    std::vector<Step> steps;
};

// The time must exceed 7000 ms: a request at 7000 is held back, one more ms lets it through. In
// the negative case 7000, 0 and -50000 leave 7000, so the final 1 is enough. Three ticks of
// INT_MAX overflow 32 bits if simply added, and a wrapped sum could close the gate.
TEST(ServerDownloadSourcesTest, AsksAtMostEvery7001Ms) {
    const std::vector<GateCase> cases = {
        {"new download asks nothing", {ask(false)}},
        {"5000 then 5000", {tick(5000), ask(false), tick(5000), ask(true), ask(false)}},
        {"exactly 7000", {tick(7000), ask(false), tick(1), ask(true)}},
        {"exactly 7001", {tick(7001), ask(true)}},
        {"ticks add up", {tick(3000), tick(3000), tick(1000), ask(false), tick(1), ask(true)}},
        {"a blocked ask keeps the time", {tick(7000), ask(false), ask(false), tick(1), ask(true)}},
        {"gate closes after each request", {tick(8000), ask(true), tick(7000), ask(false), tick(1), ask(true)}},
        {"zero and negative ticks add nothing", {tick(7000), tick(0), tick(-50000), ask(false), tick(1), ask(true)}},
        {"a huge pause does not wrap round", {tick(INT_MAX), tick(INT_MAX), tick(INT_MAX), ask(true), ask(false)}},
    };
    const UniqueID hash = hashOf(1);
    for (const GateCase& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingAsker asker;
        // A new finder for each case starts with no time gathered, so no case inherits ms from the
        // one before.
        ServerDownloadSources finder(&asker);
        size_t expected = 0;
        for (const Step& step : c.steps) {
            if (step.kind == Step::TICK) {
                finder.tick(step.value);
                continue;
            }
            // The request is made whatever the step expects; the step's value only says which
            // outcome to check.
            finder.ask(hash);
            if (step.value) {
                ++expected;
                // A request that passes sets the time back to zero and not down by 7001. After
                // tick(8000) the 999 ms left over are lost, so 7000 more are still too few.
                EXPECT_EQ(finder.elapsed(), 0);
            }
            // Checked after each ask, so a request that slips through early cannot be evened out
            // by one that is missing later in the script.
            ASSERT_EQ(asker.asked.size(), expected);
        }
        for (const UniqueID& asked : asker.asked) EXPECT_EQ(asked, hash);
    }
}

TEST(ServerDownloadSourcesTest, WithoutAPoolARequestIsUsedUp) {
    ServerDownloadSources finder(nullptr);
    finder.tick(7001);
    finder.ask(hashOf(1));
    // The gate opens and the time restarts although nobody receives the request: a null pool
    // neither crashes the finder nor leaves the gate open.
    EXPECT_EQ(finder.elapsed(), 0);
}

// The local class overrides ask() alone, so this compiles only while tick() has a body in the base
// class.
TEST(ServerDownloadSourcesTest, IsADownloadSourcesWithADoNothingDefaultTick) {
    class AskOnly : public DownloadSources {
    public:
        void ask(const UniqueID&) override { ++asks; }
        int asks = 0;
    };
    AskOnly finder;
    DownloadSources& base = finder;
    // Far more than 7001 ms, yet the count ends at 1, which comes from the explicit ask() below.
    // The default tick() sends nothing of its own accord.
    base.tick(100000);
    base.ask(hashOf(1));
    EXPECT_EQ(finder.asks, 1);
}

// ---- which server is asked, and how ----------------------------------------

// Three listed servers; the pool's session goes to the first unless a test moves it.
class SourceRoutingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The entries share one port and differ by address. They enter the list and the vector in
        // the same order, so index i in the vector is place i + 1 in the list, which routes()
        // relies on.
        for (const char* address : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
            ExServer* server = new ExServer();
            server->setAddress(address, 4661);
            servers.push_back(server);
            list.add(server);
        }
        sessionOn(0);
    }
    // Tests delete no entry themselves and leave that to the list. Some call this by hand before
    // the framework calls it again, so it must also work on an empty list; they clear the vector
    // too, as its pointers are stale by then.
    void TearDown() override { list.deleteAll(); }

    // The index counts from 0 but routes() counts from 1, so sessionOn(1) shows up as "tcp 2".
    void sessionOn(int index) {
        sender.sessionIp = servers[index]->ip;
        sender.sessionPort = servers[index]->port;
    }
    void ageAll(int32_t ms) {
        for (ExServer* server : servers) server->ageAsks(ms);
    }
    // "tcp" or "udp <n>" (n the server's place in the list, from 1) for each request sent.
    std::vector<std::string> routes() {
        std::vector<std::string> out;
        for (const Sent& s : sender.sent) {
            // Stays 0 when no entry matches, so a request to an unlisted server reads "udp 0" and
            // fails the comparison.
            int place = 0;
            for (size_t i = 0; i < servers.size(); ++i)
                if (servers[i]->ip == s.ip && servers[i]->port == s.port) place = static_cast<int>(i) + 1;
            out.push_back(s.tcp ? "tcp " + std::to_string(place) : "udp " + std::to_string(place));
        }
        return out;
    }

    ExServerList list;
    std::vector<ExServer*> servers;
    RecordingSender sender;
    // Must stay below the list and the sender: members are built in the order of declaration, and
    // this one is given both.
    ServerSourceAsker asker{list, sender};
};

using Routes = std::vector<std::string>;

// Each call goes to the first entry that has no pending request for this file, and marks it. The
// first call finds server 1 free, the second passes over it to 2, the third to 3.
TEST_F(SourceRoutingTest, OneServerPerRequestInListOrder) {
    const UniqueID file = hashOf(1);
    asker.askSources(file);
    asker.askSources(file);
    asker.askSources(file);
    EXPECT_EQ(routes(), (Routes{"tcp 1", "udp 2", "udp 3"}));
    // Every server has a pending request for the file: a fourth sends nothing.
    asker.askSources(file);
    EXPECT_EQ(sender.sent.size(), 3u);
    for (const Sent& s : sender.sent) EXPECT_EQ(s.hash, file);
    for (ExServer* server : servers) EXPECT_EQ(server->pendingAsks(), 1);
}

TEST_F(SourceRoutingTest, DatagramsGoToTheListedTcpPort) {
    // The annex turns the TCP port into the UDP one; the request names the entry.
    asker.askSources(hashOf(1));
    // The first request goes to the session's server over TCP, so a second is needed to get a
    // datagram.
    asker.askSources(hashOf(1));
    ASSERT_EQ(sender.sent.size(), 2u);
    EXPECT_FALSE(sender.sent[1].tcp);
    EXPECT_EQ(sender.sent[1].ip, parseIP("10.0.0.2"));
    EXPECT_EQ(sender.sent[1].port, 4661u);
}

TEST_F(SourceRoutingTest, EachFileHasItsOwnMemory) {
    asker.askSources(hashOf(1));
    // Another file starts again at server 1. The third request is for the first file, finds server
    // 1 pending for it and moves on to server 2.
    asker.askSources(hashOf(2));
    asker.askSources(hashOf(1));
    EXPECT_EQ(routes(), (Routes{"tcp 1", "tcp 1", "udp 2"}));
}

TEST_F(SourceRoutingTest, TheSessionServerIsAskedByTcpWhereverItIsListed) {
    // Moving the session changes the way a server is reached, not the order: server 1 still comes
    // first, now by datagram.
    sessionOn(1);
    for (int i = 0; i < 3; ++i) asker.askSources(hashOf(1));
    EXPECT_EQ(routes(), (Routes{"udp 1", "tcp 2", "udp 3"}));
}

TEST_F(SourceRoutingTest, SameAddressOtherPortIsNotTheSessionServer) {
    sender.sessionPort = 4242;
    asker.askSources(hashOf(1));
    EXPECT_EQ(routes(), (Routes{"udp 1"}));
}

TEST_F(SourceRoutingTest, WithoutASessionNothingIsSentOrRemembered) {
    sender.session = false;
    asker.askSources(hashOf(1));
    EXPECT_TRUE(sender.sent.empty());
    for (ExServer* server : servers) EXPECT_EQ(server->pendingAsks(), 0);
    sender.session = true;
    // Had the refused request been remembered, server 1 would count as pending and this one would
    // go out as "udp 2".
    asker.askSources(hashOf(1));
    EXPECT_EQ(routes(), (Routes{"tcp 1"}));
}

// A request aged exactly ASK_MEMORY_MS still blocks its server, so the second goes to server 2;
// one ms more frees server 1. Two steps of INT_MAX must not wrap to a negative age, and a step of
// -5000 must not change the age.
TEST_F(SourceRoutingTest, AServerIsAskedAgainOnceItsRequestIsOver20MinutesOld) {
    struct Case {
        const char* name;
        std::vector<int32_t> ages;
        Routes second;     // where a second request for the same file goes
    };
    const std::vector<Case> cases = {
        {"no time", {}, {"tcp 1", "udp 2"}},
        {"exactly 20 minutes", {ExServer::ASK_MEMORY_MS}, {"tcp 1", "udp 2"}},
        {"one ms more", {ExServer::ASK_MEMORY_MS, 1}, {"tcp 1", "tcp 1"}},
        {"in one step", {ExServer::ASK_MEMORY_MS + 1}, {"tcp 1", "tcp 1"}},
        {"huge steps do not wrap", {INT_MAX, INT_MAX}, {"tcp 1", "tcp 1"}},
        {"negative steps add nothing", {ExServer::ASK_MEMORY_MS, -5000}, {"tcp 1", "udp 2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        // SetUp() appends, so the old pointers must go first. Otherwise sessionOn(0) would read a
        // deleted entry and places would count from the wrong one.
        servers.clear();
        sender.sent.clear();
        SetUp();
        asker.askSources(hashOf(1));
        for (int32_t ms : c.ages) ageAll(ms);
        asker.askSources(hashOf(1));
        EXPECT_EQ(routes(), c.second);
    }
}

TEST_F(SourceRoutingTest, EntriesThatAreNotPoolEntriesAreSkipped) {
    ServerMeta* plain = new ServerMeta();
    plain->setAddress("10.0.0.9", 4661);
    // Placed in front, so the search for a server meets it first. Sending to it would give "udp
    // 0", and stopping at it would send nothing.
    list.getList()->prepend(plain);
    asker.askSources(hashOf(1));
    EXPECT_EQ(routes(), (Routes{"tcp 1"}));
}

TEST_F(SourceRoutingTest, AnEmptyListSendsNothing) {
    TearDown();
    servers.clear();
    asker.askSources(hashOf(1));
    EXPECT_TRUE(sender.sent.empty());
}

// The whole road: a download's finder, gated, in front of the pool's routing.
TEST_F(SourceRoutingTest, ThreeRequests7001MsApartReachThreeServers) {
    ServerDownloadSources finder(&asker);
    const UniqueID file = hashOf(7);
    // The fourth round passes the gate but finds all three servers pending, so it adds no route.
    // The ticks reach only the finder; the servers' memory ages through ageAsks(), which is not
    // called here.
    for (int i = 0; i < 4; ++i) {
        finder.tick(7001);
        finder.ask(file);
        finder.ask(file);   // within the same 7001 ms: held back
    }
    EXPECT_EQ(routes(), (Routes{"tcp 1", "udp 2", "udp 3"}));
}

}  // namespace
