// The source states with a stand-in source and world: every state's answer to
// each event (next state, actions, result) as tables, the timers and the growing
// back-off, the block requests and their take-over from slower sources, and the
// references the states hold on the user's connection (none leaked, none
// released twice).
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/bits/BoolArray.h"
#include "common/records/UserMeta.h"
#include "common/strings/XMLStringTable.h"
#include "core/MessageQ.h"
#include "download/peer/ClientPool.h"
#include "download/sources/CoreSourceContext.h"
#include "download/DLPool.h"
#include "download/sources/FileSource.h"
#include "download/sources/FileSourceState.h"
#include "download/peer/Peer.h"
#include "download/sources/SourceContext.h"
#include "download/sources/SourceStates.h"

namespace {

// Real source states run here against a FakeSource and a FakeContext. An event enters through the
// source and goes to its current state, which answers by calling the context, where actions are
// logged as words, or by giving the source a new state, whose enter() may act again. Table rows
// are played by runCases in a new World each and judged by status, log and result, after which
// references and the transferring count must be back at zero. The last tests turn to the core
// context: connect gate, slot offers sent as messages, and the transferring counter.
constexpr uint32_t USER_IP = 0x0100007F;   // 127.0.0.1, a high ID
// Differs from the user in the address alone; with the port equal, a comparison of ports only
// would take the stranger for the user.
constexpr uint32_t OTHER_IP = 0x0200007F;
constexpr uint16_t USER_PORT = 4662;
// callbackFailed is tried with this server and with the value one above it, to tell the user's
// server from another.
constexpr uint32_t SERVER_IP = 0x0500000A;
constexpr uint32_t CRUMBS = 40;
// Bytes in one crumb, so a position divided by this gives its crumb: 5 * CRUMB is the first byte
// of crumb 5 and 10 * CRUMB is 4864000.
constexpr uint32_t CRUMB = 486400;

// A connection whose receive rate the test sets.
class TestPeer : public Peer {
public:
    TestPeer(uint32_t ip, uint16_t port) : Peer(ip, port, true) {}
    // Writes the average directly, without any traffic. The transferring state reports this value
    // as its speed, and the take-over of ranges compares it with the speed of other sources.
    void setRate(double rate) { receiveAverage = rate; }
};

// Answers the states' questions from public fields that a test sets beforehand, and logs their
// actions in call order. Questions such as roomToConnect, findRecent, isWanted or pickRange leave
// no entry, and transferStarted and transferEnded move a counter instead. An expected log of ""
// therefore means that no action was taken, not that the context was never called.
class FakeContext : public SourceContext {
public:
    std::vector<std::string> log;
    bool room = true;
    bool recent = false;
    int recentRank = 0;
    // Answer to holdsRequest. While true a queued source waits on; false makes it leave the queue
    // at its next tick and ask afresh.
    bool held = true;
    ConnectResult result = CONNECT_STARTED;
    // Handed out by connectToUser with CONNECT_ALREADY and no other result. The fake adds no
    // reference to it, so a count of 1 afterwards was taken by the state.
    Peer* existing = nullptr;
    bool setRequestedSent = true;
    bool wanted = true;
    // Free ranges. pickRange takes from the front and FakeSource::releaseRequest appends at the
    // back, so a range given up by one source can be picked by another that shares this context.
    std::deque<std::pair<uint32_t, uint32_t>> ranges;
    // The size limit of each pickRange call, kept also for calls that find nothing.
    std::vector<uint32_t> limits;
    bool overlaps = true;
    // Ranges whose bytes are all here, whatever overlaps says.
    std::vector<std::pair<uint32_t, uint32_t>> complete;
    // Empty unless a test fills it, so in the tables there is no other source to take ranges from.
    std::vector<FileSourceInterface*> list;
    // Transferring states alive right now. It goes up and down with their construction and
    // destruction, and has to read 0 once the source has no state.
    int transferring = 0;
    // Each entry still carries the reference the state handed over, which is why a connection just
    // offered shows a count of 1 although its state has gone.
    std::vector<Peer*> offers;

    void note(const std::string& what) { log.push_back(what); }
    // Joins with single spaces and none in front. Entries with arguments contain spaces of their
    // own, as in "requestParts 0-9 0-0 0-0", so the result is meant to be compared whole and not
    // split again.
    std::string joined() const {
        std::string out;
        for (const std::string& entry : log) out += (out.empty() ? "" : " ") + entry;
        return out;
    }
    // The slot offers consume their reference, as the download pool does.
    void settleOffers() {
        // The list is emptied together with the releases, so the call in the World destructor,
        // coming after the one in runCases, releases nothing a second time.
        for (Peer* peer : offers) peer->release("test");
        offers.clear();
    }

    void askForSlot(Peer*) override { note("askForSlot"); }
    void removeUser(UserMeta*) override { note("removeUser"); }
    void removeConnection(Peer*) override { note("removeConnection"); }
    void removeAddress(uint32_t, uint16_t) override { note("removeAddress"); }
    void removeIdServer(uint32_t, uint32_t) override { note("removeIdServer"); }
    // Leaves record and rank untouched when nothing is remembered. Otherwise the record is the
    // asking user marked as verified; the mark lets a case see that the state took the record
    // over, since the source's own user starts without it.
    bool findRecent(UserMeta* user, UserMeta& record, int& rank) override {
        if (!recent) return false;
        record.assign(user);
        record.verified = 1;
        rank = recentRank;
        return true;
    }
    bool holdsRequest(UserMeta*) override { return held; }
    bool roomToConnect() override { return room; }
    void noteConnectStart() override { note("noteConnectStart"); }
    ConnectResult connectToUser(UserMeta*, Peer** out) override {
        // Logged before the outcome is looked at, so a refused or roomless attempt shows "connect"
        // just like one that started.
        note("connect");
        *out = result == CONNECT_ALREADY ? existing : nullptr;
        return result;
    }
    void transferStarted() override { transferring++; }
    void transferEnded() override { transferring--; }
    void offerSlot(Peer* peer) override {
        note("offerSlot");
        offers.push_back(peer);
    }
    // False plays a file too small for a map. No answer will come then, so the state has to assume
    // a full map instead of waiting for one.
    bool sendSetRequestedFile(Peer*) override {
        note("setRequestedFile");
        return setRequestedSent;
    }
    // Writes the three slots in order, the unused ones as 0-0, so the log shows how many requests
    // a message carries and also their places.
    void sendRequestParts(Peer*, const uint32_t starts[3], const uint32_t ends[3]) override {
        std::string text = "requestParts";
        for (int i = 0; i < 3; i++) text += " " + std::to_string(starts[i]) + "-" + std::to_string(ends[i]);
        note(text);
    }
    bool isWanted(BoolArray*) override { return wanted; }
    // Ignores the map and the limit and hands out whatever is first in line. A case must therefore
    // queue ranges that suit its source, and the limit can be checked only through limits. Start
    // and end stay untouched when nothing is left.
    bool pickRange(BoolArray*, int, uint32_t limit, uint32_t& start, uint32_t& end) override {
        limits.push_back(limit);
        if (ranges.empty()) return false;
        start = ranges.front().first;
        end = ranges.front().second;
        ranges.pop_front();
        return true;
    }
    // True means that bytes of the range are still lacking. An entry of complete counts only if
    // both ends equal those of the request; a range that merely lies inside a complete one falls
    // through to overlaps.
    bool gapOverlaps(uint32_t start, uint32_t end) override {
        for (const auto& range : complete)
            if (range.first == start && range.second == end) return false;
        return overlaps;
    }
    std::vector<FileSourceInterface*> sources() override { return list; }
    void sendAskPartner(Peer*) override { note("askPartner"); }
    void sendRequestFileName(Peer*) override { note("requestFileName"); }
    // No expected log below contains weight, crumbs, refresh or mapChanged, so a state that began
    // to call one of these during a table row would fail that row.
    void changeWeight(BoolArray*, int delta) override { note("weight " + std::to_string(delta)); }
    PartnerManager* partners() override { return nullptr; }
    void changeCrumbs(BoolArray*, BoolArray*, int delta) override { note("crumbs " + std::to_string(delta)); }
    void refreshRange(uint32_t start, uint32_t end) override {
        note("refresh " + std::to_string(start) + "-" + std::to_string(end));
    }
    uint32_t crumbCount() override { return CRUMBS; }
    void mapChanged() override { note("mapChanged"); }
    void sendHashSetRequest(Peer*) override { note("hashSetRequest"); }
};

// The source as the states see it, with the forwarding of the real one.
class FakeSource : public FileSource {
public:
    // The user gets both an address usable as a high ID and a server, so connectFailed can match
    // it by address and port, and callbackFailed by server and id. The first state is stored
    // directly and its enter() is not run.
    explicit FakeSource(FakeContext* context) : context(context), map(CRUMBS) {
        user.clientId = USER_IP;
        user.port = USER_PORT;
        user.serverIp = SERVER_IP;
        state = new FSS_Unasked(this);
    }
    ~FakeSource() override { delete state; }

