// The upload pool driven with stand-in slots, queue, tester and peer messages:
// slot ranking, the run, rank notices, part-request dispatch (including the
// partner path and a third slot), peer events, crumb announcements and pausing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/digest/UniqueID.h"
#include "common/thread/FileSaver.h"
#include "core/CoreOptions.h"
#include "core/MessageQ.h"
#include "download/partial/CorePartialFileContext.h"
#include "download/peer/ClientPool.h"
#include "download/DLPool.h"
#include "download/peer/Peer.h"
#include "transfer/SlotTester.h"
#include "transfer/TransferHandler.h"
#include "transfer/Upload.h"
#include "transfer/UploadPeerLinks.h"
#include "transfer/UploadPool.h"
#include "transfer/UploadQueue.h"
#include "transfer/UploadSlot.h"
#include "tests/zqmin/file_test_support.h"
#include "zqmin/file/zq_file.h"

using namespace zqtest;

namespace {

using Log = std::vector<std::string>;

// Only the first byte is set here. Two hashes made from the same number are equal only if the
// default constructor gives the other fifteen bytes the same values each time.
UniqueID hashOf(unsigned char first) {
    UniqueID id;
    id.data[0] = first;
    return id;
}

// A connection that is never dialled; its user is told apart by its address.
class TestPeer : public Peer {
public:
    TestPeer(char tag, uint32_t ip) : Peer(ip, 4662, true), tag(tag) {}
    char tag;
};

std::string name(Peer* p) { return p ? std::string(1, static_cast<TestPeer*>(p)->tag) : "-"; }

class FakeUpload : public Upload {
public:
    FakeUpload(UniqueID h, Peer* p, Log& log) : hash(h), peer(p), log(log) {}
    const UniqueID& getFileHash() override { return hash; }
    Peer* getPeer() override { return peer; }
    void setPaused(int paused) override { log.push_back("paused " + name(peer) + " " + std::to_string(paused)); }
    UniqueID hash;
    Peer* peer;
    Log& log;
};

// Keeps its own log, apart from the one the slots write to, so a test can compare each by itself
// but learns nothing of the order between the two. Users on the front list are told apart by
// pointer here, not by client ID and port.
class FakeQueue : public UploadQueue {
public:
    void request(Peer* peer, const UniqueID& h) override {
        log.push_back("request " + name(peer) + " " + std::to_string(h.data[0]));
    }
    bool snapshot(const char* path, std::string& bytes) override {
        // Logged before the result is known, so a refused snapshot still counts as an attempt. The
        // save timer test relies on this for its case with empty bytes.
        log.push_back(std::string("snapshot ") + path);
        bytes = saved;
        return !saved.empty();
    }
    void addFront(UserMeta* user) override { front.push_back(user); }
    void removeFront(UserMeta* user) override {
        front.erase(std::remove(front.begin(), front.end(), user), front.end());
        log.push_back("removeFront");
    }
    bool isFront(UserMeta* user) override { return std::count(front.begin(), front.end(), user) > 0; }
    Log log;
    // What a snapshot holds; none is taken while it is empty.
    std::string saved;
    std::vector<UserMeta*> front;
    // The peer an idle slot invites when it ticks.
    Peer* head = nullptr;
};

// Notes what it is handed and writes nothing.
class FakeSaver : public FileSaver {
public:
    // The report callback must be set but is never called, so no test here sees the pool react to
    // a finished or failed write.
    void save(const std::string& path, std::string bytes, Report report) override {
        handed.push_back(path + ": " + bytes);
        EXPECT_TRUE(report);
    }
    Log handed;
};

class FakeTester : public SlotTester {
public:
    void tick(int elapsed) override { ticks.push_back(elapsed); }
    std::vector<int> ticks;
};

class FakeLinks : public UploadPeerLinks {
public:
    void sendQueueRank(Peer* p, uint32_t place) override { sent.push_back("rank " + name(p) + " " + std::to_string(place)); }
    void sendNoSlot(Peer* p) override { sent.push_back("noslot " + name(p)); }
    void sendNewCrumb(Peer* p, const UniqueID& h, uint32_t crumb) override {
        sent.push_back("crumb " + name(p) + " " + std::to_string(h.data[0]) + " " + std::to_string(crumb));
    }
    // A peer counts as a partner when its pointer is in the list the test fills, which is how a
    // test steers a part request to the partner path.
    bool isPartnerConnection(Peer* p) override { return std::count(partners.begin(), partners.end(), p) > 0; }
    Log sent;
    std::vector<Peer*> partners;
};

// A slot whose answers the test sets. It serves `serving` (takes its part
// requests) and, when `invites` is set, invites the queue's head on a tick while idle.
class FakeSlot : public UploadSlot {
public:
    FakeSlot(char id, Log& log) : id(id), log(log) {}
    // Makes the release of a slot visible to the tests. The log is held by reference and must
    // therefore outlive the pool that owns the slot.
    ~FakeSlot() override { log.push_back(std::string("~") + id); }
    double getSpeed() override { return speed; }
    int getScore() override { return score; }
    void tick(int elapsed) override {
        log.push_back(std::string(1, id) + " tick " + std::to_string(elapsed));
        // Inviting needs a slot that serves nobody and a peer at the queue's head. The score is
        // not looked at, so a test that wants a slot to stay out of it must leave invites false,
        // not merely raise the score.
        if (invites && !serving && queue && queue->head) {
            serving = queue->head;
            score = 0;
            pool->cancelRankNotice(serving);  // the slot-open notice replaces the rank
        }
    }
    void setScore(int s) override { score = s; }
    int getInviteTimer() override { return inviteTimer; }
    Upload* getUpload() override { return upload; }
    UserMeta* getInvitedUser() override { return invited; }
    bool newPeer(Peer* p) override { return answer("newPeer", p); }
    bool peerGone(Peer* p) override { return answer("peerGone", p); }
    bool connectFailed(uint32_t, uint16_t) override { return answer("connectFailed", nullptr); }
    bool callbackFailed(uint32_t, uint32_t) override { return answer("callbackFailed", nullptr); }
    // Only a successful reopen is logged; a refusal leaves no trace, unlike the events that go
    // through answer().
    bool reopenFor(Peer* p) override {
        if (!p || p != serving) return false;
        log.push_back(std::string(1, id) + " reopen " + name(p));
        return true;
    }
    // A refusal is silent and leaves the pool to try elsewhere. On success the log joins the first
    // start and the last end, so starts 100, 110, 120 and ends 880, 890, 900 read as "100-900".
    bool takeRequest(const UniqueID& h, const uint32_t starts[3], const uint32_t ends[3], Peer* p) override {
        bool took = p && p == serving;
        if (took)
            log.push_back(std::string(1, id) + " took " + name(p) + " " + std::to_string(h.data[0]) + " " +
                          std::to_string(starts[0]) + "-" + std::to_string(ends[2]));
        return took;
    }
    // Logs before answering, so a slot that was asked and declined shows up too. That is what lets
    // a test see how far down the slots an event travelled.
    bool answer(const char* what, Peer* p) {
        log.push_back(std::string(1, id) + " " + what + (p ? " " + name(p) : ""));
        return takesEvents;
    }

