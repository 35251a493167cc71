// The slot tester over a pool of stand-in slots whose business, scores and
// pausing the test controls: when a slot is added or test-dropped, how each
// trial is judged, trials cut short by uploads starting or ending, and rests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/CoreOptions.h"
#include "tests/core/capture_ui.h"
#include "transfer/SlotTester.h"
#include "transfer/TransferUI.h"
#include "transfer/Upload.h"
#include "transfer/UploadPool.h"
#include "transfer/UploadSlot.h"

namespace {

// An upload that only exists.
class StandInUpload : public Upload {
public:
    StandInUpload() = default;
};

// A slot that is idle, inviting or uploading as the test says.
class TrialSlot : public UploadSlot {
public:
    explicit TrialSlot(UploadPool* pool, std::vector<std::string>& log, char id) : UploadSlot(pool), log(log), id(id) {}
    // The two flags are independent, and a slot is idle only when both are false. A test that
    // wants an inviting slot must therefore clear uploading as well, since it starts out true.
    Upload* getUpload() override { return uploading ? &upload : nullptr; }
    UserMeta* getInvitedUser() override { return inviting ? &user : nullptr; }
    int getScore() override { return score; }
    void tick(int) override {}
    void pause() override { log.push_back(std::string("pause ") + id); }
    void resume() override { log.push_back(std::string("resume ") + id); }

    std::vector<std::string>& log;
    char id;
    bool uploading = true;
    bool inviting = false;
    int score = 0;
    StandInUpload upload;
    UserMeta user;
};

// Each new slot gets whatever pool is set at that moment, so a test with a pool of its own points
// the factory there first and back afterwards. The letters run on across pools, which is why tests
// compare a slot's id and not a letter worked out from its index.
class TrialSlots : public UploadSlotFactory {
public:
    explicit TrialSlots(std::vector<std::string>& log) : log(log) {}
    UploadSlot* makeSlot() override { return new TrialSlot(pool, log, static_cast<char>('A' + made++)); }
    std::vector<std::string>& log;
    UploadPool* pool = nullptr;
    int made = 0;
};

// Puts itself in place as the global transfer UI for its lifetime and restores the earlier one at
// the end. The count is never reset, so it adds up over a whole test.
class RemovalUI : public TransferUI {
public:
    RemovalUI() : previous(g_transferUI) { g_transferUI = this; }
    ~RemovalUI() { g_transferUI = previous; }
    void uploadSlotRemoved(UploadSlot*) override { removed++; }
    int removed = 0;
    TransferUI* previous;
};

class SlotTesterTest : public ::testing::Test {
protected:
    // The log, the factory, the pool and the tester are built in the order of their declarations,
    // each needing the one before. The two UIs are declared ahead of them and so outlive them.
    SlotTesterTest() : factory(log), pool(&factory), tester(&pool) {
        char pattern[] = "/tmp/slot_tester_test_XXXXXX";
        dir = mkdtemp(pattern);
        queueFile = dir + "/uploadq.dat";
        pool.setQueuePath(queueFile.c_str());  // a pool saves its queue when it shuts down
        factory.pool = &pool;
        pool.setOptions(&options);
        pool.setSlotTester(&tester);
        tester.setOptions(&options);
        // Reads the member at each call, so a test can change sendRate after this point and the
        // tester sees the new value.
        tester.setSendRate([this] { return sendRate; });
        options.averageUpRate = 5.0;
        ui.setVerbose(true);
    }
    ~SlotTesterTest() override {
        // The order matters: the shutdown writes the queue file, which must be gone before rmdir,
        // as that removes only an empty directory.
        pool.shutdown();
        unlink(queueFile.c_str());
        rmdir(dir.c_str());
    }
    TrialSlot* slot(int i) { return static_cast<TrialSlot*>(pool.getSlot(i)); }
    // Adds slots until there are n of them (all uploading).
    void slots(int n) {
        while (pool.getSlotCount() < n) pool.addSlot();
    }
    // Watches for 5,001 ms: the check runs once.
    void watch() {
        // The limit must be exceeded, not just reached: 5,000 ms alone do nothing, and the extra
        // millisecond triggers the check.
        tester.tick(5000);
        tester.tick(1);
    }