    // Puts the source in a state without running its entry, as construction does.
    void install(FileSourceState* next) {
        // The caller has already constructed the new state, so for a moment both exist. States
        // take their reference on the connection at construction and give it back on deletion;
        // here that lets the count settle at one for a connection held by both.
        delete state;
        state = next;
    }
    FileSourceState* getState() { return state; }

    // States call this from inside their own methods, so the object deleted here still has a call
    // on the stack and must not touch its members after setState returns. enter() comes last, with
    // the new state in place, because it may switch again: a grant that finds nothing wanted runs
    // through transferring straight into no needed parts.
    void setState(FileSourceState* next) override {
        delete state;
        state = next;
        transitions++;
        next->enter();
    }
    void assumeFullPartMap() override {
        map.setAll(true);
        // Full and fresh go together: the map now counts as answered, and the decision that
        // follows asks for a slot instead of waiting for a map.
        fresh = true;
        context->note("assumeFull");
    }
    // Just empties the slots. Unlike releaseRequest it puts nothing back into the free ranges and
    // leaves no log entry.
    void releaseAllRequests() override {
        for (int i = 0; i < 3; i++) starts[i] = ends[i] = 0;
    }
    Peer* getConnection() override { return connection; }
    SourceContext* getContext() override { return context; }
    bool isMapFresh() override { return fresh; }
    int getRetryCount() override { return retries; }
    void setRetryCount(int count) override { retries = count; }
    void setQueueRank(uint32_t rank) override { queueRank = rank; }
    void setUser(UserMeta* other) override { user.assign(other); }
    void setRequest(int i, uint32_t start, uint32_t end) override {
        starts[i] = start;
        ends[i] = end;
    }
    Download* getDownload() override { return nullptr; }
    int getPartnerBackoff() override { return backoff; }
    void setPartnerBackoff(int ms) override { backoff = ms; }
    double getLastPartnerSpeed() override { return partnerSpeed; }
    void setLastPartnerSpeed(double speed) override { partnerSpeed = speed; }

    // From here on calls go to the current state as they come, except where the source looks at
    // the connection first: peerGone, newPeer and uploadAccepted do that themselves, so their
    // states hear nothing of a foreign connection.
    double speed() override { return state->speed(); }
    int getStatus() override { return state->getStatus(); }
    UserMeta* getUser() override { return &user; }
    int getQueueRank() override { return static_cast<int>(queueRank); }
    BoolArray* getPartMap() override { return &map; }
    void pause() override { state->pause(); }
    void cancel() override { state->cancel(); }
    void downloadDone() override { state->downloadDone(); }
    void diskFull() override { state->diskFull(); }
    void shutdown() override { state->shutdown(); }
    void resetRetries() override { state->resetRetries(); }
    void peerGone(Peer* peer) override {
        if (!peer || peer != connection) return;
        // The state is told while connection is still set, so it can deal with the reference it
        // holds; the pointer is cleared afterwards. By then the state may have been replaced,
        // which does not matter, as connection belongs to the source.
        state->peerLost();
        connection = nullptr;
    }
    // With a connection present, the same one is passed on and a different one is dropped. Without
    // one, the peer must be the source's user to be adopted, which resets the retries and makes
    // the map stale before the state decides what to do.
    void newPeer(Peer* peer) override {
        if (connection) {
            if (peer == connection) state->newPeer(peer);
            return;
        }
        if (!peer || !peer->isUser(&user)) return;
        connection = peer;
        retries = 0;
        // A map from an earlier connection no longer counts, so the state will ask for a new one.
        // Cases that need a fresh map at this point set the fields by hand and call the state
        // directly.
        fresh = false;
        user.assign(peer->getUser());
        state->newPeer(peer);
    }
    bool queued(Peer* peer) override { return state->queued(peer); }
    void placeInQueue(Peer* peer, int rank) override { state->placeInQueue(peer, rank); }
    bool noFile(Peer* peer) override { return state->noFile(peer); }
    bool tryConnect() override { return state->tryConnect(); }
    bool useOwnConnection() override { return state->useOwnConnection(); }
    void dataReceived(Peer* peer) override { state->dataReceived(peer); }
    // The state's own uploadAccepted takes no peer, so this comparison is what keeps a slot
    // granted on another connection from starting a transfer here.
    bool uploadAccepted(Peer* peer) override { return peer == connection && state->uploadAccepted(); }
    bool callbackFailed(uint32_t serverIp, uint32_t clientId) override {
        return state->callbackFailed(serverIp, clientId);
    }
    bool connectFailed(uint32_t ip, uint16_t port) override { return state->connectFailed(ip, port); }
    void getRequests(uint32_t s[3], uint32_t e[3]) override {
        for (int i = 0; i < 3; i++) {
            s[i] = starts[i];
            e[i] = ends[i];
        }
    }
    void requestChunks() override { state->requestChunks(); }
    void releaseRequest(int i) override {
        // Back to the crumb table, where the next pick finds it.
        context->ranges.push_back({starts[i], ends[i]});
        starts[i] = ends[i] = 0;
        for (int j = 1; j >= 0; j--) {
            if (ends[j] == 0 && ends[j + 1] != 0) {
                starts[j] = starts[j + 1];
                ends[j] = ends[j + 1];
                starts[j + 1] = ends[j + 1] = 0;
            }
        }
        context->note("released " + std::to_string(i));
    }
    bool tick(int elapsed) override { return state->tick(elapsed); }

    FakeContext* context;
    // Owned by the source: install, setState and the destructor delete it. Null is allowed and is
    // how tests take the last state away.
    FileSourceState* state = nullptr;
    UserMeta user;
    BoolArray map;
    bool fresh = false;
    int retries = 0;
    int backoff = 0;
    double partnerSpeed = 0.0;
    // 0 stands for no place in the user's queue, which a queued source treats differently from a
    // real rank: it does not wait for its turn.
    uint32_t queueRank = 0;
    Peer* connection = nullptr;
    // The three request slots, with used ones meant to stand in front. An end of 0 marks a slot as
    // empty, whatever its start says.
    uint32_t starts[3] = {0, 0, 0};
    uint32_t ends[3] = {0, 0, 0};
    int transitions = 0;
};

// One world per case: the user's connection, a stranger's and the source.
struct World {
    // Members are destroyed from the bottom up, so the source goes first. Its state still needs
    // the connection and the context when it is deleted, and both must therefore stay declared
    // above it.
    FakeContext context;
    TestPeer own{USER_IP, USER_PORT};
    TestPeer stranger{OTHER_IP, USER_PORT};
    FakeSource source{&context};

    // The user has all parts unless a case clears some, so it is the context's wanted that decides
    // whether there is something to ask for.
    World() { source.map.setAll(true); }
    ~World() {
        // The state is removed before the offers are settled, so whatever reference it holds
        // itself is gone first and settleOffers is left with those that were handed over.
        source.install(nullptr);
        context.settleOffers();
    }
    // Sets the field and tells no state. It has to come before the state is made, because a state
    // takes its reference on the connection it finds at construction; one made earlier needs
    // refPeer.
    void connect() { source.connection = &own; }
};

using Maker = std::function<FileSourceState*(FileSource*)>;
// Gives a factory and not a state, because a state needs its source, and that exists only once the
// row's World has been built.
template <typename S>
Maker make() {
    return [](FileSource* s) -> FileSourceState* { return new S(s); };
}

// One row of a table. The state is made after the connection and the setup, then the event runs,
// and next, actions and result are what must be seen afterwards. Many events fold further checks
// into their result, such as a reference count or a queue rank, so a wrong result may come from
// those and not from the call itself.
struct Case {
    const char* name;
    Maker state;
    bool connected;
    std::function<void(World&)> setup;
    // The event; its boolean result (events without one report true).
    std::function<bool(World&)> event;
    int next;
    const char* actions;
    bool result;
};

bool tick(World& w, int ms) { return w.source.tick(ms); }

// The state is put in by install and not by setState, so its enter() does not run and the log
// holds just what the event caused. A row about what happens on entry has to start one state
// earlier and reach the wanted one through an event.
void runCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The block gives each row its own World, so log, free ranges and counts cannot carry
            // over to the next one.
            World w;
            if (c.connected) w.connect();
            if (c.setup) c.setup(w);
            w.source.install(c.state(&w.source));
            bool result = c.event(w);
            EXPECT_EQ(w.source.getStatus(), c.next);
            EXPECT_EQ(w.context.joined(), c.actions);
            EXPECT_EQ(result, c.result);
            // Whatever the path, leaving the source drops every reference.
            w.source.install(nullptr);
            w.context.settleOffers();
            // Counted after the state is removed and the offers are settled, since each of those
            // may rightly hold a reference until then. What remains would be a leak.
            EXPECT_EQ(w.own.getRefCount(), 0);
            EXPECT_EQ(w.context.transferring, 0);
        }
    }
}