    char id;
    Log& log;
    double speed = 0;
    int score = UploadPool::IDLE_SCORE;
    int inviteTimer = 0;
    Upload* upload = nullptr;
    UserMeta* invited = nullptr;
    Peer* serving = nullptr;
    bool invites = false;
    bool takesEvents = false;
    FakeQueue* queue = nullptr;
    UploadPool* pool = nullptr;
};

// Names slots by order of creation, from 'A' up, so a letter follows its slot even when sorting
// moves it. Queue, pool and invites are copied when a slot is made; later changes to the factory
// do not reach slots that already exist.
class FakeFactory : public UploadSlotFactory {
public:
    explicit FakeFactory(Log& log) : log(log) {}
    UploadSlot* makeSlot() override {
        FakeSlot* slot = new FakeSlot(static_cast<char>('A' + made++), log);
        slot->queue = queue;
        slot->pool = pool;
        slot->invites = newSlotsInvite;
        return slot;
    }
    Log& log;
    int made = 0;
    FakeQueue* queue = nullptr;
    UploadPool* pool = nullptr;
    bool newSlotsInvite = false;
};

// A pool wired to the stand-ins, with three connections A, B and C.
class UploadPoolTest : public ::testing::Test {
protected:
    UploadPoolTest() : factory(log), pool(&factory) {
        factory.queue = &queue;
        factory.pool = &pool;
        // The pool already has its first two slots, made while the factory's queue and pool were
        // still null, so they are wired by hand. Slots made from now on get both pointers from the
        // factory.
        for (int i = 0; i < pool.getSlotCount(); i++) {
            slot(i)->queue = &queue;
            slot(i)->pool = &pool;
        }
        pool.setQueue(&queue);
        pool.setSlotTester(&tester);
        pool.setLinks(&links);
        pool.setDownloads(&downloads);
        pool.setClientPool(&clients);
        pool.setOptions(&options);
    }
    ~UploadPoolTest() override {
        // The peers are members of the fixture, so the client pool must let go of them before they
        // are destroyed. This runs for all three, whether or not the test added them.
        for (Peer* p : {static_cast<Peer*>(&a), static_cast<Peer*>(&b), static_cast<Peer*>(&c)}) clients.removePeer(p);
        pool.shutdown();
    }
    FakeSlot* slot(int i) { return static_cast<FakeSlot*>(pool.getSlot(i)); }
    // A part request body: file hash, starts, ends.
    static std::vector<char> request(unsigned char file, uint32_t first, uint32_t last, size_t cut = 0) {
        std::vector<char> body(UploadPool::PART_REQUEST_SIZE);
        zq_ram_file_class out(body.data(), static_cast<int>(body.size()), 0);
        out.write(hashOf(file).data, 16);
        // Three starts come first, then three ends. For 0 and 50 the body holds 0, 10, 20 and then
        // 30, 40, 50.
        uint32_t values[6] = {first, first + 10, first + 20, last - 20, last - 10, last};
        for (uint32_t v : values) out.write_32(v);
        // Cuts bytes off the end, so a cut of 1 damages only the last end value and leaves the
        // hash and the starts whole.
        body.resize(body.size() - cut);
        return body;
    }
    void ask(Peer* peer, std::vector<char> body) { ask(pool, peer, body); }
    // Takes the pool as an argument for tests that build their own instead of using the fixture's.
    static void ask(UploadPool& to, Peer* peer, std::vector<char> body) {
        zq_ram_file_class in(body.empty() ? nullptr : body.data(), static_cast<int>(body.size()), 0);
        to.requestParts(&in, peer);
    }