    CaptureUI ui;
    RemovalUI transferUI;
    std::vector<std::string> log;
    CoreOptions options;
    TrialSlots factory;
    UploadPool pool;
    SlotTester tester;
    // The rate that decides whether a trial begins. Its outcome is judged by options.currentUpRate
    // instead, so the tests set the two separately.
    double sendRate = 0;
    std::string dir, queueFile;
};

TEST_F(SlotTesterTest, AnUnderusedLineGetsASlotOnTrial) {
    struct Case {
        const char* what;
        double limit, rate;
        bool idle, inviting;
        bool added;
    } cases[] = {
        {"limit 10, rate 2: below 90 %", 10, 2.0, false, false, true},
        {"no limit: the average 5.0 is the mark", 0, 2.0, false, false, true},
        {"rate above the low mark", 10, 9.5, false, false, false},
        {"an idle slot: the slots are not the bottleneck", 10, 2.0, true, false, false},
        {"an inviting slot counts 3.0 and is busy", 10, 5.0, false, true, true},
        {"an inviting slot's 3.0 fills the line", 10, 6.5, false, true, false},
    };
    // With limit 10 the low mark is 9.0. One inviting slot adds 3.0 to the measured rate: 5.0 +
    // 3.0 = 8.0 is below the mark and a slot is added, while 6.5 + 3.0 = 9.5 is above it. Each
    // case gets its own pool and tester, so no slot or elapsed time carries over.
    for (const Case& c : cases) {
        UploadPool fresh(&factory);
        fresh.setQueuePath(queueFile.c_str());
        factory.pool = &fresh;
        SlotTester t(&fresh);
        t.setOptions(&options);
        t.setSendRate([&] { return c.rate; });
        options.setUploadLimit(c.limit);
        TrialSlot* second = static_cast<TrialSlot*>(fresh.getSlot(1));
        if (c.idle) second->uploading = false;
        if (c.inviting) {
            second->uploading = false;
            second->inviting = true;
        }
        t.tick(5000);
        EXPECT_EQ(fresh.getSlotCount(), 2) << c.what;  // not before 5,000 ms are over
        t.tick(1);
        EXPECT_EQ(fresh.getSlotCount(), c.added ? 3 : 2) << c.what;
        EXPECT_EQ(t.getState(), c.added ? SlotTester::ADDED : SlotTester::WATCHING) << c.what;
        fresh.shutdown();
    }
    // The last fresh pool is gone by now, so the factory must not keep pointing at it.
    factory.pool = &pool;
}

TEST_F(SlotTesterTest, AnAddedSlotStaysOnlyWhenTheRateGrewByMoreThanANinth) {
    options.setUploadLimit(10);
    // Against a baseline of 2.0, 2.3 x 0.9 = 2.07 is enough and the slot stays, while 2.2 x 0.9 =
    // 1.98 is not and it goes.
    for (double after : {2.3, 2.2}) {
        SCOPED_TRACE(after);
        UploadPool fresh(&factory);
        fresh.setQueuePath(queueFile.c_str());
        factory.pool = &fresh;
        SlotTester t(&fresh);
        t.setOptions(&options);
        t.setSendRate([] { return 2.0; });
        ui.clear();
        t.tick(5001);
        ASSERT_EQ(fresh.getSlotCount(), 3);
        EXPECT_EQ(ui.verbose, "Test Add Slot\n");
        t.tick(100000);  // waits for an upload to start, however long
        EXPECT_EQ(t.getState(), SlotTester::ADDED);

        options.currentUpRate = 2.0;
        t.uploadStarted();
        EXPECT_EQ(t.getState(), SlotTester::JUDGING_ADDED);
        EXPECT_EQ(t.getBaseline(), 2.0);
        // The baseline was fixed when the upload started, so this change counts as the effect of
        // the added slot.
        options.currentUpRate = after;
        t.tick(30000);
        EXPECT_EQ(t.getState(), SlotTester::JUDGING_ADDED);
        t.tick(1);
        bool kept = after * 0.9 > 2.0;
        EXPECT_EQ(fresh.getSlotCount(), kept ? 3 : 2);
        EXPECT_EQ(t.getState(), kept ? SlotTester::WATCHING : SlotTester::RESTING);
        // The removal count runs on over both passes, so the kept case has to come first: 0 after
        // 2.3, then 1 after 2.2.
        EXPECT_EQ(transferUI.removed, kept ? 0 : 1);
        if (!kept) {
            EXPECT_NE(ui.verbose.find("reallyDrop(): "), std::string::npos);
        } else {
            // Kept: the elapsed time was not reset, so the next tick checks at once.
            t.tick(0);
            EXPECT_EQ(fresh.getSlotCount(), 4);
        }
        fresh.shutdown();
    }
    factory.pool = &pool;
}

TEST_F(SlotTesterTest, AFullLineLosesItsLowestSlotOnTrial) {
    slots(4);
    int scores[] = {7, 3, 30000, 9};
    for (int i = 0; i < 4; i++) slot(i)->score = scores[i];
    TrialSlot* lowest = slot(1);
    options.setUploadLimit(10);
    sendRate = 9.6;  // above 95 %, 2.4 per slot
    options.currentUpRate = 9.6;
    watch();
    EXPECT_EQ(tester.getState(), SlotTester::JUDGING_DROP);
    EXPECT_EQ(tester.getSlotUnderTest(), lowest);
    EXPECT_EQ(log, (std::vector<std::string>{"pause " + std::string(1, lowest->id)}));
    EXPECT_EQ(ui.verbose.rfind("Test Drop: ", 0), 0u);

    // The rate held up without it: removed for good.
    options.currentUpRate = 9.2;  // 9.2 x 1.05 > 9.6
    tester.tick(45000);
    // During the trial the slot is only paused and still counts as one of the four. It leaves the
    // pool once more than 45,000 ms have passed.
    EXPECT_EQ(pool.getSlotCount(), 4);
    tester.tick(1);
    EXPECT_EQ(pool.getSlotCount(), 3);
    EXPECT_EQ(tester.getState(), SlotTester::RESTING);
    EXPECT_EQ(transferUI.removed, 1);

    // Rested (60,000 ms counted from the trial's start), the next trial drops
    // again; this time the rate fell, so the slot resumes.
    tester.tick(15000);
    // The trial's 45,001 ms count towards the rest: with these 15,000 they make 60,001, just over
    // the limit.
    EXPECT_EQ(tester.getState(), SlotTester::WATCHING);
    slots(4);
    // The refilled slot starts with score 0 and would be the lowest anyway. The 1 marks it, so
    // that the check below can recognise it.
    slot(3)->score = 1;
    options.currentUpRate = 9.6;
    watch();
    ASSERT_EQ(tester.getState(), SlotTester::JUDGING_DROP);
    TrialSlot* dropped = static_cast<TrialSlot*>(tester.getSlotUnderTest());
    EXPECT_EQ(dropped->score, 1);
    options.currentUpRate = 9.0;  // 9.0 x 1.05 < 9.6
    tester.tick(45001);
    EXPECT_EQ(pool.getSlotCount(), 4);
    EXPECT_EQ(log.back(), "resume " + std::string(1, dropped->id));
}

TEST_F(SlotTesterTest, NoDropBelowFourSlotsOrOfPartnerSlots) {
    options.setUploadLimit(10);
    // Above the 9.5 mark for limit 10, so the rate alone would call for a drop. First the slot
    // count of three prevents it, then the scores of 30000.
    sendRate = 9.9;
    slots(3);
    watch();
    EXPECT_EQ(tester.getState(), SlotTester::WATCHING);
    slots(4);
    for (int i = 0; i < 4; i++) slot(i)->score = 30000;
    watch();
    EXPECT_EQ(tester.getState(), SlotTester::WATCHING);
    EXPECT_TRUE(log.empty());
    // A partner slot handed to reallyDrop stays too.
    tester.reallyDrop(slot(0));
    EXPECT_EQ(pool.getSlotCount(), 4);
}

TEST_F(SlotTesterTest, AnUploadStartingOrEndingCutsATrialShort) {
    options.setUploadLimit(10);
    sendRate = 2.0;
    watch();
    tester.uploadStarted();
    ASSERT_EQ(tester.getState(), SlotTester::JUDGING_ADDED);
    tester.uploadEnded();  // the added slot stays
    EXPECT_EQ(tester.getState(), SlotTester::RESTING);
    EXPECT_EQ(pool.getSlotCount(), 3);
    // No time passed between the start of the trial and its end, so the full 60,000 ms are still
    // to come, and again they must be exceeded.
    tester.tick(60000);
    EXPECT_EQ(tester.getState(), SlotTester::RESTING);
    tester.tick(1);
    EXPECT_EQ(tester.getState(), SlotTester::WATCHING);

    slots(4);
    // Below the default score 0 of the others, which makes this slot the one to be paused.
    slot(0)->score = -5;
    sendRate = 9.9;
    watch();
    ASSERT_EQ(tester.getState(), SlotTester::JUDGING_DROP);
    tester.uploadStarted();  // outside state 1 it counts as an end
    EXPECT_EQ(tester.getState(), SlotTester::RESTING);
    // Cutting the drop trial short resumes the paused slot without judging the rate, so all four
    // slots remain.
    EXPECT_EQ(log.back().rfind("resume ", 0), 0u);
    EXPECT_EQ(pool.getSlotCount(), 4);
}

}  // namespace
