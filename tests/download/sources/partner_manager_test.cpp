// The partner manager with stand-in sources and downloads: who gets a place and
// who gives one up (under the lock of its download when that is not the
// caller's), the answer to a peer that asks us, the ranking at the end of a
// trial, the keep flag of partner connections and the console listing.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/output/UIGateway.h"
#include "download/sources/PartnerManager.h"
#include "tests/download/partner_fakes.h"

using namespace partner_test;

namespace {

// Collects what is printed instead of writing it.
class CapturingUI : public UIGateway {
public:
    CapturingUI() : saved(g_uiGateway) { g_uiGateway = this; }
    ~CapturingUI() override { g_uiGateway = saved; }
    void printLine(const char* format, ...) override {
        va_list args;
        va_start(args, format);
        lines.push_back(format_(format, args));
        va_end(args);
    }
    void print(const char* format, ...) override {
        va_list args;
        va_start(args, format);
        printed += format_(format, args);
        va_end(args);
    }
    std::vector<std::string> lines;
    std::string printed;

private:
    static std::string format_(const char* format, va_list args) {
        char buf[512];
        std::vsnprintf(buf, sizeof buf, format, args);
        return buf;
    }
    UIGateway* saved;
};

// Two downloads: the highest (hash 1) and another (hash 2); sources 1..8 are
// users 127.0.0.1 .. 127.0.0.8, each with its own connection.
struct House {
    RecordingLinks links;
    RecordingContext context;
    PartnerManager manager;
    Download* high = fakeDownload(1);
    Download* other = fakeDownload(2);
    std::vector<std::unique_ptr<PartnerPeer>> peers;
    std::vector<std::unique_ptr<StubSource>> sources;

