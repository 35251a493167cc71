// The file source over a stand-in context: what it takes from a new or
// adopted connection, the freshness of the user's map, single-crumb files,
// availability counts as maps come and go, the order of its block requests,
// the partner back-off, and the adapter for sources of other protocols.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/bits/BoolArray.h"
#include "common/list/LL.h"
#include "download/sources/FileSource.h"
#include "download/sources/FileSourceState.h"
#include "download/sources/OtherFileSource.h"
#include "download/sources/OtherSourceInterface.h"
#include "download/sources/ProtocolInterface.h"
#include "download/sources/SourceContext.h"
#include "download/sources/SourceStates.h"
#include "tests/download/peer_capture.h"

namespace {

// With the low byte first this reads 7F 00 00 01, which is 127.0.0.1. The strangers in the tests
// below use 0x0200007F, so they differ from the user in the address alone and share its port.
constexpr uint32_t USER_IP = 0x0100007F;
constexpr uint16_t USER_PORT = 4662;

// Records the calls that matter to these tests as text, in the order they arrive, and gives fixed
// answers to the others without a note. An exact comparison with joined() therefore also proves
// that no other noted call was made, but it says nothing about the silent ones, such as offerSlot
// or removeAddress.
class NoteContext : public SourceContext {
public:
    std::vector<std::string> log;
    // Size of a source's map. It must be set before the source is built, because a new source
    // already has a map of this size.
    uint32_t crumbs = 40;
    // The answer sendSetRequestedFile gives. The call is noted whether this is true or false.
    bool setRequestedSent = true;

    // Entries are separated by one space but can hold spaces themselves, so "crumbs 1 to 40
    // mapChanged" is two entries, not five.
    std::string joined() const {
        std::string out;
        for (const std::string& entry : log) out += (out.empty() ? "" : " ") + entry;
        return out;
    }
    void note(const std::string& s) { log.push_back(s); }

