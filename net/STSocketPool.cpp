#include "net/STSocketPool.h"

#include "common/strings/XMLStringTable.h"
#include "core/CoreOptions.h"
#include "core/UIGateway.h"
#include "net/ByteBudget.h"
#include "net/ClockedConnection.h"
#include "zqmin/net/zq_protocol.h"
#include "zqmin/net/zq_socket_set.h"

STSocketPool::STSocketPool()
    : sinceServing(0), sinceAverages(0), upIndex(0), downIndex(0), downCarry(0), upCarry(0) {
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
    processQueues();
    return progress;
}

bool STSocketPool::pass(int elapsed) {
    sinceServing += elapsed > 0 ? elapsed : 0;
    refreshInterest();
    int ready = socketSet->wait(100);
    if (ready < 0) {
        zq_str text = g_xmlStringTable.getText("socketSetProb");
        if (g_uiGateway) {
            if (text.is_empty())
                g_uiGateway->printLine("ERROR(%d) problem with socket set. Try reducing max connections",
                                       zq_socket_last_error());
            else
                g_uiGateway->printLine("ERROR(%d) %s", zq_socket_last_error(), text.c_str());
        }
        return false;
    }
    if (ready == 0) {
        clockAll(elapsed);
        return false;
    }
    int64_t window = sinceServing < MAX_BUDGET_WINDOW ? sinceServing : MAX_BUDGET_WINDOW;
    ByteBudget::download = ByteBudget::forLimit(g_coreOptions.getDownloadLimit(), window, downCarry);
    ByteBudget::upload = ByteBudget::forLimit(g_coreOptions.getUploadLimit(), window, upCarry);
    sinceAverages += sinceServing;
    if (sinceAverages > 4000) {
        updateRateAverages();
        sinceAverages = 0;
    }
    sinceServing = 0;
    return serve(elapsed);
}

bool STSocketPool::serve(int elapsed) {
    bool progress = serveAll(elapsed);
    float upSum = 0, downSum = 0;
    for (LLNode* n = nullptr; void* c = LL::nextElement(&active, n);) {
        ClockedConnection* clocked = dynamic_cast<ClockedConnection*>(static_cast<Connection*>(c));
        if (!clocked) continue;
        upSum += static_cast<float>(clocked->getSendAverage());
        downSum += static_cast<float>(clocked->getReceiveAverage());
    }
    g_coreOptions.currentUpRate = upSum;
    totalSendRate = upSum;
    g_coreOptions.currentDownRate = downSum;
    totalReceiveRate = downSum;
    // Rotate the serving order so that a scarce budget is shared over passes.
    void* first = active.removeAt(0);
    if (first) active.append(first);
    return progress;
}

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
