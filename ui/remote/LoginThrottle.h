#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

// Slows password guessing at the controller door, address by address. After a
// wrong login its address waits FIRST_WAIT_MS before its next login is even
// checked; each further wrong login doubles the wait, up to LONGEST_WAIT_MS.
// Logins from an address in its wait are refused unchecked (they do not lengthen
// it, so the right login works once the wait is over); a right login starts the
// address afresh. At most MAX_ADDRESSES are kept (the one quiet longest makes
// room); an address quiet for FORGET_AFTER_MS after its wait ended starts afresh.
//
// Addresses are cheap (a local user has all of 127/8), so the door as a whole
// waits too: once DOOR_MOST_FAILURES wrong logins were checked within the last
// DOOR_WINDOW_MS, from whatever addresses, no login is checked until the oldest
// of them leaves the window. However many addresses guess, at most
// DOOR_MOST_FAILURES guesses are judged in any DOOR_WINDOW_MS, and DOOR_WINDOW_MS
// after the guessing stops the door checks logins again.
//
// Refusals are counted so that log.txt can record them once per
// REPORT_INTERVAL_MS: at most REPORTED_ADDRESSES addresses by name, the others
// and the door's own refusals as one count each.
class LoginThrottle {
public:
    static constexpr int64_t FIRST_WAIT_MS = 1000;
    static constexpr int64_t LONGEST_WAIT_MS = 60000;
    static constexpr int64_t FORGET_AFTER_MS = 15 * 60 * 1000;
    static constexpr int64_t REPORT_INTERVAL_MS = 10000;
    static constexpr size_t MAX_ADDRESSES = 1024;
    static constexpr size_t DOOR_MOST_FAILURES = 30;
    static constexpr int64_t DOOR_WINDOW_MS = 20000;
    static constexpr size_t REPORTED_ADDRESSES = 4;

    // True when a login from the address may be checked now; false counts it
    // as refused unchecked.
    bool mayCheck(uint32_t ip, int64_t nowMs);
    // A checked login from the address was wrong; the wait it now has (ms).
    int64_t failed(uint32_t ip, int64_t nowMs);
    // A right login: the address starts afresh (refusals still unreported stay
    // until reported).
    void succeeded(uint32_t ip);

    struct Report {
        enum Kind { ADDRESS, OTHER_ADDRESSES, DOOR };
        Kind kind;
        uint32_t ip;       // ADDRESS: the address
        int refused;       // logins refused unchecked since the last report
        int addresses;     // OTHER_ADDRESSES: how many addresses they came from
    };
    // The refusals not yet reported whose last report is REPORT_INTERVAL_MS old
    // (or that never had one); their counts restart. At most REPORTED_ADDRESSES
    // reports of kind ADDRESS, then one of OTHER_ADDRESSES and one of DOOR.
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
    // Whether the door as a whole waits now (the window's old failures leave it).
    bool doorWaits(int64_t nowMs);

    std::mutex mutex;
    std::map<uint32_t, Address> addresses;
    // When each of the wrong logins checked within the last DOOR_WINDOW_MS was
    // judged, oldest first; never more than DOOR_MOST_FAILURES.
    std::deque<int64_t> doorFailures;
    int doorRefused = 0;
    int64_t lastReport = 0;
    bool reportedOnce = false;
};