// fresh already starts as false in FakeSource; this only spells the default out for rows that
// depend on it.
auto stale = [](World& w) { w.source.fresh = false; };
auto freshMap = [](World& w) { w.source.fresh = true; };
// A place in the user's queue, to wait for.
auto ranked = [](World& w) { w.source.queueRank = 5; };

// tryConnect answers true even where the source stays unasked: it has had its turn, which says
// nothing about a connection. noteConnectStart comes before connect, so an attempt that is refused
// or finds the client pool full has been noted too. Without room, or with a remembered place in
// the queue, neither of the two is logged.
TEST(FileSourceStateTest, UnaskedTransitions) {
    runCases({
        {"no room to connect: tried, nothing else", make<FSS_Unasked>(), false,
         [](World& w) { w.context.room = false; }, [](World& w) { return w.source.tryConnect(); }, SS_UNASKED, "", true},
        {"asked recently: queued without connecting", make<FSS_Unasked>(), false,
         [](World& w) { w.context.recent = true; w.context.recentRank = 17; },
         [](World& w) { return w.source.tryConnect() && w.source.queueRank == 17 && w.source.user.verified == 1; },
         SS_ON_QUEUE, "", true},
        {"self or refused callback", make<FSS_Unasked>(), false, [](World& w) { w.context.result = CONNECT_REFUSED; },
         [](World& w) { return w.source.tryConnect(); }, SS_BAD_SOURCE, "noteConnectStart connect", true},
        {"both low IDs", make<FSS_Unasked>(), false, [](World& w) { w.context.result = CONNECT_BOTH_LOW; },
         [](World& w) { return w.source.tryConnect(); }, SS_GONE, "noteConnectStart connect", true},
        {"connecting", make<FSS_Unasked>(), false, [](World& w) { w.context.result = CONNECT_STARTED; },
         [](World& w) { return w.source.tryConnect(); }, SS_WAIT_CONNECTION, "noteConnectStart connect", true},
        {"no room in the client pool", make<FSS_Unasked>(), false, [](World& w) { w.context.result = CONNECT_NO_ROOM; },
         [](World& w) { return w.source.tryConnect(); }, SS_UNASKED, "noteConnectStart connect", true},
        {"already connected: the connection is adopted and the map asked for", make<FSS_Unasked>(), false,
         [](World& w) { w.context.result = CONNECT_ALREADY; w.context.existing = &w.own; },
         [](World& w) { return w.source.tryConnect() && w.source.connection == &w.own && w.own.getRefCount() == 1; },
         SS_WAIT_CHUNKS_BQ, "noteConnectStart connect setRequestedFile", true},
        // A user that connected to us opens no connection: no gate, no room asked.
        {"own connection: taken up at once", make<FSS_Unasked>(), true, [](World& w) { w.context.room = false; },
         [](World& w) { return w.source.useOwnConnection() && w.own.getRefCount() == 1; }, SS_WAIT_CHUNKS_BQ,
         "setRequestedFile", true},
        {"own connection, fresh map with wanted parts: a slot asked for", make<FSS_Unasked>(), true, freshMap,
         [](World& w) { return w.source.useOwnConnection(); }, SS_ON_QUEUE, "askForSlot", true},
        {"own connection, asked recently: queued without asking again", make<FSS_Unasked>(), true,
         [](World& w) { w.context.recent = true; w.context.recentRank = 9; },
         [](World& w) { return w.source.useOwnConnection() && w.source.queueRank == 9; }, SS_ON_QUEUE, "", true},
        // No place in the user's queue to wait for: the user is reached instead.
        {"asked recently without a place, not connected: connects", make<FSS_Unasked>(), false,
         [](World& w) { w.context.recent = true; w.context.recentRank = 0; w.context.result = CONNECT_STARTED; },
         [](World& w) { return w.source.tryConnect(); }, SS_WAIT_CONNECTION, "noteConnectStart connect", true},
        {"no connection: waits for its turn to connect", make<FSS_Unasked>(), false, nullptr,
         [](World& w) { return w.source.useOwnConnection(); }, SS_UNASKED, "", false},
        {"queue rank from the user", make<FSS_Unasked>(), false, nullptr,
         [](World& w) { w.source.placeInQueue(&w.own, 4); return w.source.queueRank == 4; }, SS_ON_QUEUE, "", true},
        {"queue rank from another user", make<FSS_Unasked>(), false, nullptr,
         [](World& w) { w.source.placeInQueue(&w.stranger, 4); return w.source.queueRank == 0; }, SS_UNASKED, "", true},
        {"peer lost", make<FSS_Unasked>(), true, nullptr, [](World& w) { w.source.peerGone(&w.own); return true; },
         SS_UNASKED, "", true},
        {"connect failed to the user", make<FSS_Unasked>(), false, nullptr,
         [](World& w) { return w.source.connectFailed(USER_IP, USER_PORT); }, SS_GONE, "removeAddress", true},
        {"connect failed elsewhere", make<FSS_Unasked>(), false, nullptr,
         [](World& w) { return w.source.connectFailed(OTHER_IP, USER_PORT); }, SS_UNASKED, "", false},
        {"cancel", make<FSS_Unasked>(), false, nullptr, [](World& w) { w.source.cancel(); return true; },
         SS_BAD_SOURCE, "removeUser", true},
        {"download done", make<FSS_Unasked>(), false, nullptr, [](World& w) { w.source.downloadDone(); return true; },
         SS_BAD_SOURCE, "removeUser", true},
        {"disk full pauses, which does nothing", make<FSS_Unasked>(), false, nullptr,
         [](World& w) { w.source.diskFull(); w.source.shutdown(); return true; }, SS_UNASKED, "", true},
        {"slot granted unasked", make<FSS_Unasked>(), true, [](World& w) { w.context.ranges = {{0, 9}}; },
         [](World& w) { return w.source.uploadAccepted(&w.own) && w.own.getRefCount() == 1; }, SS_TRANSFERRING,
         "requestParts 0-9 0-0 0-0", true},
        {"slot granted on another connection", make<FSS_Unasked>(), true, nullptr,
         [](World& w) { return !w.source.uploadAccepted(&w.stranger); }, SS_UNASKED, "", true},
        {"reset retries", make<FSS_Unasked>(), false, [](World& w) { w.source.retries = 3; },
         [](World& w) { w.source.resetRetries(); return w.source.retries == 0; }, SS_UNASKED, "", true},
    });
}

