// What a source accepts and asks for: a data block is taken only from the
// connection that was asked for a range holding it;
// ranges found bad are asked for again at once; the waiting states give up a
// peer that never answers; and the source list of a download stays bounded and
// in random order without being reshuffled.
#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/bits/BoolArray.h"
#include "common/list/LL.h"
#include "download/sources/FileSource.h"
#include "download/sources/FileSourceState.h"
#include "download/sources/SourceContext.h"
#include "download/sources/SourceOrder.h"
#include "download/sources/SourceStates.h"
#include "tests/download/peer_capture.h"

namespace {

constexpr uint32_t USER_IP = 0x0100007F;
constexpr uint32_t OTHER_IP = 0x0200007F;
constexpr uint16_t USER_PORT = 4662;
constexpr uint32_t CRUMB = 486400;

// Ranges come from a list the test fills; what is sent and given back is noted.
class RangeContext : public SourceContext {
public:
    std::vector<std::string> log;
    std::deque<std::pair<uint32_t, uint32_t>> ranges;
    int transferring = 0;
    std::vector<Peer*> offers;
    bool overlaps = true;
    // Ranges whose bytes have all arrived, whatever `overlaps` says.
    std::vector<std::pair<uint32_t, uint32_t>> arrived;

    std::string joined() const {
        std::string out;
        for (const std::string& entry : log) out += (out.empty() ? "" : " ") + entry;
        return out;
    }
    void note(const std::string& s) { log.push_back(s); }

    void askForSlot(Peer*) override {}
    void removeUser(UserMeta*) override {}
    void removeConnection(Peer*) override { note("removeConnection"); }
    void removeAddress(uint32_t, uint16_t) override {}
    void removeIdServer(uint32_t, uint32_t) override {}
    bool findRecent(UserMeta*, UserMeta&, int&) override { return false; }
    bool roomToConnect() override { return true; }
    void noteConnectStart() override {}
    ConnectResult connectToUser(UserMeta*, Peer**) override { return CONNECT_NO_ROOM; }
    void transferStarted() override { transferring++; }
    void transferEnded() override { transferring--; }
    void offerSlot(Peer* peer) override {
        note("offerSlot");
        offers.push_back(peer);
    }
    bool sendSetRequestedFile(Peer*) override { return true; }
    void sendRequestParts(Peer*, const uint32_t starts[3], const uint32_t ends[3]) override {
        std::string text = "requestParts";
        for (int i = 0; i < 3; i++) text += " " + std::to_string(starts[i]) + "-" + std::to_string(ends[i]);
        note(text);
    }
    bool isWanted(BoolArray*) override { return true; }
    bool pickRange(BoolArray*, int, uint32_t, uint32_t& start, uint32_t& end) override {
        if (ranges.empty()) return false;
        start = ranges.front().first;
        end = ranges.front().second;
        ranges.pop_front();
        return true;
    }
    bool gapOverlaps(uint32_t start, uint32_t end) override {
        for (const auto& range : arrived)
            if (range.first <= start && end <= range.second) return false;
        return overlaps;
    }
    std::vector<FileSourceInterface*> sources() override { return {}; }
    void sendAskPartner(Peer*) override {}
    void sendRequestFileName(Peer*) override {}
    void changeWeight(BoolArray*, int) override {}
    PartnerManager* partners() override { return nullptr; }
    void refreshRange(uint32_t start, uint32_t end) override {
        note("refresh " + std::to_string(start) + "-" + std::to_string(end));
    }
    uint32_t crumbCount() override { return 40; }
};

struct UserPeer : CapturePeer {
    explicit UserPeer(uint32_t ip = USER_IP) : CapturePeer(ip, USER_PORT) { getUser()->verified = 1; }
    ~UserPeer() { clearSent(); }
};

UserMeta userAt(uint32_t ip) {
    UserMeta user;
    user.clientId = ip;
    user.port = USER_PORT;
    return user;
}

std::string requestsOf(FileSource& source) {
    uint32_t starts[3], ends[3];
    source.getRequests(starts, ends);
    std::string out;
    for (int i = 0; i < 3; i++) out += (i ? " " : "") + std::to_string(starts[i]) + "-" + std::to_string(ends[i]);
    return out;
}

// A source of the user on its connection that transfers with three requests:
// [0, 100), [100, 200) and the first half of crumb 1.
struct Transfer {
    RangeContext context;
    UserPeer own;
    UserPeer stranger{OTHER_IP};
    UserMeta user = userAt(USER_IP);
    FileSource source{&user, nullptr, &own, &context};

