/*
 * Gathers elapsed time and the byte counters inherited from Connection until a window exceeds 1000
 * ms, then turns them into rates. Each new rate replaces the oldest entry of an 8-slot ring, and
 * the averages are recomputed from the whole ring. Bytes reach the totals only when a window
 * closes, so the totals lag behind by the open window.
 */
#include "net/ClockedConnection.h"

#include "common/output/UIGateway.h"

ClockedConnection::ClockedConnection()
    : windowTime(0), ringIndex(0), sendAverage(0), receiveAverage(0), totalSent(0), totalReceived(0),
      sinceSpeedLog(LARGE_SPEED_LOG_INTERVAL_MS) {
    for (int i = 0; i < 8; i++) sendRates[i] = receiveRates[i] = 0;
}

void ClockedConnection::clock(int elapsed) {
    // Counting stops once the interval is reached, so a connection that logs nothing does not grow
    // the value forever.
    if (elapsed > 0 && sinceSpeedLog < LARGE_SPEED_LOG_INTERVAL_MS) sinceSpeedLog += elapsed;
    windowTime += elapsed;
    if (windowTime <= 1000) return;

    sendRates[ringIndex] = static_cast<double>(sentInWindow) / windowTime;
    receiveRates[ringIndex] = static_cast<double>(receivedInWindow) / windowTime;
    ringIndex = (ringIndex + 1) % 8;
    double sendSum = 0, receiveSum = 0;
    for (int i = 0; i < 8; i++) {
        sendSum += sendRates[i];
        receiveSum += receiveRates[i];
    }
    // Slots not yet filled count as 0: a steady 80 bytes/ms reads as 10 after the first window and
    // 80 after the eighth.
    sendAverage = sendSum / 8;
    receiveAverage = receiveSum / 8;

    if ((receiveAverage > 100 || receiveAverage < -100) && sinceSpeedLog >= LARGE_SPEED_LOG_INTERVAL_MS &&
        g_uiGateway) {
        sinceSpeedLog = 0;
        // Once a minute for each connection, but any number of peers can send
        // fast: bounded in sum as every repeatable line.
        g_uiGateway->logRepeatable("Large Download Speed in ClockedConnection! (last 8 values / 8.0)");
        g_uiGateway->logRepeatable("Bytes Sent: %d, Bytes Got: %d, Timepassed: %d", static_cast<int>(sentInWindow),
                                   static_cast<int>(receivedInWindow), windowTime);
        g_uiGateway->logRepeatable("Array: 0:%.2f, 1:%.2f, 2:%.2f, 3:%.2f, 4:%.2f, 5:%.2f, 6:%.2f, 7:%.2f, ",
                                   receiveRates[0], receiveRates[1], receiveRates[2], receiveRates[3],
                                   receiveRates[4], receiveRates[5], receiveRates[6], receiveRates[7]);
    }
    totalSent += static_cast<uint64_t>(sentInWindow);
    totalReceived += static_cast<uint64_t>(receivedInWindow);
    windowTime = 0;
    sentInWindow = receivedInWindow = 0;
}
