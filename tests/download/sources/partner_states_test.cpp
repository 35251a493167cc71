// The partner states of a source with a stand-in source and world and the real
// partner manager: who may be asked, the ways into and out of asking, trial and
// partnership, the back-off each way out leaves, the place in the partner
// manager, the extra availability weight of a partner, and the references held
// on the user's connection.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "download/sources/PartnerManager.h"
#include "download/sources/PartnerStates.h"
#include "tests/download/partner_fakes.h"

using namespace partner_test;

namespace {

struct World {
    RecordingLinks links;
    RecordingContext context;
    PartnerManager manager;
    Download* download = fakeDownload(1);
    PartnerPeer own{1};
    PartnerPeer plain{1, 0};  // the same user, without "pr"
    StubSource source{&context, 1, download};

    World() {
        manager.setLinks(&links);
        links.add(download, 1);
        manager.setHighest(download);
        context.manager = &manager;
    }
    ~World() {
        source.connection = nullptr;
        manager.setLinks(nullptr);
    }
    void connect(Peer* peer = nullptr) { source.connect(peer ? peer : &own); }
    bool placed() {
        for (int i = 0; i < PartnerManager::PLACES; i++)
            if (manager.getPlace(i) == &source) return true;
        return false;
    }
    // Ends in a plain state that holds nothing, and checks nothing leaked.
    void settle() {
        source.enterState(new FSS_Unasked(&source));
        context.settleOffers();
        EXPECT_EQ(own.getRefCount(), 0);
        EXPECT_EQ(context.transferring, 0);
        EXPECT_EQ(context.weight, 0);
    }
};

TEST(PartnerStatesTest, ScoreOfACandidate) {
    const struct {
        int backoff;
        bool fullMap;
        double lastSpeed;
        double score;
        int backoffAfter;
    } cases[] = {
        {0, false, 0.0, 100.0, 0},  // never partnered
        {0, false, 4.5, 4.5, 0},    // its last partner speed
        {5, false, 4.5, -1.0, 5},   // backing off
        {0, true, 4.5, -1.0, 1},    // has the whole file: blocked for a while
    };
    for (const auto& c : cases) {
        World w;
        w.source.backoff = c.backoff;
        w.source.partnerSpeed = c.lastSpeed;
        if (c.fullMap) w.source.map.setAll(true);
        else w.source.map.set(3, true);
        EXPECT_DOUBLE_EQ(w.source.partnerScore(), c.score);
        EXPECT_EQ(w.source.backoff, c.backoffAfter);
    }
    World empty;
    empty.source.map.resize(0);
    EXPECT_DOUBLE_EQ(empty.source.partnerScore(), -1.0);  // an empty map counts as complete

    // Given-up, unreachable and partnering sources are no candidates.
    World w;
    w.connect();
    FileSourceState* states[] = {new FSS_BadSource(&w.source), new FSS_Gone(&w.source),
                                 new FSS_AskingPartner(&w.source), new FSS_Partner(&w.source)};
    for (FileSourceState* s : states) {
        w.source.enterState(s);
        EXPECT_DOUBLE_EQ(w.source.partnerScore(), -1.0);
    }
    w.settle();
}

TEST(PartnerStatesTest, AskingWithoutAConnectionFollowsTheConnectResult) {
    const struct {
        ConnectResult result;
        int status;
    } cases[] = {
        {CONNECT_REFUSED, SS_GONE},
        {CONNECT_BOTH_LOW, SS_GONE},
        {CONNECT_STARTED, SS_ASKING_PARTNER},
        {CONNECT_NO_ROOM, SS_UNASKED},
    };
    for (const auto& c : cases) {
        World w;
        w.context.result = c.result;
        w.source.askPartner();
        EXPECT_EQ(w.source.status(), c.status) << c.result;
        EXPECT_FALSE(w.context.has("askPartner"));  // nothing to ask on yet
        w.settle();
    }
    // Already connected: the source only takes the connection over (no slot
    // request, no map request); the asking comes with the next call, on it.
    World w;
    w.context.result = CONNECT_ALREADY;
    w.context.existing = &w.own;
    w.source.map.set(0, true);
    w.source.askPartner();
    EXPECT_EQ(w.source.getConnection(), &w.own);
    EXPECT_EQ(w.source.status(), SS_UNASKED);
    EXPECT_FALSE(w.context.has("askForSlot"));
    EXPECT_FALSE(w.context.has("setRequestedFile"));
    EXPECT_FALSE(w.context.has("askPartner"));
    w.source.askPartner();
    EXPECT_EQ(w.source.status(), SS_ASKING_PARTNER);
    EXPECT_TRUE(w.context.has("askPartner"));
    w.settle();

    // A state that needs the connection takes its reference on it at once.
    World p;
    p.context.result = CONNECT_ALREADY;
    p.context.existing = &p.own;
    p.source.enterState(new FSS_WaitForChunksBQ(&p.source));
    p.source.askPartner();
    EXPECT_EQ(p.source.status(), SS_WAIT_CHUNKS_BQ);
    EXPECT_EQ(p.own.getRefCount(), 1);
    p.settle();
}

TEST(PartnerStatesTest, OnlyAPeerThatUnderstandsPartnershipIsAsked) {
    World w;
    w.connect();
    w.source.askPartner();
    EXPECT_EQ(w.source.status(), SS_ASKING_PARTNER);
    EXPECT_TRUE(w.context.has("askPartner"));
    EXPECT_TRUE(w.placed());
    EXPECT_TRUE(w.own.getKeep());
    w.settle();

    World p;
    p.connect(&p.plain);
    p.source.enterState(new FSS_WaitForChunksBQ(&p.source));
    p.source.askPartner();
    EXPECT_EQ(p.source.status(), SS_UNASKED);
    EXPECT_EQ(p.source.backoff, 1);
    EXPECT_FALSE(p.context.has("askPartner"));
    EXPECT_FALSE(p.placed());
    p.source.connection = nullptr;
    EXPECT_EQ(p.plain.getRefCount(), 0);
}

TEST(PartnerStatesTest, TransferringSourceAsksWhileItsTransferGoesOn) {
    World w;
    w.connect();
    w.source.enterState(new FSS_Transfering(&w.source, 1234));
    w.source.askPartner();
    auto* asking = dynamic_cast<FSS_TransferingAskingPartner*>(w.source.getState());
    ASSERT_NE(asking, nullptr);
    EXPECT_EQ(asking->getIdle(), 1234);
    EXPECT_EQ(w.source.status(), SS_TRANSFERRING);
    EXPECT_EQ(w.context.transferring, 1);
    EXPECT_TRUE(w.placed());
    w.settle();

    World p;
    p.connect(&p.plain);
    p.source.enterState(new FSS_Transfering(&p.source));
    p.source.askPartner();
    EXPECT_NE(dynamic_cast<FSS_Transfering*>(p.source.getState()), nullptr);
    EXPECT_EQ(p.source.backoff, 1);
    p.source.enterState(new FSS_Unasked(&p.source));
    p.source.connection = nullptr;
    EXPECT_EQ(p.plain.getRefCount(), 0);
}

TEST(PartnerStatesTest, AskingGivesUpAfterItsTimeLimits) {
    // With a connection a little more than 60,000 ms; without one 240,000 ms.
    World w;
    w.connect();
    w.source.enterState(new FSS_AskingPartner(&w.source));
    w.source.tick(60000);
    EXPECT_EQ(w.source.status(), SS_ASKING_PARTNER);
    w.source.tick(1);
    EXPECT_EQ(w.source.status(), SS_UNASKED);
    EXPECT_EQ(w.source.backoff, 1);
    EXPECT_FALSE(w.placed());
    EXPECT_FALSE(w.own.getKeep());
    w.settle();

    World n;
    n.source.enterState(new FSS_AskingPartner(&n.source));
    n.source.tick(240000);
    EXPECT_EQ(n.source.status(), SS_ASKING_PARTNER);
    n.source.tick(1);
    EXPECT_EQ(n.source.status(), SS_GONE);
    EXPECT_EQ(n.source.backoff, 1);
    EXPECT_FALSE(n.placed());
}

TEST(PartnerStatesTest, AnswersToTheAsking) {
    // Each event on an asking source: the next state, the back-off left and
    // whether the source still holds its place.
    enum Event { ACCEPTED, DECLINED, REJECTED, GRANTED, PAUSED, LOST };
    const struct {
        Event event;
        int status;
        int backoff;
        bool placed;
    } cases[] = {
        {ACCEPTED, SS_PARTNER, 0, true},      {DECLINED, SS_ON_QUEUE, 1, false},
        {REJECTED, SS_UNASKED, 600000, false}, {GRANTED, SS_TRANSFERRING, 0, true},
        {PAUSED, SS_UNASKED, 0, false},        {LOST, SS_GONE, 0, false},
    };
    for (const auto& c : cases) {
        World w;
        w.connect();
        w.source.fresh = true;
        w.source.enterState(new FSS_AskingPartner(&w.source));
        switch (c.event) {
        case ACCEPTED: EXPECT_TRUE(w.source.partnerAccepted(&w.own)); break;
        case DECLINED: EXPECT_TRUE(w.source.partnerDeclined(&w.own)); break;
        case REJECTED: w.manager.removeByConnection(&w.own); break;  // the manager empties the place first
        case GRANTED: EXPECT_TRUE(w.source.uploadAccepted(&w.own)); break;
        case PAUSED: w.source.pause(); break;
        case LOST: w.source.peerGone(&w.own); break;
        }
        EXPECT_EQ(w.source.status(), c.status) << c.event;
        EXPECT_EQ(w.source.backoff, c.backoff) << c.event;
        EXPECT_EQ(w.placed(), c.placed) << c.event;
        if (c.event != LOST) w.settle();
        EXPECT_EQ(w.own.getRefCount(), 0) << c.event;
    }
    // Answers on another connection are not this source's.
    World w;
    w.connect();
    w.source.enterState(new FSS_AskingPartner(&w.source));
    PartnerPeer stranger(7);
    EXPECT_FALSE(w.source.partnerAccepted(&stranger));
    EXPECT_FALSE(w.source.partnerDeclined(&stranger));
    w.settle();
}

TEST(PartnerStatesTest, AskingSourceThatGetsItsConnectionAsksOnIt) {
    World w;
    w.source.enterState(new FSS_AskingPartner(&w.source));
    w.source.newPeer(&w.own);
    EXPECT_EQ(w.source.status(), SS_ASKING_PARTNER);
    EXPECT_TRUE(w.context.has("requestFileName"));
    EXPECT_TRUE(w.context.has("askPartner"));
    EXPECT_EQ(w.own.getRefCount(), 1);
    w.settle();

    // A connection without "pr": the ordinary course, and the asking ends.
    World p;
    p.source.enterState(new FSS_AskingPartner(&p.source));
    p.source.newPeer(&p.plain);
    EXPECT_EQ(p.source.status(), SS_WAIT_CHUNKS_BQ);
    EXPECT_EQ(p.source.backoff, 1);
    EXPECT_FALSE(p.placed());
    p.source.enterState(new FSS_Unasked(&p.source));
    p.source.connection = nullptr;
    EXPECT_EQ(p.plain.getRefCount(), 0);
}

TEST(PartnerStatesTest, APartnerWeighsTenAndHasNoIdleLimit) {
    World w;
    w.connect();
    w.own.setRate(2.5);
    w.source.enterState(new FSS_Partner(&w.source));
    EXPECT_EQ(w.context.weight, 9);
    EXPECT_EQ(w.source.getState()->availabilityWeight(), 10);
    EXPECT_TRUE(w.placed());
    w.source.tick(FSS_Transfering::IDLE_LIMIT + 1);
    EXPECT_EQ(w.source.status(), SS_PARTNER);
    EXPECT_FALSE(w.source.noFile(&w.own));
    EXPECT_TRUE(w.source.partnerRequested(&w.own));
    EXPECT_EQ(w.source.status(), SS_PARTNER);

    // Rejected by the partner manager: transferring again, back to weight 1.
    w.manager.removeByConnection(&w.own);
    EXPECT_EQ(w.source.status(), SS_TRANSFERRING);
    EXPECT_EQ(w.context.weight, 0);
    EXPECT_EQ(w.source.backoff, 600000);
    EXPECT_FALSE(w.placed());
    EXPECT_DOUBLE_EQ(w.source.partnerSpeed, 2.5);
    w.settle();

    // A pause leaves no back-off; the place is freed.
    World p;
    p.connect();
    p.source.enterState(new FSS_Partner(&p.source));
    p.source.pause();
    EXPECT_EQ(p.source.status(), SS_UNASKED);
    EXPECT_EQ(p.source.backoff, 0);
    EXPECT_FALSE(p.placed());
    EXPECT_TRUE(p.context.has("offerSlot"));
    p.settle();
}

TEST(PartnerStatesTest, TrialEndsKeptOrNot) {
    // Alone: the trial partner is kept after a little more than 60,000 ms.
    World w;
    w.connect();
    w.source.enterState(new FSS_TestPartner(&w.source));
    w.source.tick(FSS_TestPartner::TRIAL);
    EXPECT_NE(dynamic_cast<FSS_TestPartner*>(w.source.getState()), nullptr);
    w.source.tick(1);
    EXPECT_EQ(dynamic_cast<FSS_TestPartner*>(w.source.getState()), nullptr);
    EXPECT_EQ(w.source.status(), SS_PARTNER);
    EXPECT_TRUE(w.placed());
    EXPECT_EQ(w.context.weight, 9);
    w.settle();

    // A full house of faster partners: the trial ends with back-off 1.
    World full;
    full.connect();
    full.own.setRate(1.0);
    std::unique_ptr<StubSource> others[3];
    for (int i = 0; i < 3; i++) {
        others[i] = std::make_unique<StubSource>(&full.context, 2 + i, full.download);
        others[i]->fixedSpeed = 5.0;
        full.manager.addPartner(others[i].get());
    }
    full.source.enterState(new FSS_TestPartner(&full.source));
    ASSERT_EQ(full.manager.getCount(), 4);
    full.source.tick(FSS_TestPartner::TRIAL + 1);
    EXPECT_EQ(full.source.status(), SS_TRANSFERRING);
    EXPECT_EQ(full.source.backoff, 1);
    EXPECT_FALSE(full.placed());
    full.settle();

    // Faster than one of them: kept, and the slowest loses its place.
    World fast;
    fast.connect();
    fast.own.setRate(3.0);
    std::unique_ptr<StubSource> rivals[3];
    const double speeds[] = {5.0, 1.0, 4.0};
    for (int i = 0; i < 3; i++) {
        rivals[i] = std::make_unique<StubSource>(&fast.context, 2 + i, fast.download);
        rivals[i]->fixedSpeed = speeds[i];
        fast.manager.addPartner(rivals[i].get());
    }
    fast.source.enterState(new FSS_TestPartner(&fast.source));
    fast.source.tick(FSS_TestPartner::TRIAL + 1);
    EXPECT_EQ(fast.source.status(), SS_PARTNER);
    EXPECT_TRUE(fast.placed());
    EXPECT_EQ(rivals[1]->rejections, 1);
    EXPECT_EQ(fast.manager.getPlace(1), nullptr);
    fast.settle();
}

TEST(PartnerStatesTest, AskingWhileTransferring) {
    // No answer within 60,000 ms: transferring on, with the idle time carried.
    World w;
    w.connect();
    w.source.enterState(new FSS_TransferingAskingPartner(&w.source, 100));
    w.source.tick(60000);
    EXPECT_NE(dynamic_cast<FSS_TransferingAskingPartner*>(w.source.getState()), nullptr);
    w.source.tick(1);
    auto* plain = dynamic_cast<FSS_Transfering*>(w.source.getState());
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(dynamic_cast<FSS_TransferingAskingPartner*>(plain), nullptr);
    EXPECT_EQ(plain->getIdle(), 100 + 60000);
    EXPECT_EQ(w.source.backoff, 1);
    EXPECT_FALSE(w.placed());
    w.settle();

    // Accepted, or asked by the same user: on trial, keeping the place.
    for (bool requested : {false, true}) {
        World a;
        a.connect();
        a.source.enterState(new FSS_TransferingAskingPartner(&a.source, 0));
        EXPECT_TRUE(requested ? a.source.partnerRequested(&a.own) : a.source.partnerAccepted(&a.own));
        EXPECT_NE(dynamic_cast<FSS_TestPartner*>(a.source.getState()), nullptr);
        EXPECT_TRUE(a.placed());
        EXPECT_EQ(a.source.backoff, 0);
        a.settle();
    }

    // Queued by the peer: asking goes on without the slot.
    World q;
    q.connect();
    q.source.enterState(new FSS_TransferingAskingPartner(&q.source, 0));
    EXPECT_TRUE(q.source.queued(&q.own));
    EXPECT_EQ(q.source.status(), SS_ASKING_PARTNER);
    EXPECT_TRUE(q.placed());
    q.settle();

    // Declined: transferring on, back-off 1; rejected: no back-off.
    World d;
    d.connect();
    d.source.enterState(new FSS_TransferingAskingPartner(&d.source, 0));
    EXPECT_TRUE(d.source.partnerDeclined(&d.own));
    EXPECT_EQ(d.source.status(), SS_TRANSFERRING);
    EXPECT_EQ(d.source.backoff, 1);
    d.settle();
    World r;
    r.connect();
    r.source.enterState(new FSS_TransferingAskingPartner(&r.source, 0));
    r.manager.removeByConnection(&r.own);
    EXPECT_EQ(r.source.status(), SS_TRANSFERRING);
    EXPECT_EQ(r.source.backoff, 0);
    EXPECT_FALSE(r.placed());
    r.settle();
}

TEST(PartnerStatesTest, NothingNeededWhileAskingFreesThePlaceAndOffersTheSlot) {
    World w;
    w.connect();
    w.source.fresh = true;
    w.source.enterState(new FSS_TransferingAskingPartner(&w.source, 0));
    w.source.getState()->noNeededParts();
    EXPECT_EQ(w.source.status(), SS_NO_NEEDED);
    EXPECT_TRUE(w.context.has("offerSlot"));
    EXPECT_FALSE(w.placed());
    EXPECT_FALSE(w.own.getKeep());

    // The peer's late acceptance still makes it a partner on trial.
    EXPECT_TRUE(w.source.partnerAccepted(&w.own));
    EXPECT_NE(dynamic_cast<FSS_TestPartner*>(w.source.getState()), nullptr);
    EXPECT_TRUE(w.placed());
    w.settle();
}

TEST(PartnerStatesTest, AUserThatAsksUsBecomesATrialPartner) {
    World w;
    w.connect();
    w.source.enterState(new FSS_OnQueue(&w.source));
    PartnerPeer stranger(9);
    EXPECT_FALSE(w.source.partnerRequested(&stranger));
    EXPECT_TRUE(w.source.partnerRequested(&w.own));
    EXPECT_NE(dynamic_cast<FSS_TestPartner*>(w.source.getState()), nullptr);
    EXPECT_TRUE(w.placed());
    EXPECT_EQ(w.context.weight, 9);
    w.settle();
}

}  // namespace