// Two answers decide what a connected source does. With a fresh map, isWanted chooses between
// asking for a slot and no needed parts; with a stale one the map is asked for first. If that
// cannot be done, a full map is assumed and the same decision is taken on it, which gives
// "setRequestedFile assumeFull askForSlot".
TEST(FileSourceStateTest, DecisionOnAConnection) {
    // Goes through the source, which checks the user and makes the map stale. Rows that call
    // getState()->newPeer skip that step and keep the freshness they set.
    auto arrive = [](World& w) {
        w.source.newPeer(&w.own);
        return true;
    };
    runCases({
        {"fresh map, something wanted", make<FSS_WaitForConnection>(), true, freshMap,
         [](World& w) { w.source.getState()->newPeer(&w.own); return true; }, SS_ON_QUEUE, "askForSlot", true},
        {"fresh map, nothing wanted", make<FSS_WaitForConnection>(), false,
         [](World& w) { w.context.wanted = false; }, [](World& w) {
             // Adoption makes the map stale; a fresh one is what decides here.
             w.source.connection = &w.own;
             w.source.fresh = true;
             w.source.getState()->newPeer(&w.own);
             return true;
         },
         SS_NO_NEEDED, "", true},
        {"stale map: the map is asked for", make<FSS_WaitForConnection>(), false, nullptr, arrive,
         SS_WAIT_CHUNKS_BQ, "setRequestedFile", true},
        {"file too small for a map: full map assumed", make<FSS_WaitForConnection>(), false,
         [](World& w) { w.context.setRequestedSent = false; }, arrive, SS_ON_QUEUE,
         "setRequestedFile assumeFull askForSlot", true},
        {"another user's connection is ignored", make<FSS_WaitForConnection>(), false, nullptr,
         [](World& w) { w.source.newPeer(&w.stranger); return w.source.connection == nullptr; }, SS_WAIT_CONNECTION,
         "", true},
        {"a null connection does nothing", make<FSS_WaitForConnection>(), false, nullptr,
         [](World& w) { w.source.getState()->newPeer(nullptr); return true; }, SS_WAIT_CONNECTION, "", true},
    });
}

// Ticks add up and the limit itself still belongs to the wait: 120,000 + 120,000 ms keeps waiting
// and one more millisecond gives SS_GONE. The kind of failure matters: a failed callback ends the
// source for good as SS_BAD_SOURCE, while a failed connect or a timeout leads to SS_GONE, from
// where it is tried again later.
TEST(FileSourceStateTest, WaitForConnectionTransitions) {
    runCases({
        {"within 240,000 ms", make<FSS_WaitForConnection>(), false, nullptr,
         [](World& w) { return tick(w, 120000) && tick(w, 120000); }, SS_WAIT_CONNECTION, "", true},
        {"past 240,000 ms", make<FSS_WaitForConnection>(), false, nullptr,
         [](World& w) { return tick(w, 120000) && tick(w, 120001); }, SS_GONE, "", true},
        {"callback failed for the user", make<FSS_WaitForConnection>(), false, nullptr,
         [](World& w) { return w.source.callbackFailed(SERVER_IP, USER_IP); }, SS_BAD_SOURCE, "removeIdServer", true},
        {"callback failed on another server", make<FSS_WaitForConnection>(), false, nullptr,
         [](World& w) { return w.source.callbackFailed(SERVER_IP + 1, USER_IP); }, SS_WAIT_CONNECTION, "", false},
        {"connect failed to the user", make<FSS_WaitForConnection>(), false, nullptr,
         [](World& w) { return w.source.connectFailed(USER_IP, USER_PORT); }, SS_GONE, "removeAddress", true},
        {"tries no second connection", make<FSS_WaitForConnection>(), false, nullptr,
         [](World& w) { return !w.source.tryConnect(); }, SS_WAIT_CONNECTION, "", true},
    });
}

// No slot is held in this state, so its exits log no offerSlot and simply drop the reference: the
// count is 0 after a timeout or a map without wanted crumbs. FSS_WaitForChunks, which does hold a
// slot, offers it in the same situations. A grant may come before the map does, and ranges are
// then requested at once.
TEST(FileSourceStateTest, WaitForChunksBQTransitions) {
    runCases({
        {"map with wanted crumbs", make<FSS_WaitForChunksBQ>(), true, nullptr,
         [](World& w) { w.source.getState()->partMapChanged(); return w.own.getRefCount() == 1; }, SS_ON_QUEUE,
         "askForSlot", true},
        {"map without wanted crumbs", make<FSS_WaitForChunksBQ>(), true, [](World& w) { w.context.wanted = false; },
         [](World& w) { w.source.getState()->partMapChanged(); return w.own.getRefCount() == 0; }, SS_NO_NEEDED, "",
         true},
        {"no such file on the connection", make<FSS_WaitForChunksBQ>(), true, nullptr,
         [](World& w) { return w.source.noFile(&w.own); }, SS_BAD_SOURCE, "", true},
        {"no such file elsewhere", make<FSS_WaitForChunksBQ>(), true, nullptr,
         [](World& w) { return w.source.noFile(&w.stranger); }, SS_WAIT_CHUNKS_BQ, "", false},
        {"connection lost", make<FSS_WaitForChunksBQ>(), true, nullptr,
         [](World& w) { w.source.peerGone(&w.own); return w.source.connection == nullptr; }, SS_GONE, "", true},
        {"still waiting at the answer limit", make<FSS_WaitForChunksBQ>(), true, nullptr,
         [](World& w) { return tick(w, FSS_WaitForChunksBQ::LIMIT); }, SS_WAIT_CHUNKS_BQ, "", true},
        {"no answer within the limit", make<FSS_WaitForChunksBQ>(), true, nullptr,
         [](World& w) { return tick(w, FSS_WaitForChunksBQ::LIMIT + 1) && w.own.getRefCount() == 0; }, SS_GONE, "",
         true},
        {"slot granted", make<FSS_WaitForChunksBQ>(), true,
         [](World& w) { w.context.ranges = {{0, 100}}; },
         [](World& w) { return w.source.uploadAccepted(&w.own) && w.context.transferring == 1; }, SS_TRANSFERRING,
         "requestParts 0-100 0-0 0-0", true},
    });
}

