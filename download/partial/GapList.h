#pragma once
#include <cstdint>
#include <vector>
#include "zqmin/threads/linux/zq_threads.h"

class zq_file;

// One missing byte range [start, end) of a file. Sizes are below 2^32, so the
// bounds fit 32 bits; every length or sum built from them is computed in 64 bits.
struct Gap {
    uint32_t start;
    uint32_t end;
    uint64_t length() const { return end > start ? uint64_t(end) - start : 0; }
    bool operator==(const Gap& other) const { return start == other.start && end == other.end; }
};

// The byte ranges of a file that are still missing. The gaps are kept in the
// order in which they were added (the record of a partial file stores them in
// that order). addGap and fill keep every gap non-empty and never let two gaps
// overlap or touch; append takes a gap as it is. An empty or reversed range
// (a >= b) is a no-op for every operation and meets no gap.
class GapList {
public:
    GapList();
    virtual ~GapList();
    GapList(const GapList&) = delete;
    GapList& operator=(const GapList&) = delete;

    // Marks [a, b) missing, merging every gap that overlaps or touches it into
    // the first such gap in list order.
    void addGap(uint32_t a, uint32_t b);
    // Marks [a, b) present.
    void fill(uint32_t a, uint32_t b);
    // fill for a caller that already holds the list's mutex.
    void fillUnlocked(uint32_t a, uint32_t b);

    bool isEmpty();
    int gapCount();
    // True when some byte of [a, b) is missing.
    bool overlaps(uint32_t a, uint32_t b);
    // Appends to out (unlocked: the caller owns it) every gap that meets [a, b),
    // clipped to it, in list order; returns how many were appended.
    int getGapsIn(uint32_t a, uint32_t b, GapList& out);
    // The gaps that meet [a, b), clipped to it, in list order.
    std::vector<Gap> gapsIn(uint32_t a, uint32_t b);
    // Missing bytes inside [a, b).
    uint64_t missingIn(uint32_t a, uint32_t b);
    // The first gap in list order that meets [a, b), clipped to it; false (out
    // unchanged) when there is none.
    bool firstGapIn(uint32_t a, uint32_t b, Gap& out);

    // Appends without merging; append is unlocked, addLocked takes the mutex.
    void append(const Gap& gap);
    void addLocked(const Gap& gap);
    // Every gap is appended to other (addLocked).
    void copyTo(GapList& other);
    // Becomes a copy of other's gaps.
    void assign(GapList& other);
    void clear();

    // u16 number of gaps, then u32 start and u32 end per gap. False, with nothing
    // written, when the list has more gaps than the count can hold.
    bool write(zq_file* stream);
    // Reads that form. The count is checked against the bytes the stream holds
    // before anything is taken; a short or malformed list leaves this list
    // unchanged and returns false. Empty or reversed gaps are dropped and the
    // rest merged, so a damaged list can't hide a missing range or double-count it.
    bool read(zq_file* stream);

    // The list becomes [0, n) minus its former gaps (in ascending order).
    void setComplement(uint32_t n);
    // Drops every missing byte at or above n (a saved list from another size).
    void clipTo(uint32_t n);
    // Rebuilds the list so that its gaps are non-empty and neither overlap nor
    // touch, keeping the missing bytes and the order of first appearance.
    void normalize();

    // A copy of the gaps, in list order.
    std::vector<Gap> gaps();
    // Prints the gaps as a numbered table.
    void dump();

    // The mutex every operation but append and fillUnlocked takes; the partial
    // file takes its own lock before this one.
    zq_mutex& getMutex() { return mutex; }

private:
    void addGapUnlocked(uint32_t a, uint32_t b);
    bool cutOnce(uint32_t a, uint32_t b);
    void normalizeUnlocked();

    std::vector<Gap> list;
    zq_mutex mutex;
};