    // Members are destroyed in reverse order, so the log must stay ahead of the factory and the
    // pool: slots write to it as they are destroyed. The factory likewise has to come before the
    // pool, whose constructor is given it.
    Log log;
    FakeQueue queue;
    FakeTester tester;
    FakeLinks links;
    DLPool downloads;
    ClientPool clients;
    CoreOptions options;
    FakeFactory factory;
    UploadPool pool;
    TestPeer a{'a', 0x0A000001}, b{'b', 0x0A000002}, c{'c', 0x0A000003};
};

TEST_F(UploadPoolTest, FreshPoolHasTwoIdleSlotsHeldOnce) {
    ASSERT_EQ(pool.getSlotCount(), 2);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(slot(i)->getScore(), UploadPool::IDLE_SCORE);
        // One reference means that a single release by the pool destroys the slot. Tests that
        // append slots themselves have to match this count.
        EXPECT_EQ(slot(i)->refCount(), 1);
    }
    UploadPool bare;  // its own real slots, idle with nobody waiting
    bare.setOptions(&options);
    EXPECT_EQ(bare.getSlotCount(), 2);
    EXPECT_FALSE(bare.run(10));
    for (int i = 0; i < 2; i++) EXPECT_EQ(bare.getSlot(i)->getScore(), UploadPool::IDLE_SCORE);
}

TEST(UploadPoolRanking, LessSlotOrdersLowestScoreFirstThenLongestInvited) {
    struct Case {
        int scoreA, timerA, scoreB, timerB;
        bool bNull, expected;
    } cases[] = {
        {-30000, 0, 5, 0, false, true},    // idle before a running upload
        {5, 0, -30000, 0, false, false},
        {3, 0, 30000, 0, false, true},     // partners last
        {7, 500, 7, 100, false, true},     // equal scores: the longer invitation first
        {7, 100, 7, 500, false, false},
        {7, 100, 7, 100, false, false},    // strict: a slot is not before its twin
        {30000, 0, 0, 0, true, true},      // anything before the end marker
    };
    Log log;
    UploadPool pool;
    for (const Case& c : cases) {
        // These slots live on the stack and are only compared, never put in the pool's list, so
        // their reference counts play no part.
        FakeSlot sa('a', log), sb('b', log);
        sa.score = c.scoreA;
        sa.inviteTimer = c.timerA;
        sb.score = c.scoreB;
        sb.inviteTimer = c.timerB;
        EXPECT_EQ(pool.lessSlot(&sa, c.bNull ? nullptr : &sb), c.expected)
            << c.scoreA << "/" << c.timerA << " vs " << c.scoreB << "/" << c.timerB;
    }
    FakeSlot s('s', log);
    // Null stands for the end of the list and sorts after any slot, so as the left operand it is
    // never less.
    EXPECT_FALSE(pool.lessSlot(nullptr, &s));
}

