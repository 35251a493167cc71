/*
 * Tunes the number of upload slots by experiment. While WATCHING, tick regularly calls evaluate,
 * which may add a slot or pause one. An added slot waits in ADDED until uploadStarted begins its
 * trial, while a paused one is on trial at once. When the trial time is up, tick compares the
 * upload rate with the baseline taken at its start, and a RESTING period usually follows before
 * the next check.
 */
#include "transfer/SlotTester.h"

#include "core/CoreOptions.h"
#include "net/CoreThread.h"
#include "common/output/UIGateway.h"
#include "net/STSocketPool.h"
#include "transfer/TransferUI.h"
#include "transfer/UploadPool.h"
#include "transfer/UploadSlot.h"

namespace {
// A slot serving or inviting a partner is never taken away.
constexpr int HIGHEST_DROPPABLE_SCORE = 29999;

void verboseUser(const char* format, UploadSlot* slot) {
    if (!g_uiGateway) return;
    zq_str name;
    if (!slot || !slot->getUserName(name)) name = "";
    g_uiGateway->verbosePrint(format, name.c_str());
}
}  // namespace

SlotTester::SlotTester(UploadPool* owner)
    : underTest(nullptr), elapsed(0), state(WATCHING), baseline(0), pool(owner), options(nullptr) {}

UploadPool* SlotTester::uploadPool() { return pool ? pool : &g_uploadPool; }
CoreOptions* SlotTester::coreOptions() { return options ? options : &g_coreOptions; }

double SlotTester::totalSendRate() {
    if (sendRate) return sendRate();
    STSocketPool* sockets = g_coreThread.getSocketPool();
    return sockets ? sockets->getTotalSendRate() : 0;
}

void SlotTester::tick(int ms) {
    elapsed += ms;
    double rate = coreOptions()->currentUpRate;
    switch (state) {
    case JUDGING_ADDED:
        if (elapsed <= ADD_TRIAL_MS) return;
        // The added slot stays only if the rate rose by more than about 11 percent. From a
        // baseline of 100, a rate of 112 gives 100.8 and keeps it; 110 gives 99 and drops it.
        if (rate * 0.9 > baseline) {
            state = WATCHING;
            underTest = nullptr;
        } else {
            state = RESTING;
            UploadSlot* added = underTest;
            underTest = nullptr;
            reallyDrop(added);
        }
        return;
    case JUDGING_DROP: {
        if (elapsed <= DROP_TRIAL_MS) return;
        state = RESTING;
        UploadSlot* dropped = underTest;
        underTest = nullptr;
        // A paused slot is dropped when the rate hardly fell without it. From a baseline of 100,
        // 96 gives 100.8 and drops it; 95 gives 99.75 and resumes it.
        if (rate * 1.05 > baseline) reallyDrop(dropped);
        else if (dropped) dropped->resume();
        return;
    }
    case RESTING:
        if (elapsed <= REST_MS) return;
        state = WATCHING;
        elapsed = 0;
        return;
    default:
        if (elapsed <= CHECK_MS) return;
        elapsed = 0;
        evaluate();
        return;
    }
}

void SlotTester::evaluate() {
    if (state != WATCHING) return;
    UploadPool* owner = uploadPool();
    double b = totalSendRate();
    int n = owner->getSlotCount();
    for (int i = 0; i < n; i++) {
        UploadSlot* slot = owner->getSlot(i);
        if (slot->getUpload()) continue;
        // An idle slot means the slots are not the bottleneck.
        if (!slot->getInvitedUser()) return;
        // A slot still waiting for its invited user is credited with an assumed rate, so it does
        // not look like spare capacity.
        b += FREE_SLOT_RATE;
    }
    CoreOptions* o = coreOptions();
    // An upload limit of 0 makes the measured average the yardstick.
    double limit = o->getUploadLimit() != 0 ? o->getUploadLimit() : o->averageUpRate;
    double low = limit * 0.9, high = limit * 0.95;
    // With a limit of 100, a total below 90 may add a slot and one above 95 may test a drop;
    // between them nothing changes. At 96 with 20 slots the share is 4.8, below 5, so a drop is
    // tried. Three or fewer slots are never reduced.
    if (low > b) {
        if (n <= 3 || b / n >= 0.5) addSlot();
    } else if (b > high && n > 3 && b / n < 5) {
        testDrop();
    }
}

void SlotTester::addSlot() {
    if (g_uiGateway) g_uiGateway->verbosePrint("Test Add Slot\n");
    elapsed = 0;
    // ADDED has no time limit of its own in tick: the trial clock starts with uploadStarted.
    state = ADDED;
    UploadPool* owner = uploadPool();
    underTest = owner->addSlot();
    owner->sortSlots();
}

void SlotTester::testDrop() {
    UploadPool* owner = uploadPool();
    // Shuffled first, so that among equal slots a random one is tried.
    owner->getSlotList()->shuffle();
    owner->sortSlots();
    UploadSlot* slot = owner->getSlot(0);
    if (!slot || slot->getScore() > HIGHEST_DROPPABLE_SCORE) return;
    elapsed = 0;
    state = JUDGING_DROP;
    underTest = slot;
    // Taken before the pause, so it still includes what this slot was sending.
    baseline = coreOptions()->currentUpRate;
    slot->pause();
    verboseUser("Test Drop: %s\n", slot);
}

void SlotTester::reallyDrop(UploadSlot* slot) {
    if (!slot) return;
    verboseUser("reallyDrop(): %s\n", slot);
    // Checked again because the score may have changed since the trial began.
    if (slot->getScore() > HIGHEST_DROPPABLE_SCORE) return;
    // Release follows only if this call took the slot out of the list, so one already removed is
    // not released here again.
    if (!uploadPool()->getSlotList()->remove(slot)) return;
    if (g_transferUI) g_transferUI->uploadSlotRemoved(slot);
    // The slot's end queues its users again and tells its peer.
    slot->release();
}

void SlotTester::uploadStarted() {
    if (state != ADDED) {
        // A start that no added slot was waiting for shifts the rate, so it calls off a running
        // trial just as an end does.
        uploadEnded();
        return;
    }
    state = JUDGING_ADDED;
    elapsed = 0;
    baseline = coreOptions()->currentUpRate;
}

// An ended upload changes the rate for reasons unrelated to the trial, so no verdict is given: an
// added slot stays and a paused one resumes. Other states are left alone.
void SlotTester::uploadEnded() {
    if (state == JUDGING_ADDED) {
        state = RESTING;
        elapsed = 0;
        underTest = nullptr;
    } else if (state == JUDGING_DROP) {
        state = RESTING;
        elapsed = 0;
        UploadSlot* dropped = underTest;
        underTest = nullptr;
        if (dropped) dropped->resume();
    }
}