// The longest wait depends on whether the user is verified: 900,000 ms if not, 43,200,000 ms if
// so. The row for the verified user first ticks 900,001 ms to show that the short limit does not
// apply, then 42,299,999 ms more to stand exactly on the long one and still be queued. The timing
// rows without a connection set a rank, because a source with rank 0 would leave at its first
// tick.
TEST(FileSourceStateTest, OnQueueTransitions) {
    runCases({
        {"pause leaves the queue", make<FSS_OnQueue>(), true, nullptr,
         [](World& w) { w.source.pause(); return true; }, SS_UNASKED, "removeUser", true},
        {"disk full pauses", make<FSS_OnQueue>(), true, nullptr,
         [](World& w) { w.source.diskFull(); return true; }, SS_UNASKED, "removeUser", true},
        {"unverified user, 900,000 ms", make<FSS_OnQueue>(), false, ranked, [](World& w) { return tick(w, 900000); },
         SS_ON_QUEUE, "", true},
        {"unverified user, past 900,000 ms", make<FSS_OnQueue>(), false, ranked,
         [](World& w) { return tick(w, 900000) && tick(w, 1); }, SS_UNASKED, "", true},
        {"verified user waits on", make<FSS_OnQueue>(), false, [](World& w) { ranked(w); w.source.user.verified = 1; },
         [](World& w) { return tick(w, 900001) && tick(w, 43200000 - 900001); }, SS_ON_QUEUE, "", true},
        {"verified user, past 12 hours", make<FSS_OnQueue>(), false, [](World& w) { ranked(w); w.source.user.verified = 1; },
         [](World& w) { return tick(w, 43200000) && tick(w, 1); }, SS_UNASKED, "", true},
        {"does not connect", make<FSS_OnQueue>(), false, nullptr, [](World& w) { return !w.source.tryConnect(); },
         SS_ON_QUEUE, "", true},
        {"its connection is not taken up again", make<FSS_OnQueue>(), true, nullptr,
         [](World& w) { return !w.source.useOwnConnection(); }, SS_ON_QUEUE, "", true},
        {"the request it waited on is forgotten: asks afresh", make<FSS_OnQueue>(), true,
         [](World& w) { w.context.held = false; }, [](World& w) { return tick(w, 1); }, SS_UNASKED, "", true},
        {"connection lost: stays queued", make<FSS_OnQueue>(), true, nullptr,
         [](World& w) {
             w.source.peerGone(&w.own);
             // The queued state does not release on a lost connection, unlike the states that
             // leave for SS_GONE, whose rows need no release by hand. It must also forget the
             // pointer: after the release below, deleting the state has to leave the count at 0.
             bool kept = w.own.getRefCount() == 1;
             // The going connection is deleted with the count it had; the test's stays.
             w.own.release("deleted");
             return kept && w.source.connection == nullptr;
         },
         SS_ON_QUEUE, "", true},
        {"slot granted", make<FSS_OnQueue>(), true, [](World& w) { w.context.ranges = {{0, 10}, {10, 20}}; },
         [](World& w) { return w.source.uploadAccepted(&w.own); }, SS_TRANSFERRING, "requestParts 0-10 10-20 0-0",
         true},
        {"rank on the connection lets it go after the hold", make<FSS_OnQueue>(), true, nullptr,
         [](World& w) {
             // The reference outlives the rank for a while: it is still held after
             // HOLD_AFTER_RANK_MS - 1 and is gone with the next millisecond. This hold ends on its
             // limit, whereas the waits above end only when theirs is passed.
             w.source.placeInQueue(&w.own, 9);
             bool held = w.source.queueRank == 9 && w.own.getRefCount() == 1;
             tick(w, FSS_OnQueue::HOLD_AFTER_RANK_MS - 1);
             bool stillHeld = w.own.getRefCount() == 1;
             tick(w, 1);
             return held && stillHeld && w.own.getRefCount() == 0;
         },
         SS_ON_QUEUE, "", true},
        {"slot offered right behind the rank: the connection was kept", make<FSS_OnQueue>(), true,
         [](World& w) { w.context.ranges = {{0, 10}}; },
         [](World& w) {
             // 50 ms lies within the hold. Had the connection been let go together with the rank,
             // the count would be 0 here and the grant would find nothing held.
             w.source.placeInQueue(&w.own, 3);
             tick(w, 50);
             return w.own.getRefCount() == 1 && w.source.uploadAccepted(&w.own);
         },
         SS_TRANSFERRING, "requestParts 0-10 0-0 0-0", true},
        // Rank 0 is no place in the queue (the user serves another of our
        // downloads on this connection): the ranges are asked on the slot held.
        {"connected without a place: asks on the slot held", make<FSS_OnQueue>(), true,
         [](World& w) { w.context.ranges = {{0, 10}}; },
         [](World& w) { return tick(w, FSS_OnQueue::UNRANKED_WAIT_MS) && w.source.getStatus() == SS_ON_QUEUE && tick(w, 1); },
         SS_TRANSFERRING, "requestParts 0-10 0-0 0-0", true},
        {"not connected, no place: reaches the user again", make<FSS_OnQueue>(), false, nullptr,
         [](World& w) { return tick(w, 1); }, SS_UNASKED, "", true},
        {"connected with a place: waits for its turn", make<FSS_OnQueue>(), true, nullptr,
         [](World& w) {
             // The same total time sends a source without a rank on to transferring; with rank 4
             // it changes nothing.
             w.source.placeInQueue(&w.own, 4);
             return tick(w, FSS_OnQueue::UNRANKED_WAIT_MS + 1);
         },
         SS_ON_QUEUE, "", true},
        {"rank on another connection", make<FSS_OnQueue>(), true, nullptr,
         [](World& w) {
             // A source with a connection takes a rank from that one alone, so the stranger's 9
             // leaves both the rank and the reference as they were. The next row has no
             // connection, and there the user's own peer is accepted.
             w.source.placeInQueue(&w.stranger, 9);
             return w.source.queueRank == 0 && w.own.getRefCount() == 1;
         },
         SS_ON_QUEUE, "", true},
        {"rank for a source without connection", make<FSS_OnQueue>(), false, nullptr,
         [](World& w) { w.source.placeInQueue(&w.own, 2); return w.source.queueRank == 2; }, SS_ON_QUEUE, "", true},
        {"cancel", make<FSS_OnQueue>(), true, nullptr, [](World& w) { w.source.cancel(); return true; },
         SS_BAD_SOURCE, "removeUser", true},
        {"no needed parts", make<FSS_OnQueue>(), true, nullptr,
         [](World& w) { w.source.getState()->noNeededParts(); return true; }, SS_NO_NEEDED, "", true},
    });
}

// This state holds a slot while it waits for a map, so leaving it on a living connection hands the
// slot on: cancel, shut-down, a missing file, a map without wanted crumbs and the timeout all log
// offerSlot. The reference travels with the offer, hence the count of 1 after the state has gone.
// A lost connection or the answer that there is no slot leaves nothing to offer.
TEST(FileSourceStateTest, WaitForChunksTransitions) {
    runCases({
        {"cancel offers the slot", make<FSS_WaitForChunks>(), true, nullptr,
         [](World& w) { w.source.cancel(); return w.own.getRefCount() == 1; }, SS_BAD_SOURCE, "removeUser offerSlot",
         true},
        {"shut-down offers the slot", make<FSS_WaitForChunks>(), true, nullptr,
         [](World& w) { w.source.shutdown(); return true; }, SS_BAD_SOURCE, "removeUser offerSlot", true},
        {"map with wanted crumbs", make<FSS_WaitForChunks>(), true, [](World& w) { w.context.ranges = {{5, 9}}; },
         [](World& w) { w.source.getState()->partMapChanged(); return true; }, SS_TRANSFERRING,
         "askForSlot requestParts 5-9 0-0 0-0", true},
        {"map without wanted crumbs gives the slot up", make<FSS_WaitForChunks>(), true,
         [](World& w) { w.context.wanted = false; },
         [](World& w) { w.source.getState()->partMapChanged(); return true; }, SS_NO_NEEDED, "offerSlot", true},
        {"no slot after all", make<FSS_WaitForChunks>(), true, nullptr,
         [](World& w) { return w.source.queued(&w.own); }, SS_ON_QUEUE, "", true},
        {"no slot on another connection", make<FSS_WaitForChunks>(), true, nullptr,
         [](World& w) { return w.source.queued(&w.stranger); }, SS_WAIT_CHUNKS, "", false},
        {"no such file", make<FSS_WaitForChunks>(), true, nullptr, [](World& w) { return w.source.noFile(&w.own); },
         SS_BAD_SOURCE, "offerSlot", true},
        {"connection lost", make<FSS_WaitForChunks>(), true, nullptr,
         [](World& w) { w.source.peerGone(&w.own); return true; }, SS_GONE, "", true},
        {"still waiting at the answer limit", make<FSS_WaitForChunks>(), true, nullptr,
         [](World& w) { return tick(w, FSS_WaitForChunks::LIMIT); }, SS_WAIT_CHUNKS, "", true},
        {"no answer within the limit gives the slot up", make<FSS_WaitForChunks>(), true, nullptr,
         [](World& w) { return tick(w, FSS_WaitForChunks::LIMIT + 1) && w.own.getRefCount() == 1; }, SS_GONE,
         "removeConnection offerSlot", true},
    });
}

