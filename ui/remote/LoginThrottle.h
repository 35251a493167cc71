#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

// Slows password guessing at the controller door, address by address. After a
// wrong login its address waits FIRST_WAIT_MS before its next login is even
// checked; each further wrong login doubles the wait, up to LONGEST_WAIT_MS.
// Logins from an address in its wait are refused unchecked (they do not lengthen
// it, so the right login works once the wait is over); a right login starts the
// address afresh. Other addresses are never held back. At most MAX_ADDRESSES are kept
// (the one quiet longest makes room); an address quiet for FORGET_AFTER_MS after
// its wait ended starts afresh. Refusals are counted so that log.txt can record
// them once per REPORT_INTERVAL_MS per address.
class LoginThrottle {
public:
    static constexpr int64_t FIRST_WAIT_MS = 1000;
    static constexpr int64_t LONGEST_WAIT_MS = 60000;
    static constexpr int64_t FORGET_AFTER_MS = 15 * 60 * 1000;
    static constexpr int64_t REPORT_INTERVAL_MS = 10000;
    static constexpr size_t MAX_ADDRESSES = 1024;

    // True when a login from the address may be checked now; false counts it
    // as refused unchecked.
    bool mayCheck(uint32_t ip, int64_t nowMs);
    // A checked login from the address was wrong; the wait it now has (ms).
    int64_t failed(uint32_t ip, int64_t nowMs);
    // A right login: the address starts afresh (refusals still unreported stay
    // until reported).
    void succeeded(uint32_t ip);

    struct Report {
        uint32_t ip;
        int refused;  // logins refused unchecked since the last report
    };
    // The addresses with refusals not yet reported whose last report is
    // REPORT_INTERVAL_MS old (or that never had one); their counts restart.
    std::vector<Report> dueReports(int64_t nowMs);
    // Writes the due reports to log.txt, one line per address.
    void logDueReports(int64_t nowMs);
    // The wait left for the address (0: its next login is checked).
    int64_t waitLeft(uint32_t ip, int64_t nowMs);
    size_t addressCount();

private:
    struct Address {
        int failures = 0;
        int64_t waitUntil = 0;
        int64_t lastSeen = 0;
        int refused = 0;
        bool reported = false;
        int64_t lastReport = 0;
    };
    void forgetStale(int64_t nowMs);

    std::mutex mutex;
    std::map<uint32_t, Address> addresses;
};
