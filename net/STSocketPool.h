#pragma once
#include <cstdint>

#include "net/SocketPool.h"

// The program's socket pool. Each pass waits for socket events, a wake-up (see
// SocketPool::wake) or the next tick of the timers, whichever comes first; a
// serving pass sets the byte budgets from the limits and the time since the
// last serving pass, serves every connection in a rotating order and keeps the
// measured total rates and their slowly falling averages in the options.
//
// The wait is the only pause of the core pass: it never sleeps while a socket
// can move bytes within its budget. Once a budget is spent, the sockets are not
// polled for that direction until it has grown again (BUDGET_WAIT_MS), so a
// limit paces the transfer without a busy loop.
class STSocketPool : public SocketPool {
public:
    // The budget of a serving pass covers at most this much time: after a long
    // quiet spell the first pass may not burst beyond the limit for longer.
    static const int MAX_BUDGET_WINDOW = 500;
    // The longest wait with nothing to do: the tasks' timers (countdowns fed by
    // the pass's elapsed time) are served at least this often.
    static const int IDLE_WAIT_MS = 250;
    // The wait after a pass that spent a byte budget: the next budget covers
    // about this much time.
    static const int BUDGET_WAIT_MS = 10;
    // Budget a pass could not use (the socket had nothing more just then) is kept
    // for the next passes, up to this much time's worth: a peer's bytes come in
    // bursts, and a budget lost whenever the socket runs dry keeps a limited
    // transfer below its limit.
    static const int MAX_UNUSED_MS = 100;
    // While the socket set keeps failing (a descriptor limit lowered below the
    // sockets it holds, say), its line is printed when the trouble starts and
    // then at most this often, not at every pass.
    static const int SET_TROUBLE_TOLD_EVERY_MS = 60000;

    STSocketPool();
    bool run(int elapsed) override;
    void processQueues() override;

    int getMsSinceServing() const { return static_cast<int>(sinceServing); }
    // The sum of the connections' send averages of the last serving pass (the
    // upload pool overwrites the options' current rate with its slots' sum).
    double getTotalSendRate() const { return totalSendRate; }
    // The sum of the connections' receive averages of the last serving pass.
    double getTotalReceiveRate() const { return totalReceiveRate; }
    // True when the last serving pass spent the whole download or upload budget.
    bool downloadBudgetSpent() const { return downSpent; }
    bool uploadBudgetSpent() const { return upSpent; }

private:
    bool pass(int elapsed);
    // Waits for the next thing to do; the number of ready sockets (-1 failed).
    int waitForWork(bool service);
    bool serve(int elapsed);
    void updateRateAverages();
    static void updateSide(double current, double& average, double* ring, int& index);
    // The budget of a serving pass: the limit over the window plus what earlier
    // passes left unused (within MAX_UNUSED_MS of the limit).
    static int64_t budgetFor(double limit, int64_t window, double& carry, int64_t unused);

    int64_t sinceServing;
    int64_t sinceAverages;
    double upRing[8];
    int upIndex;
    double downRing[8];
    int downIndex;
    double downCarry;
    double upCarry;
    double totalSendRate = 0;
    double totalReceiveRate = 0;
    bool downSpent = false;
    bool upSpent = false;
    int64_t downUnused = 0;
    int64_t upUnused = 0;
    // Milliseconds since the socket set's trouble was last told; negative
    // while the set works.
    int64_t sinceSetTroubleTold = -1;
};