    void askForSlot(Peer*) override { note("askForSlot"); }
    void removeUser(UserMeta*) override { note("removeUser"); }
    void removeConnection(Peer*) override { note("removeConnection"); }
    void removeAddress(uint32_t, uint16_t) override {}
    void removeIdServer(uint32_t, uint32_t) override {}
    bool findRecent(UserMeta*, UserMeta&, int&) override { return false; }
    bool roomToConnect() override { return true; }
    void noteConnectStart() override {}
    // Refuses every connection attempt and leaves the Peer pointer unwritten, so a source here
    // gets a connection through its constructor or newPeer.
    ConnectResult connectToUser(UserMeta*, Peer**) override { return CONNECT_NO_ROOM; }
    void transferStarted() override {}
    void transferEnded() override {}
    void offerSlot(Peer*) override {}
    bool sendSetRequestedFile(Peer*) override {
        note("setRequestedFile");
        return setRequestedSent;
    }
    void sendRequestParts(Peer*, const uint32_t[3], const uint32_t[3]) override {}
    bool isWanted(BoolArray*) override { return true; }
    bool pickRange(BoolArray*, int, uint32_t, uint32_t&, uint32_t&) override { return false; }
    bool gapOverlaps(uint32_t, uint32_t) override { return true; }
    std::vector<FileSourceInterface*> sources() override { return {}; }
    void sendAskPartner(Peer*) override {}
    void sendRequestFileName(Peer*) override { note("requestFileName"); }
    // The second number is the size of the map, not how many crumbs are set in it: an empty map of
    // 40 is still noted as "of 40".
    void changeWeight(BoolArray* map, int delta) override {
        note("weight " + std::to_string(delta) + " of " + std::to_string(map->getCount()));
    }
    PartnerManager* partners() override { return nullptr; }
    void changeCrumbs(BoolArray*, BoolArray* next, int delta) override {
        note("crumbs " + std::to_string(delta) + " to " + std::to_string(next->getCount()));
    }
    void refreshRange(uint32_t start, uint32_t end) override {
        note("refresh " + std::to_string(start) + "-" + std::to_string(end));
    }
    uint32_t crumbCount() override { return crumbs; }
    void mapChanged() override { note("mapChanged"); }
    void sendHashSetRequest(Peer*) override { note("hashSetRequest"); }
};

// A connected user; verified when its hello checked out.
struct UserPeer : CapturePeer {
    // The user record is marked as verified and named, neither of which userAt() does. A test can
    // so tell whether a source has taken over the record of the connection or kept the one it was
    // built with.
    UserPeer(uint32_t ip = USER_IP, uint16_t port = USER_PORT) : CapturePeer(ip, port) {
        getUser()->verified = 1;
        getUser()->setName("remote");
    }
    ~UserPeer() { clearSent(); }
};

UserMeta userAt(uint32_t ip, uint16_t port) {
    UserMeta user;
    user.clientId = ip;
    user.port = port;
    return user;
}

TEST(FileSource, StartsUnaskedWithAnEmptyStaleMap) {
    NoteContext context;
    UserMeta user = userAt(USER_IP, USER_PORT);
    FileSource source(&user, nullptr, nullptr, &context);
    EXPECT_EQ(source.getStatus(), SS_UNASKED);
    EXPECT_EQ(source.getPartMap()->getCount(), 40u);
    EXPECT_TRUE(source.getPartMap()->allEqual(false));
    EXPECT_FALSE(source.isMapFresh());
    EXPECT_EQ(source.getConnection(), nullptr);
    EXPECT_EQ(source.getRemoteFileName(), nullptr);
    EXPECT_TRUE(source.isUser(&user));
    // Without a connection the constructor makes no noted call, so nothing is requested and no
    // availability is counted yet.
    EXPECT_EQ(context.joined(), "");
}

TEST(FileSource, AConnectionGivenIsAdoptedWithItsRecord) {
    NoteContext context;
    UserPeer peer;
    UserMeta user = userAt(USER_IP, USER_PORT);
    FileSource source(&user, nullptr, &peer, &context);
    EXPECT_EQ(source.getConnection(), &peer);
    EXPECT_EQ(source.getUser()->verified, 1);
    EXPECT_STREQ(source.getUserName(), "remote");
    // Adoption in the constructor asks for the file name and stops there. A connection that
    // arrives later through newPeer also leads to setRequestedFile, as
    // AdoptsALaterConnectionOfItsUserOnly shows.
    EXPECT_EQ(context.joined(), "requestFileName");
}

TEST(FileSource, AOneCrumbFileHasAFreshFullMapFromTheStart) {
    for (bool connected : {false, true}) {
        SCOPED_TRACE(connected);
        NoteContext context;
        context.crumbs = 1;
        UserPeer peer;
        UserMeta user = userAt(USER_IP, USER_PORT);
        FileSource source(&user, nullptr, connected ? &peer : nullptr, &context);
        EXPECT_TRUE(source.isMapFresh());
        ASSERT_EQ(source.getPartMap()->getCount(), 1u);
        EXPECT_TRUE(source.getPartMap()->get(0));
        // Searched for instead of compared whole, because the run with a connection may note other
        // calls as well.
        EXPECT_NE(context.joined().find("crumbs 1 to 1"), std::string::npos);
    }
}

TEST(FileSource, MapStaysFreshFor900000Ms) {
    NoteContext context;
    UserPeer peer, stranger(0x0200007F);
    UserMeta user = userAt(USER_IP, USER_PORT);
    FileSource source(&user, nullptr, &peer, &context);
    BoolArray map(40);
    map.set(3, true);
    // A map counts only when it comes over the source's own connection. The refusal must also
    // leave the freshness alone, which the next line checks.
    EXPECT_FALSE(source.gotPartMap(&stranger, &map));
    EXPECT_FALSE(source.isMapFresh());
    // Drops the note left by adopting the connection, so that the comparison below covers
    // gotPartMap alone.
    context.log.clear();
    ASSERT_TRUE(source.gotPartMap(&peer, &map));
    // The availability counts are updated before the change of map is announced, so whoever reacts
    // to mapChanged finds them current.
    EXPECT_EQ(context.joined(), "crumbs 1 to 40 mapChanged");
    EXPECT_TRUE(source.getPartMap()->get(3));
    EXPECT_TRUE(source.isMapFresh());

    // The limit itself still counts as fresh: 900000 ms pass here, and the one further millisecond
    // below makes the map stale.
    source.tick(900000);
    EXPECT_TRUE(source.isMapFresh());
    source.tick(1);
    EXPECT_FALSE(source.isMapFresh());
    // The age returns to 0 on expiry, so an age of 0 does not mean a new map; isMapFresh() has to
    // be asked for that.
    EXPECT_EQ(source.getMapAge(), 0);

    source.assumeFullPartMap();
    EXPECT_TRUE(source.isMapFresh());
    EXPECT_TRUE(source.getPartMap()->allEqual(true));
    // A map of another size is taken from the own connection but changes nothing.
    BoolArray other(7);
    context.log.clear();
    EXPECT_TRUE(source.gotPartMap(&peer, &other));
    EXPECT_EQ(source.getPartMap()->getCount(), 40u);
    EXPECT_EQ(context.joined(), "");
}

TEST(FileSource, OneCrumbAnnounced) {
    NoteContext context;
    UserPeer peer, stranger(0x0200007F);
    UserMeta user = userAt(USER_IP, USER_PORT);
    FileSource source(&user, nullptr, &peer, &context);
    context.log.clear();
    EXPECT_FALSE(source.partAvailable(&stranger, 2));
    // Valid crumbs are 0 to 39, so 40 is the first index past the end. The result tells whose
    // connection it was, not whether the map changed.
    EXPECT_TRUE(source.partAvailable(&peer, 40));  // beyond the map: taken, ignored
    EXPECT_EQ(context.joined(), "");
    EXPECT_TRUE(source.partAvailable(&peer, 2));
    // The weight of the whole map is withdrawn and then added again, rather than one crumb being
    // adjusted. The two calls must balance, or the counts would drift with every announcement.
    EXPECT_EQ(context.joined(), "weight -1 of 40 weight 1 of 40");
    EXPECT_TRUE(source.getPartMap()->get(2));
}

TEST(FileSource, ReleasingARequestKeepsTheUsedOnesInFront) {
    NoteContext context;
    UserMeta user = userAt(USER_IP, USER_PORT);
    FileSource source(&user, nullptr, nullptr, &context);
    source.setRequest(0, 0, 100);
    source.setRequest(1, 200, 300);
    source.setRequest(2, 400, 500);
    // Frees the first slot, so the other two move down by one: 200-300 goes from slot 1 to 0 and
    // 400-500 from slot 2 to 1. Slot 2 is then empty, which an end of 0 shows.
    source.releaseRequest(0);
    uint32_t starts[3], ends[3];
    source.getRequests(starts, ends);
    EXPECT_EQ(starts[0], 200u);
    EXPECT_EQ(ends[0], 300u);
    EXPECT_EQ(starts[1], 400u);
    EXPECT_EQ(ends[1], 500u);
    EXPECT_EQ(ends[2], 0u);
    EXPECT_EQ(context.joined(), "refresh 0-100");
    // An index outside the three slots must neither move a request nor refresh a range; the log
    // compared at the end has no entry for it.
    source.releaseRequest(5);  // no such slot
    source.releaseAllRequests();
    source.getRequests(starts, ends);
    // The OR of the three ends is 0 only when each of them is 0, so this checks that every slot is
    // empty.
    EXPECT_EQ(ends[0] | ends[1] | ends[2], 0u);
    EXPECT_EQ(context.joined(), "refresh 0-100 refresh 200-300 refresh 400-500");
}

// The back-off counts upwards from its starting value, so a higher start means a shorter wait.
// Starting at 1, it reaches 1200000 after 1199999 ms and is still set; one more millisecond clears
// it to 0. Starting at 600000, the same point comes after 600000 ms.
TEST(FileSource, PartnerBackOffRunsOutPast1200000) {
    struct Case {
        int start;
        int stillSetAfter;
    };
    for (Case c : {Case{1, 1199999}, Case{600000, 600000}}) {
        SCOPED_TRACE(c.start);
        NoteContext context;
        UserMeta user = userAt(USER_IP, USER_PORT);
        FileSource source(&user, nullptr, nullptr, &context);
        source.setPartnerBackoff(c.start);
        source.tick(c.stillSetAfter);
        EXPECT_GT(source.getPartnerBackoff(), 0);
        source.tick(1);
        EXPECT_EQ(source.getPartnerBackoff(), 0);
        // Since 0 stands for no back-off, time must not be added to it, or a tick would start one
        // by itself.
        source.tick(5000);  // none set: stays none
        EXPECT_EQ(source.getPartnerBackoff(), 0);
    }
}

TEST(FileSource, AdoptsALaterConnectionOfItsUserOnly) {
    NoteContext context;
    UserPeer peer, stranger(0x0200007F);
    UserMeta user = userAt(USER_IP, USER_PORT);
    FileSource source(&user, nullptr, nullptr, &context);
    // A value other than 0, so that the reset by newPeer can be seen below.
    source.setRetryCount(3);
    source.newPeer(&stranger);
    EXPECT_EQ(source.getConnection(), nullptr);
    EXPECT_EQ(context.joined(), "");

    source.newPeer(&peer);
    EXPECT_EQ(source.getConnection(), &peer);
    EXPECT_EQ(source.getRetryCount(), 0);
    EXPECT_EQ(source.getUser()->verified, 1);
    // The name is asked for, then the state decides: the map is needed first.
    EXPECT_EQ(context.joined(), "requestFileName setRequestedFile");
    EXPECT_EQ(source.getStatus(), SS_WAIT_CHUNKS_BQ);
    // The one reference belongs to the waiting state, which needs the connection. It has to be
    // given back when the state is left, as the count of 0 at the end confirms.
    EXPECT_EQ(peer.getRefCount(), 1);

    // Losing the connection: the state hears it first, then it is forgotten and
    // no reference is left on it.
    source.peerGone(&stranger);
    EXPECT_EQ(source.getConnection(), &peer);
    source.peerGone(&peer);
    EXPECT_EQ(source.getConnection(), nullptr);
    EXPECT_EQ(source.getStatus(), SS_GONE);
    EXPECT_EQ(peer.getRefCount(), 0);
}

TEST(FileSource, RemoteFileNameAndHashSetRequest) {
    NoteContext context;
    UserPeer peer, stranger(0x0200007F);
    UserMeta user = userAt(USER_IP, USER_PORT);
    FileSource source(&user, nullptr, nullptr, &context);
    // There is no connection to send the request on, so the answer is false.
    EXPECT_FALSE(source.requestHashSet());
    source.gotFileName("theirs.bin", &stranger);
    EXPECT_EQ(source.getRemoteFileName(), nullptr);
    // The source has no connection yet, so the sender is recognised by its user record. This is
    // looser than gotPartMap and partAvailable, which refuse a peer other than the source's own
    // connection.
    source.gotFileName("theirs.bin", &peer);  // the user, whichever connection
    EXPECT_STREQ(source.getRemoteFileName(), "theirs.bin");

    // A known name is not asked for again.
    context.setRequestedSent = false;
    source.newPeer(&peer);
    EXPECT_EQ(context.joined().find("requestFileName"), std::string::npos);
    EXPECT_TRUE(source.requestHashSet());
    EXPECT_NE(context.joined().find("hashSetRequest"), std::string::npos);
    EXPECT_FALSE(source.uploadAccepted(&stranger));
    while (peer.getRefCount() > 0) peer.release("test");
}

// The inner block ends the source's life while the context is still there to take the notes made
// by its destructor. The context must outlive its sources for the same reason.
TEST(FileSource, GoingAwayWithdrawsItsMapAndRequests) {
    NoteContext context;
    {
        UserMeta user = userAt(USER_IP, USER_PORT);
        FileSource source(&user, nullptr, nullptr, &context);
        source.setRequest(0, 10, 20);
        context.log.clear();
    }
    // Going away takes back the weight of the map and hands the range still requested, 10-20, back
    // for refreshing. Without the first the counts would include a source that no longer exists.
    EXPECT_EQ(context.joined(), "weight -1 of 40 refresh 10-20");
}

// ---- sources of other protocols

class FakeInner : public OtherSourceInterface {
public:
    explicit FakeInner(std::vector<std::string>* log) : log(log) {}
    // Notes the deletion, which lets the tests see who owns the inner source. The log must
    // therefore outlive it.
    ~FakeInner() override { log->push_back("deleted"); }
    double getSpeed() override { return 2.5; }
    int getStatus() override { return 5; }
    void getRequests(uint32_t s[3], uint32_t e[3]) override {
        for (int i = 0; i < 3; i++) s[i] = e[i] = static_cast<uint32_t>(i + 1);
    }
    bool tryConnect() override {
        log->push_back("tryConnect");
        return true;
    }
    void pause() override { log->push_back("pause"); }
    void cancel() override { log->push_back("cancel"); }
    const char* getUserName() override { return "web"; }
    const char* getFileName() override { return "file.iso"; }
    bool tick(int) override { return true; }
    std::vector<std::string>* log;
};

class PrefixProtocol : public ProtocolInterface {
public:
    PrefixProtocol(const char* p, std::vector<std::string>* l) : prefix(p), log(l) {}
    OtherSourceInterface* createSource(DownloadInterface*, const char* text) override {
        return std::string(text).rfind(prefix, 0) == 0 ? new FakeInner(log) : nullptr;
    }
    std::string prefix;
    std::vector<std::string>* log;
};

TEST(OtherFileSource, MapsEveryEventToTheInnerSource) {
    std::vector<std::string> log;
    {
        // The adapter takes ownership: the inner source is deleted with it at the end of this
        // block, before the log is compared.
        OtherFileSource source(new FakeInner(&log));
        EXPECT_DOUBLE_EQ(source.speed(), 2.5);
        EXPECT_EQ(source.getStatus(), 5);
        EXPECT_STREQ(source.getUserName(), "web");
        EXPECT_STREQ(source.getRemoteFileName(), "file.iso");
        // The inner interface offers no map, so callers have to expect null here, unlike with a
        // FileSource.
        EXPECT_EQ(source.getPartMap(), nullptr);
        EXPECT_TRUE(source.tryConnect());
        EXPECT_TRUE(source.tick(10));
        uint32_t s[3], e[3];
        source.getRequests(s, e);
        EXPECT_EQ(e[2], 3u);
        source.pause();
        source.diskFull();
        source.shutdown();
        source.cancel();
        source.downloadDone();
        // Events about peers keep the answers of a source that handles none.
        UserPeer peer;
        EXPECT_FALSE(source.gotPartMap(&peer, nullptr));
        EXPECT_FALSE(source.matchesText("http://x"));
        EXPECT_DOUBLE_EQ(source.partnerScore(), -1.0);
    }
    // The inner source knows fewer events than the adapter. Pause, diskFull and shutdown each
    // reach it as a pause, cancel and downloadDone each as a cancel, and the deletion comes last.
    const std::vector<std::string> expected = {"tryConnect", "pause", "pause", "pause", "cancel", "cancel", "deleted"};
    EXPECT_EQ(log, expected);
}

TEST(OtherFileSource, TheFirstProtocolThatKnowsTheTextMakesIt) {
    std::vector<std::string> log;
    PrefixProtocol ftp("ftp://", &log), http("http://", &log);
    LL protocols;
    protocols.append(&ftp);
    protocols.append(&http);
    // The protocols are asked in list order: ftp answers null for this text, so http gets its turn
    // and makes the source.
    OtherFileSource* made = OtherFileSource::create(&protocols, nullptr, "http://host/file");
    ASSERT_NE(made, nullptr);
    // What create returns belongs to the caller; deleting it deletes the inner source too.
    delete made;
    EXPECT_EQ(OtherFileSource::create(&protocols, nullptr, "bcp://1.2.3.4:4662"), nullptr);
    // A null text has to be answered before a protocol sees it, since PrefixProtocol would build a
    // string from it.
    EXPECT_EQ(OtherFileSource::create(&protocols, nullptr, nullptr), nullptr);
    EXPECT_EQ(OtherFileSource::create(nullptr, nullptr, "http://x"), nullptr);
    // The list holds pointers to objects on the stack, so it is emptied while they still exist.
    protocols.clear();
}

}  // namespace