TEST_F(UploadPoolTest, SortPutsSlotsInRankOrder) {
    pool.getSlotList()->append(factory.makeSlot());  // C
    pool.getSlotList()->append(factory.makeSlot());  // D
    // Gives each appended slot one reference, like the two the pool started with, so that shutdown
    // can release all of them the same way.
    for (int i = 2; i < 4; i++) slot(i)->addRef();
    int scores[] = {30000, 4, 4, -30000};
    int timers[] = {0, 10, 90, 0};
    for (int i = 0; i < 4; i++) {
        slot(i)->score = scores[i];
        slot(i)->inviteTimer = timers[i];
    }
    pool.sortSlots();
    std::string order;
    // D leads with -30000. B and C tie at 4, and C goes first because its invitation has run for
    // 90 against 10. A is last with 30000, which gives the exact reverse of the starting order.
    for (int i = 0; i < 4; i++) order += slot(i)->id;
    EXPECT_EQ(order, "DCBA");
}

TEST_F(UploadPoolTest, RunTicksSlotsSumsRatesAndTicksTester) {
    struct Case {
        double speedA, speedB, averageBefore, averageAfter;
    } cases[] = {
        {1.5, 2.0, 1.0, 3.5},  // the average is raised to a greater sum
        {1.5, 2.0, 9.0, 9.0},  // and never lowered here
        {0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        log.clear();
        slot(0)->speed = c.speedA;
        slot(1)->speed = c.speedB;
        options.averageUpRate = c.averageBefore;
        EXPECT_FALSE(pool.run(40));
        // The current rate is replaced on each run, not added to: the same pool gives 1.5 + 2.0 =
        // 3.5 in the first two cases and 0 in the third.
        EXPECT_DOUBLE_EQ(options.currentUpRate, c.speedA + c.speedB);
        EXPECT_DOUBLE_EQ(options.averageUpRate, c.averageAfter);
        EXPECT_EQ(log, (Log{"A tick 40", "B tick 40"}));
    }
    EXPECT_EQ(tester.ticks, (std::vector<int>{40, 40, 40}));
}

// The limit is 600000 milliseconds and must be exceeded: a single step of 600000 only waits, and
// one more millisecond saves. Saving sets the timer to 0 and drops the excess, so 600001 followed
// by 5 leaves 5. An empty snapshot resets the timer as well, so the next attempt comes a full
// period later, not on the next run.
TEST_F(UploadPoolTest, QueueFileIsHandedToTheSaverOnlyAfterMoreThanTenMinutes) {
    struct Case {
        std::vector<int> steps;
        int saves;
        int timerAfter;
        // A queue that must not be saved (it says why itself) takes no bytes.
        std::string bytes = "bytes";
    } cases[] = {
        {{600000}, 0, 600000},
        {{600000, 1}, 1, 0},
        {{300000, 300001}, 1, 0},
        {{600001, 600001}, 2, 0},
        {{600001, 5}, 1, 5},
        {{600001}, 1, 0, ""},
    };
    for (const Case& c : cases) {
        UploadPool fresh;
        FakeQueue q;
        FakeSaver saver;
        q.saved = c.bytes;
        fresh.setQueue(&q);
        fresh.setOptions(&options);
        fresh.setSaver(&saver);
        fresh.setQueuePath("/tmp/uq.dat");
        for (int step : c.steps) fresh.run(step);
        // Taken in memory on the core thread; the saver writes it.
        EXPECT_EQ(q.log, Log(c.saves, "snapshot /tmp/uq.dat"));
        EXPECT_EQ(saver.handed, Log(c.bytes.empty() ? 0 : c.saves, "/tmp/uq.dat: bytes"));
        EXPECT_EQ(fresh.getSaveTimer(), c.timerAfter);
    }
}

TEST_F(UploadPoolTest, ShutdownWritesTheQueueAsItStoodBeforeTheSlotsWereReleased) {
    // At quit the core thread takes the queue and releases the slots while the
    // connections still run; the main thread writes the file once every other
    // thread has stopped, directly, and only once.
    scratch_dir dir;
    std::string path = dir.path("uploadq.dat");
    FakeSaver saver;
    pool.setSaver(&saver);
    pool.setQueuePath(path.c_str());
    queue.saved = "the queue";
    // Takes the snapshot and releases the slots but writes nothing yet, so the file must still be
    // absent afterwards.
    pool.endOnCoreThread();
    EXPECT_EQ(queue.log, (Log{"snapshot " + path}));
    EXPECT_EQ(log, (Log{"~A", "~B"}));
    EXPECT_EQ(pool.getSlotCount(), 0);
    EXPECT_FALSE(exists(path));
    // If shutdown took a second snapshot, this text would end up in the file in place of the
    // earlier one.
    queue.saved = "changed since";
    pool.shutdown();
    EXPECT_EQ(read_file(path), "the queue");
    // The saver is bypassed although one is set, because its thread may already have stopped by
    // the time the main thread writes.
    EXPECT_TRUE(saver.handed.empty());
    pool.shutdown();
    EXPECT_EQ(queue.log, (Log{"snapshot " + path}));
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"uploadq.dat"}));

    // Without the core thread's part, the main thread does all of it.
    scratch_dir other;
    UploadPool alone;
    FakeQueue q;
    q.saved = "alone";
    alone.setQueue(&q);
    alone.setOptions(&options);
    alone.setQueuePath(other.path("uploadq.dat").c_str());
    alone.shutdown();
    EXPECT_EQ(alone.getSlotCount(), 0);
    EXPECT_EQ(read_file(other.path("uploadq.dat")), "alone");
}

