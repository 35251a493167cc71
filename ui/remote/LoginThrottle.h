#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "zqmin/string/zq_str.h"

// Slows password guessing at the controller door, source by source. A source is
// a network block (an IPv4 /24, BLOCK_PREFIX_BITS): addresses are cheap to a
// stranger (a local user has all of 127/8, many hosts a whole block), so the
// addresses of one block count as one. After a wrong login its source waits
// FIRST_WAIT_MS before its next login is even checked; each further wrong login
// doubles the wait, up to LONGEST_WAIT_MS. Logins from a source in its wait are
// refused unchecked (they do not lengthen it). At most MAX_SOURCES are kept (the
// one quiet longest makes room); a source quiet for FORGET_AFTER_MS after its
// wait ended starts afresh.
//
// Blocks are cheap too, so the door as a whole waits as well: once
// DOOR_MOST_FAILURES wrong logins were checked within the last DOOR_WINDOW_MS,
// no login from a source is checked until the oldest of them leaves the window.
// However many blocks guess, at most DOOR_MOST_FAILURES of their guesses are
// judged in any DOOR_WINDOW_MS.
//
// An address that logged in rightly keeps a way in of its own that neither its
// block's wait nor the door's takes: its logins are checked unless it sent wrong
// ones itself, which make it wait as a source does. After TRUSTED_MOST_FAILURES
// wrong logins in a row it loses that way (a right login gives it back). At most
// MAX_TRUSTED_ADDRESSES are kept (the one whose right login is oldest makes
// room), so their guesses add at most TRUSTED_MOST_FAILURES each to the door's
// bound, and only after they logged in rightly.
//
// Refusals are counted so that log.txt can record them once per
// REPORT_INTERVAL_MS: at most REPORTED_SOURCES sources by name, the others and
// the door's own refusals as one count each.
class LoginThrottle {
public:
    static constexpr int64_t FIRST_WAIT_MS = 1000;
    static constexpr int64_t LONGEST_WAIT_MS = 60000;
    static constexpr int64_t FORGET_AFTER_MS = 15 * 60 * 1000;
    static constexpr int64_t REPORT_INTERVAL_MS = 10000;
    static constexpr size_t MAX_SOURCES = 1024;
    static constexpr size_t DOOR_MOST_FAILURES = 30;
    static constexpr int64_t DOOR_WINDOW_MS = 20000;
    static constexpr size_t REPORTED_SOURCES = 4;
    static constexpr int BLOCK_PREFIX_BITS = 24;
    static constexpr size_t MAX_TRUSTED_ADDRESSES = 16;
    static constexpr int TRUSTED_MOST_FAILURES = 3;

    // The source an address (u32 in memory order) belongs to: its block with
    // the host bits cleared.
    static uint32_t blockOf(uint32_t ip);
    // "a.b.c.0/24" for a block.
    static void blockText(uint32_t block, zq_str& out);

    // True when a login from the address may be checked now; false counts it
    // as refused unchecked.
    bool mayCheck(uint32_t ip, int64_t nowMs);
    // A checked login from the address was wrong; the wait its source (or, for
    // an address that logged in rightly, the address itself) now has (ms).
    int64_t failed(uint32_t ip, int64_t nowMs);
    // A right login: the address has a way in of its own from now on.
    void succeeded(uint32_t ip, int64_t nowMs);
    // Whether the address logged in rightly and has not lost its way in since.
    bool isTrusted(uint32_t ip);
    // What holds the address's logins back: the address itself when it is
    // trusted, else its block ("127.0.0.1" or "127.0.0.0/24").
    void sourceText(uint32_t ip, zq_str& out);

    struct Report {
        enum Kind { ADDRESS, BLOCK, OTHER_SOURCES, DOOR };
        Kind kind;
        uint32_t ip;       // ADDRESS: the address; BLOCK: the block
        int refused;       // logins refused unchecked since the last report
        int sources;       // OTHER_SOURCES: how many sources they came from
    };
    // The refusals not yet reported whose last report is REPORT_INTERVAL_MS old
    // (or that never had one); their counts restart. At most REPORTED_SOURCES
    // reports of kind ADDRESS or BLOCK, then one of OTHER_SOURCES and one of DOOR.
    std::vector<Report> dueReports(int64_t nowMs);
    // Writes the due reports to log.txt, one line per source.
    void logDueReports(int64_t nowMs);
    // The wait left before a login from the address is checked, whatever holds
    // it (0: its next login is checked, the door permitting).
    int64_t waitLeft(uint32_t ip, int64_t nowMs);
    // Whether the door as a whole waits (no untrusted login is checked).
    bool doorWaiting(int64_t nowMs);
    size_t sourceCount();
    size_t trustedCount();

private:
    struct Source {
        int failures = 0;
        int64_t waitUntil = 0;
        int64_t lastSeen = 0;
        int refused = 0;
        bool reported = false;
        int64_t lastReport = 0;
    };
    struct Trusted : Source {
        int64_t rightAt = 0;
    };
    // The wait a source gets for its next wrong login (and counts it).
    static int64_t penalize(Source& source, int64_t nowMs);
    // Adds a report for the source when one is due.
    void reportSource(Report::Kind kind, uint32_t key, Source& source, int64_t nowMs, std::vector<Report>& due,
                      Report& others);
    void forgetStale(int64_t nowMs);
    // Whether the door as a whole waits now (the window's old failures leave it).
    bool doorWaits(int64_t nowMs);

    std::mutex mutex;
    std::map<uint32_t, Source> blocks;
    std::map<uint32_t, Trusted> trusted;
    // When each of the wrong logins from blocks checked within the last
    // DOOR_WINDOW_MS was judged, oldest first; never more than DOOR_MOST_FAILURES.
    std::deque<int64_t> doorFailures;
    int doorRefused = 0;
    int64_t lastReport = 0;
    bool reportedOnce = false;
};
