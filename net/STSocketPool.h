#pragma once
#include <cstdint>

#include "net/SocketPool.h"

// The program's socket pool: each pass waits up to 100 ms for socket events; a
// serving pass sets the byte budgets from the limits and the time since the last
// serving pass, serves every connection in a rotating order and keeps the measured
// total rates and their slowly falling averages in the options.
class STSocketPool : public SocketPool {
public:
    // The budget of a serving pass covers at most this much time: after a long
    // quiet spell the first pass may not burst beyond the limit for longer.
    static const int MAX_BUDGET_WINDOW = 500;

    STSocketPool();
    bool run(int elapsed) override;
    void processQueues() override;

    int getMsSinceServing() const { return static_cast<int>(sinceServing); }
    // The sum of the connections' send averages of the last serving pass (the
    // upload pool overwrites the options' current rate with its slots' sum).
    double getTotalSendRate() const { return totalSendRate; }
    // The sum of the connections' receive averages of the last serving pass.
    double getTotalReceiveRate() const { return totalReceiveRate; }

private:
    bool pass(int elapsed);
    bool serve(int elapsed);
    void updateRateAverages();
    static void updateSide(double current, double& average, double* ring, int& index);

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
};