// Notices wait in the pool until run() sends them in the order they were added. One peer may have
// several at a time; a newer rank does not replace an older one.
TEST_F(UploadPoolTest, RankNoticesAreSentOnceInOrderAndDroppedWithThePeer) {
    pool.addRankNotice(&a, 3);
    pool.addRankNotice(&b, 1);
    pool.addRankNotice(&a, 2);
    pool.run(10);
    EXPECT_EQ(links.sent, (Log{"rank a 3", "rank b 1", "rank a 2"}));
    pool.run(10);
    EXPECT_EQ(links.sent.size(), 3u);

    links.sent.clear();
    pool.addRankNotice(&a, 5);
    pool.addRankNotice(&b, 4);
    pool.addRankNotice(&a, 6);
    pool.peerGone(&a);
    // Both notices for a are gone, including the one added after b's, and only b's is left.
    EXPECT_EQ(pool.pendingNotices(), 1);
    pool.addRankNotice(&c, 7);
    pool.addRankNotice(&c, 8);
    pool.cancelRankNotice(&c);  // only the first
    pool.dropConnection(&b);    // end of download: same as the peer going
    pool.run(10);
    // Of c's two notices the cancel took the older, 7, and dropConnection removed b's, so 8 is all
    // that remains to send.
    EXPECT_EQ(links.sent, (Log{"rank c 8"}));
}

// Slots are asked in list order until one answers true. When B is the taker the log equals that of
// no taker at all, because A has to decline first and B is the last slot anyway.
TEST_F(UploadPoolTest, PeerEventsStopAtTheFirstSlotThatTakesThem) {
    struct Case {
        bool takesA, takesB;
        Log expected;
    } cases[] = {
        {false, false, {"A newPeer a", "B newPeer a", "A peerGone a", "B peerGone a", "A connectFailed",
                        "B connectFailed", "A callbackFailed", "B callbackFailed"}},
        {true, false, {"A newPeer a", "A peerGone a", "A connectFailed", "A callbackFailed"}},
        {false, true, {"A newPeer a", "B newPeer a", "A peerGone a", "B peerGone a", "A connectFailed",
                       "B connectFailed", "A callbackFailed", "B callbackFailed"}},
    };
    for (const Case& c : cases) {
        log.clear();
        slot(0)->takesEvents = c.takesA;
        slot(1)->takesEvents = c.takesB;
        pool.newPeer(&a);
        pool.peerGone(&a);
        pool.connectFailed(0x0100007F, 4662);
        pool.callbackFailed(1, 2);
        EXPECT_EQ(log, c.expected);
    }
}

