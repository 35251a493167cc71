#pragma once
#include <cstdint>

// The two process-wide byte budgets of the current socket-pool pass: bytes that may
// still be received and sent. Set by the socket pool at each serving pass, lowered
// by every packet or datagram read and written; core thread only.
struct ByteBudget {
    static constexpr int64_t UNLIMITED = 0xFFFFFFF;
    static int64_t download;
    static int64_t upload;

    // Lowers a budget by the bytes moved, never below 0.
    static void spend(int64_t& budget, int64_t bytes) { budget = bytes >= budget ? 0 : budget - bytes; }
    // The bytes a limit in KB/s (1 KB = 1000 bytes, so bytes per millisecond)
    // allows over the milliseconds given. The fraction of a byte left over is
    // carried to the next call, so a limit below 1 still moves bytes over time.
    // A limit of 0 (or below) is unlimited.
    static int64_t forLimit(double limit, int64_t milliseconds, double& carry);
};