// How much is forgotten depends on the way out. Cancel, shut-down and a finished download drop the
// user and end the source; pause and a full disk drop just the connection's request and go back to
// SS_UNASKED. All five offer the slot. Idle time is counted from the last data: 300,000 ms twice
// would pass the limit of 360,000, yet the source goes on because dataReceived lies between them.
TEST(FileSourceStateTest, TransferingTransitions) {
    auto transferring = [](FileSource* s) -> FileSourceState* { return new FSS_Transfering(s); };
    runCases({
        {"no slot: back in the queue", transferring, true, nullptr, [](World& w) { return w.source.queued(&w.own); },
         SS_ON_QUEUE, "", true},
        {"no slot on another connection", transferring, true, nullptr,
         [](World& w) { return w.source.queued(&w.stranger); }, SS_TRANSFERRING, "", false},
        {"no such file", transferring, true, nullptr, [](World& w) { return w.source.noFile(&w.own); },
         SS_BAD_SOURCE, "offerSlot", true},
        {"connection lost", transferring, true, nullptr,
         [](World& w) { w.source.peerGone(&w.own); return w.context.transferring == 0; }, SS_GONE,
         "removeConnection", true},
        {"cancel", transferring, true, nullptr, [](World& w) { w.source.cancel(); return true; }, SS_BAD_SOURCE,
         "removeUser offerSlot", true},
        {"shut-down", transferring, true, nullptr, [](World& w) { w.source.shutdown(); return true; },
         SS_BAD_SOURCE, "removeUser offerSlot", true},
        {"download done", transferring, true, nullptr, [](World& w) { w.source.downloadDone(); return true; },
         SS_BAD_SOURCE, "removeUser offerSlot", true},
        {"pause", transferring, true, nullptr, [](World& w) { w.source.pause(); return true; }, SS_UNASKED,
         "removeConnection offerSlot", true},
        {"disk full", transferring, true, nullptr, [](World& w) { w.source.diskFull(); return true; }, SS_UNASKED,
         "removeConnection offerSlot", true},
        {"a failed connection elsewhere is not ours", transferring, true, nullptr,
         [](World& w) { return w.source.connectFailed(USER_IP, USER_PORT); }, SS_TRANSFERRING, "", false},
        {"idle 360,000 ms", transferring, true, nullptr, [](World& w) { return tick(w, 360000); }, SS_TRANSFERRING,
         "", true},
        {"idle past 360,000 ms", transferring, true, nullptr,
         [](World& w) { return tick(w, 360000) && tick(w, 1); }, SS_UNASKED, "", true},
        {"data resets the idle time", transferring, true, nullptr,
         [](World& w) { return tick(w, 300000) && (w.source.dataReceived(&w.own), tick(w, 300000)); },
         SS_TRANSFERRING, "", true},
        {"nothing needed with a fresh map", transferring, true, freshMap,
         [](World& w) { w.source.getState()->noNeededParts(); return true; }, SS_NO_NEEDED, "offerSlot", true},
        {"nothing needed with a stale map", transferring, true, stale,
         [](World& w) { w.source.getState()->noNeededParts(); return true; }, SS_WAIT_CHUNKS, "setRequestedFile",
         true},
        {"nothing needed, file too small for a map", transferring, true,
         [](World& w) {
             // Both answers are needed. Since no map can be asked for, a full one is assumed, and
             // since nothing in it is wanted either, the slot is given up.
             w.context.setRequestedSent = false;
             w.context.wanted = false;
         },
         [](World& w) { w.source.getState()->noNeededParts(); return true; }, SS_NO_NEEDED,
         "setRequestedFile assumeFull offerSlot", true},
        {"entry finds nothing to request", make<FSS_OnQueue>(), true,
         [](World& w) {
             // The row starts in the queue because the requests under test are made on entry: the
             // grant brings in FSS_Transfering through setState, which runs enter(), while a state
             // installed by runCases never enters.
             w.source.fresh = true;
             w.context.wanted = false;
         },
         [](World& w) { return w.source.uploadAccepted(&w.own); }, SS_NO_NEEDED, "offerSlot", true},
        // Every range it could send is asked of others for now: the slot is
        // kept, and the source asks again at its next tick.
        {"entry finds all it could ask asked of others", make<FSS_OnQueue>(), true, freshMap,
         [](World& w) {
             // At the grant something is wanted but no range is free, so the source stays without
             // sending a message. Range 7-9 turns up afterwards and the tick asks for it, which is
             // why the log shows a single requestParts.
             bool kept = w.source.uploadAccepted(&w.own) && w.source.getStatus() == SS_TRANSFERRING;
             w.context.ranges = {{7, 9}};
             return kept && tick(w, 100);
         },
         SS_TRANSFERRING, "requestParts 7-9 0-0 0-0", true},
    });
}

// A false result from tick tells the owner to delete the source, and the bad source is the state
// that gives it. The gone source and the one without needed parts live on and return to SS_UNASKED
// when something changes. When the user connects to a gone source, the connection is kept but not
// used at once: the log stays empty, and the unasked state takes it up later.
TEST(FileSourceStateTest, EndStates) {
    runCases({
        {"bad source is deleted", make<FSS_BadSource>(), true, nullptr, [](World& w) { return !tick(w, 1); },
         SS_BAD_SOURCE, "", true},
        {"bad source refuses a slot", make<FSS_BadSource>(), true, nullptr,
         [](World& w) { return !w.source.uploadAccepted(&w.own); }, SS_BAD_SOURCE, "", true},
        {"bad source ignores a lost connection", make<FSS_BadSource>(), true, nullptr,
         [](World& w) { w.source.peerGone(&w.own); return w.source.getState()->partnerScore() == -1.0; },
         SS_BAD_SOURCE, "", true},
        {"gone: reset retries", make<FSS_Gone>(), false, [](World& w) { w.source.retries = 4; },
         [](World& w) { w.source.resetRetries(); return w.source.retries == 0; }, SS_UNASKED, "", true},
        {"gone: the user connects", make<FSS_Gone>(), false, [](World& w) { w.source.retries = 4; },
         [](World& w) { w.source.newPeer(&w.own); return w.source.retries == 0 && w.source.connection == &w.own; },
         SS_UNASKED, "", true},
        {"gone ignores a lost connection", make<FSS_Gone>(), true, nullptr,
         [](World& w) { w.source.peerGone(&w.own); return w.source.getState()->partnerScore() == -1.0; }, SS_GONE,
         "", true},
        {"no needed parts, map fresh", make<FSS_NoNeededParts>(), true, freshMap,
         [](World& w) { return tick(w, 1000); }, SS_NO_NEEDED, "", true},
        {"no needed parts, map stale", make<FSS_NoNeededParts>(), true, stale, [](World& w) { return tick(w, 1); },
         SS_UNASKED, "", true},
        {"no needed parts, new wanted crumbs", make<FSS_NoNeededParts>(), true, freshMap,
         [](World& w) { w.source.getState()->partMapChanged(); return true; }, SS_UNASKED, "", true},
        {"no needed parts, still nothing", make<FSS_NoNeededParts>(), true,
         [](World& w) { w.source.fresh = true; w.context.wanted = false; },
         [](World& w) { w.source.getState()->partMapChanged(); return true; }, SS_NO_NEEDED, "", true},
        {"no needed parts refuses a slot", make<FSS_NoNeededParts>(), true, nullptr,
         [](World& w) { return !w.source.uploadAccepted(&w.own); }, SS_NO_NEEDED, "", true},
        {"no needed parts ignores a lost connection", make<FSS_NoNeededParts>(), true, nullptr,
         [](World& w) { w.source.peerGone(&w.own); return true; }, SS_NO_NEEDED, "", true},
    });
}

// A wait that is exactly used up leaves the source gone; one more millisecond raises the retry
// count and lets it ask again. Starting from 5 retries the count becomes 6 and the source turns
// bad instead.
TEST(FileSourceStateTest, GoneWaitGrowsWithEachFailure) {
    // Each wait is 2.4 times the one before, starting at 600,000 ms, with fractions cut off and
    // not rounded. That is why 8294399 stands where exact arithmetic gives 8294400, and 47775743
    // where it gives 47775744. Another way to compute the product may move these by one.
    const uint32_t waits[] = {600000, 1440000, 3456000, 8294399, 19906560, 47775743};
    for (int retries = 0; retries <= 5; retries++) {
        SCOPED_TRACE(retries);
        World w;
        w.source.retries = retries;
        w.source.install(new FSS_Gone(&w.source));
        EXPECT_EQ(static_cast<FSS_Gone*>(w.source.getState())->getWait(), waits[retries]);
        EXPECT_TRUE(tick(w, static_cast<int>(waits[retries])));
        EXPECT_EQ(w.source.getStatus(), SS_GONE);
        EXPECT_TRUE(tick(w, 1));
        EXPECT_EQ(w.source.retries, retries + 1);
        EXPECT_EQ(w.source.getStatus(), retries < 5 ? SS_UNASKED : SS_BAD_SOURCE);
    }
    // A count far past the usual ones still gives a wait the counter can reach.
    EXPECT_EQ(FSS_Gone::waitFor(1000), 2147483647u);
}

// Runs the whole circle instead of setting the count by hand: an attempt gives SS_GONE, the wait
// passes, the count goes up and the source is unasked again. The first five failures return to
// SS_UNASKED; the sixth raises the count from 5 to 6 and ends in SS_BAD_SOURCE.
TEST(FileSourceStateTest, UnreachableUserIsGivenUpAfterSixFailures) {
    World w;
    w.context.result = CONNECT_BOTH_LOW;
    int failures = 0;
    // The bound of 10 ends the loop should the source never be given up; the count of exactly 6
    // would then fail the test.
    while (w.source.getStatus() != SS_BAD_SOURCE && failures < 10) {
        ASSERT_TRUE(w.source.tryConnect());
        ASSERT_EQ(w.source.getStatus(), SS_GONE);
        failures++;
        // The wait is worked out from the retry count before tick raises it, so it belongs to the
        // failure that has just happened.
        ASSERT_TRUE(tick(w, static_cast<int>(FSS_Gone::waitFor(w.source.retries)) + 1));
    }
    EXPECT_EQ(failures, 6);
    // Given up for good: the owner is told to delete the source.
    EXPECT_FALSE(tick(w, 1));
}