TEST_F(UploadPoolTest, PartRequestDispatch) {
    enum Setup { SERVED_BY_B, NO_FREE_SLOT, IDLE_SLOT_INVITES, TRUNCATED };
    struct Case {
        const char* label;
        Setup setup;
        Log slotLog;
        Log queueLog;
        Log sentNextRun;  // the messages, after the following run
    } cases[] = {
        {"a slot serving the peer takes it", SERVED_BY_B, {"B took a 9 100-900", "A tick 10", "B tick 10"}, {}, {}},
        {"no free slot: queued, told, rank next pass", NO_FREE_SLOT,
         {"A tick 0", "B tick 0", "A tick 10", "B tick 10"}, {"request a 9"}, {"noslot a", "rank a 4"}},
        {"an idle slot invites the head and serves it at once", IDLE_SLOT_INVITES,
         {"A tick 0", "A took a 9 100-900", "A tick 10", "B tick 10"}, {"request a 9"}, {}},
        {"a short body is ignored", TRUNCATED, {"A tick 10", "B tick 10"}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        log.clear();
        queue.log.clear();
        links.sent.clear();
        // One pool serves all the cases, so whatever the previous case left in the slots is
        // cleared here. A score of 5 marks a slot as busy, neither idle nor held by a partner.
        for (int i = 0; i < 2; i++) {
            slot(i)->serving = nullptr;
            slot(i)->invites = false;
            slot(i)->score = 5;
        }
        if (c.setup == SERVED_BY_B) slot(1)->serving = &a;
        if (c.setup == IDLE_SLOT_INVITES) {
            slot(0)->invites = true;
            slot(0)->score = UploadPool::IDLE_SCORE;
            queue.head = &a;
        }
        // The queue answers a request with the rank notice.
        if (c.setup == NO_FREE_SLOT || c.setup == IDLE_SLOT_INVITES) pool.addRankNotice(&a, 4);
        // A request that no slot is serving is queued, and slots are ticked with 0 so that an idle
        // one can invite the peer right away. The ticking ends at the slot that takes the request,
        // which is why B has no "tick 0" when A serves it.
        ask(&a, request(9, 100, 900, c.setup == TRUNCATED ? 1 : 0));
        pool.run(10);
        EXPECT_EQ(log, c.slotLog);
        EXPECT_EQ(queue.log, c.queueLog);
        // Rank notices go out only in run(), so "noslot a" comes before "rank a 4" although the
        // notice was added first. When a slot opens at once, its tick cancels the notice and
        // nothing is sent.
        EXPECT_EQ(links.sent, c.sentNextRun);
        queue.head = nullptr;
    }
}

// The pool looks for the first slot below the partner score. With 30000 and 29999 it passes over A
// and reuses B; with 30000 and 30001 neither will do, so the factory makes C.
TEST_F(UploadPoolTest, PartnerRequestReusesALowSlotOrOpensAnother) {
    struct Case {
        const char* label;
        int scoreA, scoreB;
        int slotsAfter;
        char servedBy;
    } cases[] = {
        {"first slot at 29999 or below is reused", 30000, 29999, 2, 'B'},
        {"idle first slot is reused", -30000, 30000, 2, 'A'},
        {"every slot at 30000 or above: a third slot", 30000, 30001, 3, 'C'},
    };
    links.partners = {&b};
    factory.newSlotsInvite = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh pool per case: the third slot must not carry over.
        Log caseLog;
        FakeFactory f(caseLog);
        FakeQueue q;
        UploadPool p(&f);
        f.queue = &q;
        f.pool = &p;
        f.newSlotsInvite = true;
        p.setQueue(&q);
        p.setLinks(&links);
        p.setOptions(&options);
        p.setClientPool(&clients);
        FakeSlot* s[2] = {static_cast<FakeSlot*>(p.getSlot(0)), static_cast<FakeSlot*>(p.getSlot(1))};
        s[0]->score = c.scoreA;
        s[1]->score = c.scoreB;
        for (FakeSlot* x : s) {
            // Slots at or above the partner score are kept from inviting, so the letter in the log
            // shows which slot the pool really chose.
            x->invites = x->score < UploadPool::PARTNER_SCORE;
            x->queue = &q;
            x->pool = &p;
        }
        q.head = &b;  // the front list puts the partner first
        links.sent.clear();
        ask(p, &b, request(2, 0, 50));
        EXPECT_EQ(p.getSlotCount(), c.slotsAfter);
        EXPECT_EQ(q.front, (std::vector<UserMeta*>{b.getUser()}));
        // addFront writes no log entry, so an empty log means that request() was not called, not
        // that the queue was left untouched.
        EXPECT_TRUE(q.log.empty());  // a partner is not queued by file
        std::string took = std::string(1, c.servedBy) + " took b 2 0-50";
        EXPECT_NE(std::find(caseLog.begin(), caseLog.end(), took), caseLog.end());
        EXPECT_TRUE(links.sent.empty());
        // The new slot was appended, not sorted in.
        if (c.slotsAfter == 3) {
            EXPECT_EQ(static_cast<FakeSlot*>(p.getSlot(2))->id, 'C');
        }
        // Ends the pool while its log, factory and queue still exist, since the released slots
        // write to that log.
        p.shutdown();
    }
}

