/*
 * Runs one pass of the socket pool at a time: wait for work, set the byte budgets, serve the
 * connections, then apply the queued joins and removals. What a pass leaves behind steers the next
 * one: a spent budget stops polling in that direction, and an unused one is partly carried over.
 * The measured rates go into the global options, where the slower averages are also kept.
 */
#include "net/STSocketPool.h"

#include "common/strings/XMLStringTable.h"
#include "core/CoreOptions.h"
#include "common/output/UIGateway.h"
#include "net/ByteBudget.h"
#include "net/ClockedConnection.h"
#include "zqmin/net/zq_protocol.h"
#include "zqmin/net/zq_socket_set.h"
#include "zqmin/threads/linux/zq_threads.h"

STSocketPool::STSocketPool()
    : sinceServing(0), sinceAverages(0), upIndex(0), downIndex(0), downCarry(0), upCarry(0) {
    // Starting from the stored averages keeps the first updates from being pulled towards zero.
    for (int i = 0; i < 8; i++) {
        upRing[i] = g_coreOptions.averageUpRate;
        downRing[i] = g_coreOptions.averageDownRate;
    }
}

bool STSocketPool::run(int elapsed) {
    bool progress = false;
    // Nothing that goes wrong in a pass may end the core thread.
    try {
        progress = pass(elapsed);
    } catch (...) {
        if (g_uiGateway) g_uiGateway->verbosePrint("Exception in STSocketPool::run\n");
    }
    // Runs even when the pass failed or threw, so connections still join and leave while the
    // socket set is in trouble.
    processQueues();
    return progress;
}

bool STSocketPool::pass(int elapsed) {
    // Grows over passes that serve nobody too, so the next budget also covers the quiet time, up
    // to MAX_BUDGET_WINDOW.
    sinceServing += elapsed > 0 ? elapsed : 0;
    bool service = refreshInterest(!downSpent, !upSpent);
    int ready = waitForWork(service);
    if (ready < 0) {
        // Negative means the last wait worked, so a first failure is told at once; after that the
        // elapsed times must add up to 60000 ms before the next line.
        bool tell = sinceSetTroubleTold < 0 || sinceSetTroubleTold >= SET_TROUBLE_TOLD_EVERY_MS;
        if (tell) sinceSetTroubleTold = 0;
        else sinceSetTroubleTold += elapsed > 0 ? elapsed : 0;
        zq_str text = g_xmlStringTable.getText("socketSetProb");
        if (g_uiGateway && tell) {
            if (text.is_empty())
                g_uiGateway->printLine("ERROR(%d) problem with socket set. Try reducing max connections",
                                       zq_socket_last_error());
            else
                g_uiGateway->printLine("ERROR(%d) %s", zq_socket_last_error(), text.c_str());
        }
        // The core pass has no other pause: a set that keeps failing must not
        // turn it into a busy loop.
        zq_sleep_ms(IDLE_WAIT_MS);
        return false;
    }
    sinceSetTroubleTold = -1;
    // Nothing is ready and no connection asks for service: only the connections' clocks advance,
    // and sinceServing is kept for the next budget.
    if (ready == 0 && !service) {
        clockAll(elapsed);
        return false;
    }
    int64_t window = sinceServing < MAX_BUDGET_WINDOW ? sinceServing : MAX_BUDGET_WINDOW;
    double downLimit = g_coreOptions.getDownloadLimit(), upLimit = g_coreOptions.getUploadLimit();
    ByteBudget::download = budgetFor(downLimit, window, downCarry, downUnused);
    ByteBudget::upload = budgetFor(upLimit, window, upCarry, upUnused);
    sinceAverages += sinceServing;
    if (sinceAverages > 4000) {
        updateRateAverages();
        sinceAverages = 0;
    }
    sinceServing = 0;
    bool progress = serve(elapsed);
    // Without a positive limit a direction never counts as spent, and nothing is carried over for
    // it.
    downSpent = downLimit > 0 && ByteBudget::download <= 0;
    upSpent = upLimit > 0 && ByteBudget::upload <= 0;
    downUnused = downLimit > 0 ? ByteBudget::download : 0;
    upUnused = upLimit > 0 ? ByteBudget::upload : 0;
    return progress;
}

// The limit is in bytes per millisecond. With a limit of 50, at most 50 * 100 = 5000 unused bytes
// are added, so 8000 left over count as 5000.
int64_t STSocketPool::budgetFor(double limit, int64_t window, double& carry, int64_t unused) {
    int64_t budget = ByteBudget::forLimit(limit, window, carry);
    if (!(limit > 0) || budget >= ByteBudget::UNLIMITED) return budget;
    double most = limit * MAX_UNUSED_MS;
    if (static_cast<double>(unused) > most) unused = static_cast<int64_t>(most);
    return budget + (unused > 0 ? unused : 0);
}

int STSocketPool::waitForWork(bool service) {
    if (service) return socketSet->wait(0);
    if (!downSpent && !upSpent) return socketSet->wait(IDLE_WAIT_MS);
    // A spent budget: sleep while it grows (other sockets, and wake-ups, still
    // end the wait), then look at every socket again.
    int ready = socketSet->wait(BUDGET_WAIT_MS);
    if (ready != 0) return ready;
    // Polls both directions again. The flags are cleared with it, so if nothing is ready now, the
    // next pass takes the long idle wait instead of this short one.
    refreshInterest();
    downSpent = upSpent = false;
    return socketSet->wait(0);
}

bool STSocketPool::serve(int elapsed) {
    bool progress = serveAll(elapsed);
    // The averages change only when a connection is clocked: summed when all were.
    if (sweptAll()) {
        float upSum = 0, downSum = 0;
        for (LLNode* n = nullptr; void* c = LL::nextElement(&active, n);) {
            ClockedConnection* clocked = dynamic_cast<ClockedConnection*>(static_cast<Connection*>(c));
            if (!clocked) continue;
            upSum += static_cast<float>(clocked->getSendAverage());
            downSum += static_cast<float>(clocked->getReceiveAverage());
        }
        // Between sweeps these totals keep their last values, which are still written to the
        // options below.
        totalSendRate = upSum;
        totalReceiveRate = downSum;
    }
    g_coreOptions.currentUpRate = totalSendRate;
    g_coreOptions.currentDownRate = totalReceiveRate;
    // Rotate the serving order so that a scarce budget is shared over passes.
    rotate();
    return progress;
}

// A rise counts at once, a fall slowly. With an average of 100 and a full ring of 100s, a current
// rate of 60 stores (60 + 300) / 4 = 90 and the average becomes 98.75; a rate of 200 lifts it
// straight to 200. A rate of 0 changes nothing, so idle time does not wear the average down.
void STSocketPool::updateSide(double current, double& average, double* ring, int& index) {
    if (current == 0) return;
    ring[index] = current >= average ? current : static_cast<float>((current + 3 * average) / 4);
    index = (index + 1) % 8;
    float sum = 0;
    for (int i = 0; i < 8; i++) sum += static_cast<float>(ring[i]);
    average = sum / 8;
    if (current > average) average = current;
}

void STSocketPool::updateRateAverages() {
    updateSide(g_coreOptions.currentDownRate, g_coreOptions.averageDownRate, downRing, downIndex);
    updateSide(g_coreOptions.currentUpRate, g_coreOptions.averageUpRate, upRing, upIndex);
}

void STSocketPool::processQueues() {
    try {
        SocketPool::processQueues();
    } catch (...) {
        if (g_uiGateway) g_uiGateway->verbosePrint("Exception in STSocketPool::processQueues\n");
    }
}