// The limit passed with each pick is 184320 for an unverified user and 0 for a verified one. The
// fake hands out its ranges without looking at the limit, so both runs send the same message and
// differ in limits alone.
TEST(FileSourceStateTest, RequestSizeDependsOnVerification) {
    for (int verified : {0, 1}) {
        World w;
        w.connect();
        w.source.user.verified = verified;
        w.context.ranges = {{0, 100}, {100, 200}, {200, 300}};
        // Queued first, so that the grant enters the transferring state and the three slots are
        // filled on entry, one pick for each.
        w.source.install(new FSS_OnQueue(&w.source));
        ASSERT_TRUE(w.source.uploadAccepted(&w.own));
        EXPECT_EQ(w.context.limits, std::vector<uint32_t>(3, verified ? 0u : 184320u));
        EXPECT_EQ(w.context.joined(), "requestParts 0-100 100-200 200-300");
    }
}

// A complete range leaves its slot, the ones behind it move up, the place freed at the end is
// filled with a new pick, and the whole set is sent again. With 0-100 complete and 300-400 free,
// the message becomes 100-200, 200-300, 300-400.
TEST(FileSourceStateTest, RequestsAdvanceWhenARangeIsComplete) {
    World w;
    w.connect();
    // Installed without entering, so the slots start empty and can be set by hand. Entering with
    // no free range and something wanted would send nothing either, but would already have picked.
    w.source.install(new FSS_Transfering(&w.source));
    w.source.setRequest(0, 0, 100);
    w.source.setRequest(1, 100, 200);
    w.source.setRequest(2, 200, 300);

    // Still lacking bytes of every range: nothing moves.
    w.source.dataReceived(&w.own);
    // Data on another connection is not ours.
    w.context.complete = {{0, 100}};
    // The first range is marked complete by now, so the check of the connection is all that keeps
    // the requests from moving here.
    w.source.dataReceived(&w.stranger);
    EXPECT_EQ(w.context.joined(), "");

    w.context.ranges = {{300, 400}};
    w.source.dataReceived(&w.own);
    EXPECT_EQ(w.context.joined(), "requestParts 100-200 200-300 300-400");

    // Another grant with requests outstanding repeats them.
    w.context.log.clear();
    // No range is free at this point, so nothing new can join: the slots in use are sent again as
    // they stand, and the grant does not replace them.
    EXPECT_TRUE(w.source.uploadAccepted(&w.own));
    EXPECT_EQ(w.context.joined(), "requestParts 100-200 200-300 300-400");

    // A range behind the first one that is complete (its bytes came from a
    // request asked before) goes too: it would hold its slot for ever.
    w.context.log.clear();
    // 0-100 is no longer in a slot and matches nothing. 200-300 sits in the middle, so 300-400
    // moves up into its place and 400-500 takes the third slot.
    w.context.complete = {{0, 100}, {200, 300}};
    w.context.ranges = {{400, 500}};
    w.source.dataReceived(&w.own);
    EXPECT_EQ(w.context.joined(), "requestParts 100-200 300-400 400-500");
}

// A message is sent when a free slot could be filled. As long as one request is outstanding,
// finding nothing more is no reason to leave the transferring state.
TEST(FileSourceStateTest, PartlyFilledSlotsSendWhatWasFound) {
    World w;
    w.connect();
    w.source.install(new FSS_Transfering(&w.source));
    w.source.setRequest(0, 0, 100);
    w.source.requestChunks();  // nothing found, one slot used: no message, no change
    EXPECT_EQ(w.context.joined(), "");
    EXPECT_EQ(w.source.getStatus(), SS_TRANSFERRING);
    w.context.ranges = {{100, 150}};
    // A changed map makes the source look for ranges again. The message carries the old request
    // together with the new one, and the slot still unused goes out as 0-0.
    w.source.getState()->partMapChanged();
    EXPECT_EQ(w.context.joined(), "requestParts 0-100 100-150 0-0");
}

// A stand-in for another transferring source of the download.
class OtherSource : public FakeSource {
public:
    // Speed, status and waiting time come from fields and not from the state, which stays the
    // FSS_Unasked made by the base class. A case can thus give any combination without bringing
    // that state about.
    OtherSource(FakeContext* context, double rate, int status) : FakeSource(context), rate(rate), status(status) {}
    double speed() override { return rate; }
    int getStatus() override { return status; }
    int waitingMs() override { return waited; }
    // Logs and fills nothing. The entry shows that a source which lost a range was told to look
    // for a replacement.
    void requestChunks() override { context->note("other requests"); }
    double rate;
    int status;
    int waited = 0;
};

// The source receives at 3.0 and has one slot free; the other holds a range in each of its first
// two slots. A rate of 1.0 is beaten, while against 2.0 the source is just 1.5 times as fast and
// takes nothing. The search goes through the other's slots from the back, so slot 1 is tried first
// and slot 0 is taken only if slot 1 does not fit. A long enough stall sets the comparison of
// speeds aside.
TEST(FileSourceStateTest, FastSourceTakesRangesFromASlowOne) {
    struct TakeOver {
        const char* name;
        double otherRate;
        int otherStatus;
        uint32_t otherStart, otherEnd;
        const char* actions;
        // How long the other's requests went without a block.
        int waited = 0;
    };
    // The crumb table has nothing free: only a range given back can be picked.
    const TakeOver cases[] = {
        {"twice as fast takes the later fitting request", 1.0, SS_TRANSFERRING, 0, CRUMB,
         "released 1 other requests requestParts 1-2 2-3 0-486400"},
        {"a partner is beaten the same way", 1.0, SS_PARTNER, 0, CRUMB,
         "released 1 other requests requestParts 1-2 2-3 0-486400"},
        {"1.5 times as fast is not enough", 2.0, SS_TRANSFERRING, 0, CRUMB, ""},
        {"a source that is not transferring is skipped", 1.0, SS_ON_QUEUE, 0, CRUMB, ""},
        {"a range on a crumb we lack is left, an earlier one taken", 1.0, SS_TRANSFERRING, 5 * CRUMB, 6 * CRUMB,
         "released 0 other requests requestParts 1-2 2-3 4864000-4864010"},
        {"a range ending in a crumb we lack is left", 1.0, SS_TRANSFERRING, 4 * CRUMB, 5 * CRUMB + 1,
         "released 0 other requests requestParts 1-2 2-3 4864000-4864010"},
        // Requests that brought nothing for long (a peer that stopped serving
        // them) are taken whatever the speeds: else the others find nothing to
        // ask while they hold the last missing ranges.
        {"stalled requests of a faster partner are taken", 4.0, SS_PARTNER, 0, CRUMB,
         "released 1 other requests requestParts 1-2 2-3 0-486400", FSS_Transfering::STALLED_REQUEST_MS},
        {"requests waiting a little less are left", 4.0, SS_PARTNER, 0, CRUMB, "",
         FSS_Transfering::STALLED_REQUEST_MS - 1},
    };
    for (const TakeOver& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        w.connect();
        // Set before the requests are made, since the comparison reads the rate at that moment.
        w.own.setRate(3.0);
        // Crumb 5 is the one lacking. The range 5 * CRUMB to 6 * CRUMB lies in it, and 4 * CRUMB
        // to 5 * CRUMB + 1 reaches one byte into it; both are refused, so the last crumb of a
        // range is checked as well as the first.
        w.source.map.set(5, false);
        OtherSource other(&w.context, c.otherRate, c.otherStatus);
        other.waited = c.waited;
        // Lies in crumb 10, which the source has, so this slot is the one to fall back on:
        // 4864000-4864010 in the expected logs.
        other.setRequest(0, 10 * CRUMB, 10 * CRUMB + 10);
        other.setRequest(1, c.otherStart, c.otherEnd);
        // The source is in the list too and must leave its own requests alone: 1-2 and 2-3 have to
        // be in the message unchanged.
        w.context.list = {&w.source, &other};
        w.source.install(new FSS_Transfering(&w.source));
        w.source.setRequest(0, 1, 2);
        // With two slots in use there is room for one range, so at most one is taken over.
        w.source.setRequest(1, 2, 3);
        w.source.requestChunks();
        // The order belongs to the check: the range is released first, then the other source looks
        // for a replacement, and the message of the faster source comes last.
        EXPECT_EQ(w.context.joined(), c.actions);
        EXPECT_EQ(w.source.getStatus(), SS_TRANSFERRING);
        other.install(nullptr);
    }
}