TEST_F(UploadPoolTest, PartnerRequestNoSlotTakesIsAnsweredNoSlot) {
    links.partners = {&b};
    for (int i = 0; i < 2; i++) {
        slot(i)->score = 5;
        slot(i)->invites = false;  // the partner slot's tick invites nobody
    }
    links.sent.clear();
    ask(&b, request(2, 0, 50));
    EXPECT_EQ(links.sent, (Log{"noslot b"}));
    EXPECT_TRUE(queue.log.empty());  // still not queued by file
}

// A user is matched by client ID and port, not by pointer: twin is a separate object, yet slot B
// is found through it. B wins over A, which is idle and comes first, and its score rises from 12
// to the partner score.
TEST_F(UploadPoolTest, PartnerSlotPrefersTheSlotAlreadyHoldingTheUser) {
    UserMeta twin;  // the same user as b, by address
    twin.clientId = b.getUser()->clientId;
    twin.port = b.getUser()->port;
    slot(1)->invited = &twin;
    slot(1)->score = 12;
    EXPECT_EQ(pool.partnerSlot(&b), slot(1));
    EXPECT_EQ(slot(1)->score, UploadPool::PARTNER_SCORE);
    EXPECT_TRUE(queue.front.empty());  // already held: not put on the front list

    // The user is found through a running upload as well; a second call
    // does not put it on the front list twice.
    FakeUpload up(hashOf(1), &c, log);
    slot(0)->upload = &up;
    EXPECT_EQ(pool.findSlotForUser(c.getUser()), slot(0));
    EXPECT_EQ(pool.findSlotForUser(a.getUser()), nullptr);
    // The upload is local to this test while the slot belongs to the fixture, so the pointer is
    // cleared. It also leaves the slot without a user for the next step.
    slot(0)->upload = nullptr;
    slot(0)->score = 3;
    EXPECT_EQ(pool.partnerSlot(&a), slot(0));
    EXPECT_EQ(pool.partnerSlot(&a), slot(0));
    // Choosing a slot that does not hold the user yet leaves its score alone; the user goes on the
    // front list instead, once, even though the slot was asked for twice.
    EXPECT_EQ(slot(0)->score, 3);
    EXPECT_EQ(queue.front.size(), 1u);
    pool.dropFrontUser(a.getUser());
    EXPECT_TRUE(queue.front.empty());
}

TEST_F(UploadPoolTest, SlotRequestQueuesThePeer) {
    pool.queueRequest(&c, hashOf(7));
    EXPECT_EQ(queue.log, (Log{"request c 7"}));
}

TEST_F(UploadPoolTest, SlotRequestFromAPeerASlotHoldsReopensThatSlot) {
    // The slot serving the peer is the second one, so the search must go on past A, whose refusal
    // is not logged.
    slot(1)->serving = &a;
    pool.queueRequest(&a, hashOf(7));
    EXPECT_TRUE(queue.log.empty());  // not queued behind itself
    EXPECT_EQ(log, (Log{"B reopen a"}));
    log.clear();
    pool.queueRequest(&b, hashOf(7));
    EXPECT_EQ(queue.log, (Log{"request b 7"}));
    EXPECT_TRUE(log.empty());
}

TEST_F(UploadPoolTest, CrumbGoesToPartnerInviteesAndUploadsOfTheFile) {
    pool.getSlotList()->append(factory.makeSlot());  // C
    pool.getSlotList()->append(factory.makeSlot());  // D
    for (int i = 2; i < 4; i++) slot(i)->addRef();
    clients.addPeer(&a);
    clients.addPeer(&c);
    FakeUpload same(hashOf(5), &b, log), other(hashOf(6), &c, log);
    // An invited slot has only a user and no connection, so the peer is looked up in the client
    // pool. An upload brings its own peer: b is told below without ever being added there.
    slot(0)->invited = a.getUser();  // invited partner, connected
    slot(0)->score = UploadPool::PARTNER_SCORE;
    slot(1)->upload = &same;
    slot(2)->upload = &other;         // another file: not told
    slot(3)->invited = c.getUser();   // ordinary invitee: not told
    // One below the partner score, so c counts as an ordinary invitee even though it is connected.
    slot(3)->score = 29999;
    pool.announceCrumb(hashOf(5), 17);
    EXPECT_EQ(links.sent, (Log{"crumb a 5 17", "crumb b 5 17"}));

    // An invited partner that is not connected is skipped.
    links.sent.clear();
    clients.removePeer(&a);
    // File 6 now matches the upload to c in the third slot. The crumb would also be due to the
    // invited partner a, but a has no connection to send it on.
    pool.announceCrumb(hashOf(6), 3);
    EXPECT_EQ(links.sent, (Log{"crumb c 6 3"}));
}