    House() {
        manager.setLinks(&links);
        context.manager = &manager;
        links.add(high, 1);
        links.add(other, 2);
        manager.setHighest(high);
    }
    ~House() {
        sources.clear();
        manager.setLinks(nullptr);
    }
    StubSource* source(int n, Download* d, double speed = 1.0) {
        peers.push_back(std::make_unique<PartnerPeer>(n));
        sources.push_back(std::make_unique<StubSource>(&context, n, d));
        StubSource* s = sources.back().get();
        s->connect(peers.back().get());
        s->fixedSpeed = speed;
        s->trace = &links.locks;
        return s;
    }
    Peer* peerOf(StubSource* s) { return s->getConnection(); }
};

TEST(PartnerManagerTest, PlacesFillInOrderAndKeepTheirConnections) {
    House h;
    StubSource* a = h.source(1, h.high);
    StubSource* b = h.source(2, h.other);
    h.manager.addPartner(a);
    h.manager.addPartner(b);
    h.manager.addPartner(a);  // already placed: no second place
    EXPECT_EQ(h.manager.getPlace(0), a);
    EXPECT_EQ(h.manager.getPlace(1), b);
    EXPECT_EQ(h.manager.getPlace(2), nullptr);
    EXPECT_EQ(h.manager.getCount(), 1);
    EXPECT_TRUE(h.peerOf(a)->getKeep());
    EXPECT_TRUE(h.manager.isPartnerConnection(h.peerOf(b)));
    EXPECT_FALSE(h.manager.isPartnerConnection(nullptr));

    h.manager.removePartner(a);
    EXPECT_EQ(h.manager.getPlace(0), nullptr);
    EXPECT_EQ(h.manager.getCount(), 0);
    EXPECT_FALSE(h.peerOf(a)->getKeep());
    EXPECT_EQ(h.links.log, (std::vector<std::string>{"drop 1"}));
    EXPECT_EQ(a->rejections, 0);  // the state is not told

    // The next candidate takes the first free place.
    StubSource* c = h.source(3, h.high);
    h.manager.addPartner(c);
    EXPECT_EQ(h.manager.getPlace(0), c);
}

TEST(PartnerManagerTest, AFullHouseMakesRoomOnlyAtTheCostOfAnotherDownload) {
    House h;
    StubSource* s[4] = {h.source(1, h.high), h.source(2, h.other), h.source(3, h.high), h.source(4, h.high)};
    for (StubSource* x : s) h.manager.addPartner(x);
    EXPECT_EQ(h.manager.getCount(), 3);

    StubSource* candidate = h.source(5, h.high);
    h.manager.addPartner(candidate);
    EXPECT_EQ(h.manager.getPlace(1), candidate);
    EXPECT_EQ(s[1]->rejections, 1);
    EXPECT_FALSE(h.peerOf(s[1])->getKeep());
    EXPECT_TRUE(h.peerOf(candidate)->getKeep());
    EXPECT_EQ(h.manager.getCount(), 4);
    EXPECT_EQ(h.links.log, (std::vector<std::string>{"drop 2"}));

    // Every place serves the highest download: no place for another.
    StubSource* late = h.source(6, h.high);
    h.manager.addPartner(late);
    for (int i = 0; i < PartnerManager::PLACES; i++) EXPECT_NE(h.manager.getPlace(i), late);
    EXPECT_FALSE(h.peerOf(late)->getKeep());
    EXPECT_FALSE(h.manager.hasRoom());
}

TEST(PartnerManagerTest, ChangingTheHighestDownloadRecountsItsPlaces) {
    House h;
    h.manager.addPartner(h.source(1, h.other));
    h.manager.addPartner(h.source(2, h.other));
    h.manager.addPartner(h.source(3, h.high));
    EXPECT_EQ(h.manager.getCount(), 1);
    h.manager.setHighest(h.other);
    EXPECT_EQ(h.manager.getCount(), 2);
    h.manager.setHighest(nullptr);
    EXPECT_EQ(h.manager.getCount(), 0);
    EXPECT_TRUE(h.manager.hasRoom());
}

TEST(PartnerManagerTest, AnswersAPeerThatAsksToPartner) {
    // Each case: places taken (by the highest, by the other download), the
    // requested file (hash byte; 9 is not downloading), and the expected answer
    // and request.
    const struct {
        int highPlaces, otherPlaces, hash;
        bool accepted;
        const char* requested;
    } cases[] = {
        {0, 0, 1, true, "requested 0"},  {3, 0, 1, true, "requested 0"}, {4, 0, 1, false, nullptr},
        {0, 0, 2, true, "requested 1"},  {1, 1, 2, true, "requested 1"}, {0, 3, 2, false, nullptr},
        {2, 1, 2, false, nullptr},       {0, 0, 9, false, nullptr},
    };
    for (const auto& c : cases) {
        House h;
        int n = 1;
        for (int i = 0; i < c.highPlaces; i++) h.manager.addPartner(h.source(n++, h.high));
        for (int i = 0; i < c.otherPlaces; i++) h.manager.addPartner(h.source(n++, h.other));
        h.links.log.clear();
        PartnerPeer asker(20);
        EXPECT_EQ(h.manager.acceptRequest(&asker, RecordingLinks::hashOf(c.hash)), c.accepted)
            << c.highPlaces << " " << c.otherPlaces << " " << c.hash;
        if (c.requested)
            EXPECT_EQ(h.links.log, (std::vector<std::string>{c.requested}));
        else
            EXPECT_TRUE(h.links.log.empty());
        EXPECT_EQ(h.links.references, 0);  // the looked-up download is released
    }
}

TEST(PartnerManagerTest, AUserWithAPlaceIsAcceptedAtOnceAndNoHighestAcceptsNone) {
    House h;
    for (int n = 1; n <= 4; n++) h.manager.addPartner(h.source(n, h.high));
    PartnerPeer again(3);
    EXPECT_TRUE(h.manager.acceptRequest(&again, RecordingLinks::hashOf(1)));
    EXPECT_TRUE(h.links.log.empty());

    House none;
    none.manager.setHighest(nullptr);
    PartnerPeer asker(5);
    EXPECT_FALSE(none.manager.acceptRequest(&asker, RecordingLinks::hashOf(1)));
    EXPECT_FALSE(none.manager.acceptRequest(nullptr, RecordingLinks::hashOf(1)));
}

TEST(PartnerManagerTest, TrialPartnerStaysOnlyWhenFasterThanAnotherAndTheSlowestGoes) {
    House h;
    StubSource* s[4] = {h.source(1, h.high, 5.0), h.source(2, h.high, 2.0), h.source(3, h.high, 2.0),
                        h.source(4, h.high, 9.0)};
    for (StubSource* x : s) h.manager.addPartner(x);
    ASSERT_EQ(h.manager.getCount(), 4);
    // s[1] and s[2] share the lowest rank; nobody is slower than them.
    EXPECT_FALSE(h.manager.mayReplace(s[1]));
    EXPECT_TRUE(h.manager.mayReplace(s[0]));
    EXPECT_TRUE(h.manager.mayReplace(s[3]));

    h.links.log.clear();
    h.manager.evictLowest();
    EXPECT_EQ(h.manager.getPlace(1), nullptr);  // the first of the equal lowest
    EXPECT_EQ(s[1]->rejections, 1);
    EXPECT_FALSE(h.peerOf(s[1])->getKeep());
    EXPECT_EQ(h.links.log, (std::vector<std::string>{"drop 2"}));
    EXPECT_EQ(h.manager.getCount(), 3);

    // Below four places serving the highest, every trial is kept and none evicted.
    EXPECT_TRUE(h.manager.mayReplace(s[2]));
    h.manager.evictLowest();
    EXPECT_EQ(h.manager.getPlace(2), s[2]);
}

TEST(PartnerManagerTest, ALostUploadConnectionRejectsItsPartner) {
    House h;
    StubSource* a = h.source(1, h.high);
    StubSource* b = h.source(2, h.high);
    h.manager.addPartner(a);
    h.manager.addPartner(b);
    h.manager.removeByConnection(h.peerOf(b));
    EXPECT_EQ(h.manager.getPlace(1), nullptr);
    EXPECT_EQ(b->rejections, 1);
    EXPECT_EQ(a->rejections, 0);
    EXPECT_FALSE(h.peerOf(b)->getKeep());
    EXPECT_EQ(h.manager.getCount(), 1);
    EXPECT_TRUE(h.links.log.empty());
}

TEST(PartnerManagerTest, RankIsTheSpeedAndAnEmptyPlaceIsAnError) {
    CapturingUI ui;
    House h;
    StubSource* a = h.source(1, h.high, 3.5);
    EXPECT_DOUBLE_EQ(h.manager.getRank(a), 3.5);
    EXPECT_DOUBLE_EQ(h.manager.getRank(nullptr), -1.0);
    EXPECT_EQ(ui.printed, "ERROR: PartnerManager::getRank(NULL)\n");
}

TEST(PartnerManagerTest, ListsThePlaces) {
    CapturingUI ui;
    House h;
    StubSource* a = h.source(1, h.high);
    a->name = "alice";
    h.manager.addPartner(a);
    h.manager.print();
    EXPECT_EQ(ui.lines, (std::vector<std::string>{"Partners: ", "Highest: file.bin", "0) alice", "1) NULL",
                                                  "2) NULL", "3) NULL"}));
    ui.lines.clear();
    h.manager.setHighest(nullptr);
    h.manager.print();
    EXPECT_EQ(ui.lines[1], "Highest: NULL");
}

}  // namespace