    Transfer() {
        context.ranges = {{0, 100}, {100, 200}, {CRUMB, CRUMB + CRUMB / 2}};
        source.setState(new FSS_Transfering(&source));
        context.log.clear();
    }
    ~Transfer() {
        source.setState(new FSS_BadSource(&source));
        for (Peer* peer : context.offers) peer->release("test");
    }
};

TEST(SourceRequests, ABlockIsTakenOnlyInsideARangeAskedOfItsConnection) {
    struct Case {
        const char* name;
        bool stranger;
        uint32_t start, end;
        bool accepted;
    };
    const Case cases[] = {
        {"inside the first range", false, 10, 60, true},
        {"the whole third range", false, CRUMB, CRUMB + CRUMB / 2, true},
        {"the same bytes from another connection", true, 10, 60, false},
        {"past the end of a range", false, 150, 250, false},
        {"across two ranges", false, 50, 150, false},
        {"outside every range", false, 1000, 2000, false},
        {"empty", false, 10, 10, false},
        {"backwards", false, 60, 10, false},
    };
    Transfer t;
    EXPECT_EQ(requestsOf(t.source), "0-100 100-200 486400-729600");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(t.source.acceptBlock(c.stranger ? &t.stranger : &t.own, c.start, c.end), c.accepted);
    }
    EXPECT_FALSE(t.source.acceptBlock(nullptr, 10, 60));
}

// The download's walk: the block is written when some source accepts it.
bool someSourceAsked(const std::vector<FileSource*>& sources, Peer* peer, uint32_t start, uint32_t end) {
    for (FileSource* source : sources)
        if (source->acceptBlock(peer, start, end)) return true;
    return false;
}