namespace {

TEST(PartnerStatesTest, FailedCallbackWhileAskingGivesTheSourceUp) {
    World w;
    w.source.user.clientId = 1234;  // a low ID, reached through its server
    w.source.user.serverIp = 0x0500000A;
    w.source.enterState(new FSS_AskingPartner(&w.source));
    EXPECT_FALSE(w.source.callbackFailed(0x0600000A, 1234));
    EXPECT_FALSE(w.source.callbackFailed(0x0500000A, 1235));
    EXPECT_TRUE(w.source.callbackFailed(0x0500000A, 1234));
    EXPECT_EQ(w.source.status(), SS_BAD_SOURCE);
    EXPECT_TRUE(w.context.has("removeIdServer"));
    EXPECT_FALSE(w.placed());
}

TEST(PartnerStatesTest, APartnerWhoseConnectionIsLostLeavesNoBackoff) {
    World w;
    w.connect();
    w.source.enterState(new FSS_Partner(&w.source));
    w.source.peerGone(&w.own);
    EXPECT_EQ(w.source.status(), SS_GONE);
    EXPECT_EQ(w.source.backoff, 0);
    EXPECT_FALSE(w.placed());
    EXPECT_EQ(w.context.weight, 0);
    EXPECT_TRUE(w.context.has("removeConnection"));
    EXPECT_EQ(w.own.getRefCount(), 0);
}

}  // namespace