// Follows the count through the ways a state can get its connection: found at construction, given
// by refPeer, or announced again by newPeer. Each must end at one reference, and deleting the
// state must bring it back to 0.
TEST(FileSourceStateTest, ReferencesOnTheConnection) {
    World w;
    w.connect();
    // Each connection-needing state holds exactly one reference, whatever the road.
    w.source.install(new FSS_WaitForChunksBQ(&w.source));
    EXPECT_EQ(w.own.getRefCount(), 1);
    // The state already took its reference when it was made, so naming the same connection again
    // must not add another.
    w.source.getState()->refPeer(&w.own);
    w.source.newPeer(&w.own);  // the same connection again: a map is asked for, no second reference
    EXPECT_EQ(w.own.getRefCount(), 1);
    w.source.install(new FSS_Unasked(&w.source));
    EXPECT_EQ(w.own.getRefCount(), 0);

    // A state made before the connection came takes it by refPeer.
    w.source.connection = nullptr;
    w.source.install(new FSS_WaitForChunks(&w.source));
    EXPECT_EQ(w.own.getRefCount(), 0);
    w.source.connection = &w.own;
    w.source.getState()->refPeer(&w.own);
    EXPECT_EQ(w.own.getRefCount(), 1);
    w.source.install(nullptr);
    EXPECT_EQ(w.own.getRefCount(), 0);

    // The transferring count follows the transferring states only.
    w.source.install(new FSS_Transfering(&w.source, 5000));
    EXPECT_EQ(w.context.transferring, 1);
    EXPECT_EQ(static_cast<FSS_Transfering*>(w.source.getState())->getIdle(), 5000);
    // The user took the slot back: the transfer is over for the counter, but the connection stays
    // held, because a later grant may arrive on it.
    w.source.queued(&w.own);
    EXPECT_EQ(w.context.transferring, 0);
    EXPECT_EQ(w.own.getRefCount(), 1);  // held by the queued state
}

TEST(FileSourceStateTest, SpeedIsTheConnectionsReceiveRate) {
    World w;
    w.own.setRate(2.5);
    w.source.install(new FSS_Transfering(&w.source));
    EXPECT_EQ(w.source.speed(), 0.0);
    // Taken away before the connection is set, so the next state finds the connection at
    // construction and holds its reference from the start.
    w.source.install(nullptr);
    w.connect();
    w.source.install(new FSS_Transfering(&w.source));
    EXPECT_EQ(w.source.speed(), 2.5);
    w.source.install(new FSS_OnQueue(&w.source));
    EXPECT_EQ(w.source.speed(), 0.0);
}

// The states are built side by side on one source and are never installed or entered, so building
// them must not depend on being the current one. Two of them share the English text "Waiting for
// connection", and the key is what tells them apart.
TEST(FileSourceStateTest, StatusShowsItsNumberedText) {
    World w;
    struct Shown {
        FileSourceState* state;
        const char* key;
        const char* english;
    };
    const Shown shown[] = {
        {new FSS_Unasked(&w.source), "STRINGS_FSS_UNASKED", "Unasked"},
        {new FSS_WaitForConnection(&w.source), "STRINGS_FSS_WAITCONNECTION", "Waiting for connection"},
        {new FSS_WaitForChunksBQ(&w.source), "STRINGS_FSS_WAIT_CHUNKS_BQ", "Waiting for connection"},
        {new FSS_OnQueue(&w.source), "STRINGS_FSS_ONQUEUE", "Queue Place:"},
        {new FSS_WaitForChunks(&w.source), "STRINGS_FSS_WAIT_CHUNKS", "Waiting for chunks"},
        {new FSS_Transfering(&w.source), "STRINGS_FSS_TRANSFERRING", "Transferring"},
        {new FSS_BadSource(&w.source), "STRINGS_FSS_BADSOURCE", "Bad Source"},
        {new FSS_Gone(&w.source), "STRINGS_FSS_GONE", "Gone"},
        {new FSS_NoNeededParts(&w.source), "STRINGS_FSS_NONEEDED", "No Needed Parts"},
    };
    for (const Shown& s : shown) {
        // Key and text are looked up from the same number, so a state that returns a neighbour's
        // number fails here even where the English words agree.
        EXPECT_STREQ(XMLStringTable::keyOf(s.state->statusText()), s.key);
        EXPECT_STREQ(XMLStringTable::englishOf(s.state->statusText()), s.english);
        // The states in this table belong to the test, not to the source. Deleting the
        // transferring one also ends its count, which the check after the loop relies on.
        delete s.state;
    }
    EXPECT_EQ(w.context.transferring, 0);
}

// The core's part of the context, with the download's part left empty.
class CoreOnly : public CoreSourceContext {
public:
    using CoreSourceContext::CoreSourceContext;
    // These overrides do nothing, so that what remains is the inherited behaviour tested below:
    // offerSlot, transferStarted and transferEnded, with the message queue given to the
    // constructor.
    void askForSlot(Peer*) override {}
    void removeUser(UserMeta*) override {}
    void removeConnection(Peer*) override {}
    void removeAddress(uint32_t, uint16_t) override {}
    void removeIdServer(uint32_t, uint32_t) override {}
    bool findRecent(UserMeta*, UserMeta&, int&) override { return false; }
    bool sendSetRequestedFile(Peer*) override { return false; }
    void sendRequestParts(Peer*, const uint32_t[3], const uint32_t[3]) override {}
    bool isWanted(BoolArray*) override { return false; }
    bool pickRange(BoolArray*, int, uint32_t, uint32_t&, uint32_t&) override { return false; }
    bool gapOverlaps(uint32_t, uint32_t) override { return false; }
    std::vector<FileSourceInterface*> sources() override { return {}; }
    void sendAskPartner(Peer*) override {}
    void sendRequestFileName(Peer*) override {}
    void changeWeight(BoolArray*, int) override {}
};

// Collects the data pointers of the messages it is given. They are tokens and not addresses of a
// Peer, so they must go through g_clientPool.fromMessageToken and must not be cast or followed.
class SlotOffers : public MessageHandler {
public:
    void handle(Message* message) override { tokens.push_back(message->data); }
    std::vector<void*> tokens;
};

// There is room while the connections are fewer than the maximum plus two: with 45, the count 46
// still passes and 47 does not. A maximum of 0 is no special case; it follows the same sum, so 1
// passes and 2 does not.
TEST(FileSourceStateTest, ConnectGateLeavesTwoAboveTheMaximum) {
    const struct {
        int connections, maximum;
        bool room;
    } cases[] = {{0, 45, true}, {46, 45, true}, {47, 45, false}, {100, 45, false}, {1, 0, true}, {2, 0, false}};
    for (const auto& c : cases) EXPECT_EQ(CoreSourceContext::roomFor(c.connections, c.maximum), c.room);
}

TEST(FileSourceStateTest, SlotOfferTravelsAsAMessage) {
    MessageQ queue;
    SlotOffers offers;
    queue.setHandler(&offers, MSG_SLOT_OFFER);
    CoreOnly context(&queue);
    TestPeer peer(USER_IP, USER_PORT);
    // A null connection is ignored. The check that nothing is pending, a few lines down, covers
    // this call as well.
    context.offerSlot(nullptr);
    // A connection that never registered is offered to nobody: the reference
    // handed over goes back at once.
    peer.addRef("test");
    context.offerSlot(&peer);
    EXPECT_EQ(queue.pending(), 0);
    EXPECT_EQ(peer.getRefCount(), 0);
    // A registered one travels as its serial number, not as its address.
    g_clientPool.addPeer(&peer);
    context.offerSlot(&peer);
    EXPECT_EQ(queue.pending(), 1);
    // Delivers the waiting message to the handler, so the token can be read right after.
    queue.run(0);
    ASSERT_EQ(offers.tokens.size(), 1u);
    EXPECT_EQ(g_clientPool.fromMessageToken(offers.tokens[0]), &peer);
    // Once the connection has gone, the offer names nobody.
    g_clientPool.removePeer(&peer);
    EXPECT_EQ(g_clientPool.fromMessageToken(offers.tokens[0]), nullptr);

    // The counter belongs to the program and not to this test, so the checks compare with its
    // value beforehand and do not expect 0.
    int before = g_dlPool.getTransferringSources();
    context.transferStarted();
    EXPECT_EQ(g_dlPool.getTransferringSources(), before + 1);
    context.transferEnded();
    EXPECT_EQ(g_dlPool.getTransferringSources(), before);
}

}  // namespace