TEST(SourceRequests, ABlockIsWrittenOnlyForTheSourceThatAskedForIt) {
    struct Case {
        const char* name;
        bool stranger;
        uint32_t start, end;
        bool accepted;
    };
    Transfer t;
    RangeContext otherContext;
    UserMeta otherUser = userAt(OTHER_IP);
    FileSource other(&otherUser, nullptr, &t.stranger, &otherContext);
    other.setRequest(0, 5000, 6000);
    std::vector<FileSource*> sources = {&t.source, &other};

    const Case cases[] = {
        {"right source, inside its range", false, 0, 100, true},
        {"right source, other source's range", false, 5000, 6000, false},
        {"other source, its own range", true, 5000, 6000, true},
        {"other source, this source's range", true, 0, 100, false},
        {"outside every range", false, 300, 400, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(someSourceAsked(sources, c.stranger ? &t.stranger : &t.own, c.start, c.end), c.accepted);
    }
    other.setRequest(0, 0, 0);

    // The first range arrived whole: it is no longer asked for, but a second
    // copy that an honest peer had queued is still taken from it (and written
    // only where data is missing); from anyone else it is not.
    t.context.arrived = {{0, 100}};
    t.source.dataReceived(&t.own);
    EXPECT_EQ(requestsOf(t.source), "100-200 486400-729600 0-0");
    EXPECT_TRUE(t.source.acceptBlock(&t.own, 0, 100));
    EXPECT_FALSE(t.source.acceptBlock(&t.stranger, 0, 100));
    EXPECT_TRUE(t.source.acceptBlock(&t.own, 100, 200));
}

TEST(SourceRequests, OnlyTheLatestRangesThatLeftTheSlotsAreStillTaken) {
    Transfer t;
    // Each completed first range makes room for a new one; the oldest
    // completed ranges are forgotten past the kept number.
    for (uint32_t k = 0; k < FileSource::RELEASED_KEPT + 2; k++) {
        uint32_t start = 10000 + 1000 * k;
        t.context.ranges = {{start, start + 1000}};
        uint32_t starts[3], ends[3];
        t.source.getRequests(starts, ends);
        t.context.arrived.push_back({starts[0], ends[0]});
        t.source.dataReceived(&t.own);
    }
    EXPECT_FALSE(t.source.acceptBlock(&t.own, 0, 100)) << "completed longest ago";
    EXPECT_FALSE(t.source.acceptBlock(&t.own, 100, 200));
    EXPECT_TRUE(t.source.acceptBlock(&t.own, CRUMB, CRUMB + 100));
    EXPECT_TRUE(t.source.acceptBlock(&t.own, 15000, 16000));
}

TEST(SourceRequests, BlocksAlreadyOnTheWayForAGivenBackRangeAreStillTaken) {
    Transfer t;
    t.source.releaseRequest(1);
    EXPECT_EQ(t.context.joined(), "refresh 100-200");
    // The peer may have sent them before the new request reached it.
    EXPECT_TRUE(t.source.acceptBlock(&t.own, 100, 200));
    // Not from a later connection of the user.
    t.source.peerGone(&t.own);
    EXPECT_FALSE(t.source.acceptBlock(&t.own, 100, 200));
}

TEST(SourceRequests, AResetRangeIsAskedForAgainAtOnce) {
    Transfer t;
    // Crumb 0 failed its check: both requests inside it go back whole (the
    // crumb table keeps each byte once), the third stays in front, and the
    // free slots are asked for in the same call.
    t.context.ranges = {{0, CRUMB / 2}, {CRUMB / 2, CRUMB}};
    t.source.rangeReset(0, CRUMB);
    EXPECT_EQ(requestsOf(t.source), "486400-729600 0-243200 243200-486400");
    EXPECT_EQ(t.context.joined(), "refresh 0-100 refresh 100-200 requestParts 486400-729600 0-243200 243200-486400");
    // What the peer had already sent of the old ranges is still taken.
    EXPECT_TRUE(t.source.acceptBlock(&t.own, 100, 200));
}

TEST(SourceRequests, ARequestDroppedByAResetGoesBackWhole) {
    Transfer t;
    t.source.rangeReset(50, 150);
    // Nothing new to ask for: the peer still hears what is left.
    EXPECT_EQ(t.context.joined(), "refresh 0-100 refresh 100-200 requestParts 486400-729600 0-0 0-0");
    EXPECT_EQ(requestsOf(t.source), "486400-729600 0-0 0-0");
}

TEST(SourceRequests, ARangePickedAgainBeforeItsOwnResetIsNotLost) {
    // Two crumbs reset by one check, handled one after the other: while the
    // source takes in the first reset it picks the second crumb, which the
    // crumb table offers whole again. The second reset then drops that new
    // request, and its bytes must go back to the table: no one else holds them.
    Transfer t;
    t.context.ranges = {{2 * CRUMB, 3 * CRUMB}};
    t.source.rangeReset(CRUMB, 2 * CRUMB);
    EXPECT_EQ(requestsOf(t.source), "0-100 100-200 972800-1459200");
    t.context.log.clear();
    t.source.rangeReset(2 * CRUMB, 3 * CRUMB);
    EXPECT_EQ(t.context.joined(), "refresh 972800-1459200 requestParts 0-100 100-200 0-0");
    EXPECT_EQ(requestsOf(t.source), "0-100 100-200 0-0");
}

TEST(SourceRequests, AResetElsewhereChangesNothing) {
    Transfer t;
    t.source.rangeReset(200, CRUMB);
    t.source.rangeReset(CRUMB * 2, CRUMB * 3);
    t.source.rangeReset(500, 500);
    EXPECT_EQ(t.context.joined(), "");
    EXPECT_EQ(requestsOf(t.source), "0-100 100-200 486400-729600");
}

// A peer that never answers the question for its map: the waiting states give
// up after the limit, no sooner, and hold nothing afterwards.
TEST(SourceRequests, WaitingForAnAnswerEndsAfterTheLimit) {
    struct Case {
        const char* name;
        bool slotGranted;
        const char* actions;
    };
    const Case cases[] = {
        {"before a slot", false, ""},
        {"with a granted slot, which goes to the other downloads", true, "removeConnection offerSlot"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RangeContext context;
        UserPeer own;
        {
            UserMeta user = userAt(USER_IP);
            FileSource source(&user, nullptr, &own, &context);
            if (c.slotGranted)
                source.setState(new FSS_WaitForChunks(&source));
            else
                source.setState(new FSS_WaitForChunksBQ(&source));
            context.log.clear();
            int status = c.slotGranted ? SS_WAIT_CHUNKS : SS_WAIT_CHUNKS_BQ;
            EXPECT_EQ(own.getRefCount(), 1);
            for (int waited = 0; waited < SOURCE_ANSWER_LIMIT; waited += 1000) source.tick(1000);
            EXPECT_EQ(source.getStatus(), status) << "not before the limit";
            source.tick(1);
            EXPECT_EQ(source.getStatus(), SS_GONE);
            EXPECT_EQ(context.joined(), c.actions);
            // Only the slot offer still holds the connection, until it is handled.
            EXPECT_EQ(own.getRefCount(), c.slotGranted ? 1 : 0);
            for (Peer* peer : context.offers) peer->release("test");
            EXPECT_EQ(own.getRefCount(), 0);
        }
    }
}

TEST(SourceOrder, TheListStopsAtItsCap) {
    LL sources;
    std::vector<int> items(MAX_SOURCES_PER_DOWNLOAD + 50);
    int added = 0;
    for (int& item : items) {
        if (!hasRoomForSource(&sources)) continue;
        insertSourceAtRandom(&sources, &item);
        added++;
    }
    EXPECT_EQ(added, MAX_SOURCES_PER_DOWNLOAD);
    EXPECT_EQ(sources.getCount(), MAX_SOURCES_PER_DOWNLOAD);
    std::set<void*> distinct;
    for (LLNode* cursor = nullptr; void* element = LL::nextElement(&sources, cursor);) distinct.insert(element);
    EXPECT_EQ(distinct.size(), static_cast<size_t>(MAX_SOURCES_PER_DOWNLOAD));
    EXPECT_FALSE(hasRoomForSource(nullptr));
}

TEST(SourceOrder, ANewSourceLandsAnywhereInTheList) {
    // Over many tries, a source added to a list of three takes each of the
    // four places, and the three keep their order among themselves.
    int a = 0, b = 1, c = 2, added = 3;
    std::set<int> places;
    for (int round = 0; round < 400; round++) {
        LL sources;
        sources.append(&a);
        sources.append(&b);
        sources.append(&c);
        insertSourceAtRandom(&sources, &added);
        std::vector<int> order;
        for (LLNode* cursor = nullptr; void* element = LL::nextElement(&sources, cursor);)
            order.push_back(*static_cast<int*>(element));
        ASSERT_EQ(order.size(), 4u);
        int place = 0;
        std::vector<int> rest;
        for (int i = 0; i < 4; i++) {
            if (order[size_t(i)] == 3)
                place = i;
            else
                rest.push_back(order[size_t(i)]);
        }
        EXPECT_EQ(rest, (std::vector<int>{0, 1, 2}));
        places.insert(place);
    }
    EXPECT_EQ(places.size(), 4u);
}

}  // namespace