TEST(PartnerManagerTest, ASourceOfAnotherDownloadLosesItsPlaceUnderItsDownloadsLock) {
    // Giving up a place for the highest download: the other download's source
    // is told under that download's lock.
    House h;
    StubSource* s[4] = {h.source(1, h.high), h.source(2, h.other), h.source(3, h.high), h.source(4, h.high)};
    for (StubSource* x : s) h.manager.addPartner(x);
    h.manager.addPartner(h.source(5, h.high));
    EXPECT_EQ(h.links.locks, (std::vector<std::string>{"lock 2", "rejected 2", "unlock 2"}));

    // Evicting the slowest for a kept trial of the same download: its lock is
    // already the caller's.
    House same;
    StubSource* t[4] = {same.source(1, same.high, 5.0), same.source(2, same.high, 1.0),
                        same.source(3, same.high, 7.0), same.source(4, same.high, 9.0)};
    for (StubSource* x : t) same.manager.addPartner(x);
    same.manager.evictLowest(t[3]);
    EXPECT_EQ(same.links.locks, (std::vector<std::string>{"rejected 2"}));

    // A lost upload connection: the upload side holds no download lock.
    House lost;
    StubSource* a = lost.source(1, lost.other);
    lost.manager.addPartner(a);
    lost.manager.removeByConnection(lost.peerOf(a));
    EXPECT_EQ(lost.links.locks, (std::vector<std::string>{"lock 2", "rejected 1", "unlock 2"}));
}