// A crumb verified on another thread (the hash thread re-checking a resumed
// download) reaches the slots only through the message queue, whose handler
// runs on the core thread; a message never handled frees its data.
TEST_F(UploadPoolTest, CrumbsFoundElsewhereAreAnnouncedOnTheCoreThread) {
    clients.addPeer(&a);
    FakeUpload same(hashOf(5), &a, log);
    slot(1)->upload = &same;
    MessageQ messages;
    TransferHandler handler;
    messages.setHandler(&handler, MSG_ANNOUNCE_CRUMB);
    CorePartialFileContext context(nullptr, nullptr, &pool, &messages);
    std::thread verifier([&context] { context.announceCrumb(hashOf(5), 17); });
    // Joining first makes sure the message is queued before the checks and that no other thread
    // touches the log of sent messages while they read it.
    verifier.join();
    EXPECT_TRUE(links.sent.empty());
    EXPECT_EQ(messages.pending(), 1);
    // The test thread plays the core thread here: the handler runs inside this call, and only then
    // is the crumb sent.
    messages.run(0);
    EXPECT_EQ(links.sent, (Log{"crumb a 5 17"}));
    context.announceCrumb(hashOf(5), 18);
    // The second crumb is dropped without being handled, so 18 must not appear among the sent
    // messages.
    messages.discardPending();
    EXPECT_EQ(links.sent, (Log{"crumb a 5 17"}));
    slot(1)->upload = nullptr;
    clients.removePeer(&a);
}

TEST_F(UploadPoolTest, PauseReachesOnlyUploadsOfThatFile) {
    pool.getSlotList()->append(factory.makeSlot());  // C
    slot(2)->addRef();
    FakeUpload x1(hashOf(1), &a, log), x2(hashOf(1), &b, log), y(hashOf(2), &c, log);
    slot(0)->upload = &x1;
    slot(1)->upload = &y;
    slot(2)->upload = &x2;
    // The flag is handed on unchanged, 1 to pause and 0 to resume, in slot order. The upload of
    // file 2 sits between the two matches and is passed over, and file 3 matches nothing.
    pool.pauseFile(hashOf(1), 1);
    pool.pauseFile(hashOf(1), 0);
    pool.pauseFile(hashOf(3), 1);
    EXPECT_EQ(log, (Log{"paused a 1", "paused b 1", "paused a 0", "paused b 0"}));
}

TEST(UploadPoolWire, PartRequestBodyMustBeWhole) {
    // A whole body takes 16 bytes of hash and six 4-byte numbers, 40 in all. The sizes cover an
    // empty body, a partial hash, a hash with no numbers and one byte too few.
    for (size_t size : {0, 1, 16, 39}) {
        std::vector<char> bytes(size, 1);
        zq_ram_file_class in(bytes.empty() ? nullptr : bytes.data(), static_cast<int>(size), 0);
        PartRequest r;
        EXPECT_FALSE(UploadPool::readPartRequest(&in, r)) << size;
    }
    // One byte more than needed: extra data at the end does not make the request fail.
    std::vector<char> bytes(41, 0);
    for (int i = 0; i < 16; i++) bytes[i] = static_cast<char>(i);
    // Puts 1 to 6 in the low bytes at offsets 16, 20 and so on up to 36. Reading back starts 1 to
    // 3 and ends 4 to 6 shows that the starts lie together before the ends, not in start and end
    // pairs.
    for (int k = 0; k < 6; k++) bytes[16 + 4 * k] = static_cast<char>(k + 1);  // little-endian
    zq_ram_file_class in(bytes.data(), 41, 0);
    PartRequest r;
    ASSERT_TRUE(UploadPool::readPartRequest(&in, r));
    EXPECT_EQ(r.fileHash[15], 15);
    EXPECT_EQ(r.starts[0], 1u);
    EXPECT_EQ(r.starts[2], 3u);
    EXPECT_EQ(r.ends[0], 4u);
    EXPECT_EQ(r.ends[2], 6u);
}

}  // namespace
