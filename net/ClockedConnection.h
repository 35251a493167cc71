#pragma once
#include "net/Connection.h"

// A connection that measures its send and receive rates (bytes per millisecond,
// which is KB/s) as the mean of the last 8 windows of just over a second.
class ClockedConnection : public Connection {
public:
    // A receive average above 100 KB/s is logged at most this often per
    // connection: a fast link stays fast, and the log must not grow with it.
    static constexpr int64_t LARGE_SPEED_LOG_INTERVAL_MS = 60000;

    ClockedConnection();
    void clock(int elapsed) override;

    double getSendAverage() const { return sendAverage; }
    double getReceiveAverage() const { return receiveAverage; }
    uint64_t getTotalSent() const { return totalSent; }
    uint64_t getTotalReceived() const { return totalReceived; }

protected:
    int windowTime;
    double sendRates[8];
    double receiveRates[8];
    int ringIndex;
    double sendAverage;
    double receiveAverage;
    uint64_t totalSent;
    uint64_t totalReceived;
    // Milliseconds since the large-speed lines were last logged (starts past the
    // interval, so the first occurrence is logged).
    int64_t sinceSpeedLog;
};
