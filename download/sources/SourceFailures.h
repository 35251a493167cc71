#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

class UserMeta;

// The failed checks counted against the sources of one file. Each source that
// ever wrote data gets a small number (its origin). A failed crumb or part
// check counts one failure against the sources of its data: against those that
// never supplied verified data when there are any (an honest source is not
// blamed for its neighbour's bytes), else against all of them. A source that
// reaches SOURCE_FAILURES_DROPPED failures is banned from the file for
// SOURCE_BAN_MS, however often it is announced again meanwhile, but only by a
// check that blames it alone: sources that fail together can't be told apart,
// and the crumb, which goes back whole to one source, settles it. At most
// MAX_KNOWN_SOURCES are known at once: a new one takes the place of the one
// whose data came longest ago, a banned one last.
class SourceFailures {
public:
    static constexpr int SOURCE_FAILURES_DROPPED = 3;
    static constexpr int64_t SOURCE_BAN_MS = 3600000;
    // Sources known at once; a further one takes the place of the least
    // recently heard from (whose number then stands for no one).
    static constexpr size_t MAX_KNOWN_SOURCES = 1024;

    SourceFailures();
    ~SourceFailures();
    SourceFailures(const SourceFailures&) = delete;
    SourceFailures& operator=(const SourceFailures&) = delete;

    // The number of a user, given on first use and never given to another
    // user; -1 for none.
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
    // Whether the origin supplied data that proved right.
    bool isProven(int origin) const;
    int failures(int origin) const;
    // The failures counted against the user (0 for one not known).
    int failuresOf(UserMeta* user);
    size_t knownCount() const { return entries.size(); }
    // Ban times run down by the elapsed milliseconds.
    void tick(int elapsed);

private:
    struct Entry;
    Entry* find(int origin) const;
    // Makes room for one more by forgetting the least recently used entry.
    void forgetOldest();
    std::map<int, std::unique_ptr<Entry>> entries;
    int nextOrigin = 0;
    // Counts uses, to tell which entry was used least recently.
    uint64_t clock = 0;
};
