#pragma once
#include "net/Connection.h"

// A connection that measures its send and receive rates (bytes per millisecond,
// which is KB/s) as the mean of the last 8 windows of just over a second.
class ClockedConnection : public Connection {
public:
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
};
