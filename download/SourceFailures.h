#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class UserMeta;

// The failed checks counted against the sources of one file. Each source that
// ever wrote data gets a small number (its origin). A failed crumb or part
// check counts one failure against the sources of its data: against those that
// never supplied verified data when there are any (an honest source is not
// blamed for its neighbour's bytes), else against all of them. A source that
// reaches SOURCE_FAILURES_DROPPED failures is banned from the file for
// SOURCE_BAN_MS, however often it is announced again meanwhile; of sources
// that reach it in the same check only the one with the most failures is, and
// none when they are tied.
class SourceFailures {
public:
    static constexpr int SOURCE_FAILURES_DROPPED = 3;
    static constexpr int64_t SOURCE_BAN_MS = 3600000;
    // Sources known at most; data of any further one is not accounted.
    static constexpr size_t MAX_KNOWN_SOURCES = 1024;

    SourceFailures();
    ~SourceFailures();
    SourceFailures(const SourceFailures&) = delete;
    SourceFailures& operator=(const SourceFailures&) = delete;

    // The number of a user, given on first use; -1 for none or a full table.
    int originOf(UserMeta* user);
    // The record of an origin (null for an unknown one).
    UserMeta* userOf(int origin);
    // One failed check over data of these origins; returns those banned by it.
    std::vector<int> failed(const std::vector<int>& origins);
    // These origins supplied data that proved right.
    void proven(const std::vector<int>& origins);
    // A failure counted against these origins proved wrong (the check's hash
    // was the fault): it is taken back, unless the source is banned already.
    void forgive(const std::vector<int>& origins);
    bool isBanned(UserMeta* user);
    bool isBanned(int origin) const;
    int failures(int origin) const;
    // Ban times run down by the elapsed milliseconds.
    void tick(int elapsed);

private:
    struct Entry;
    bool valid(int origin) const { return origin >= 0 && size_t(origin) < entries.size(); }
    std::vector<std::unique_ptr<Entry>> entries;
};
