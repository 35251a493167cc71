#pragma once
#include <cstdint>
#include <vector>
#include "zqmin/threads/linux/zq_threads.h"

// A byte range [start, end) with a count (how many sources offer it, or a mark
// of +-1000 / +-2000 laid over it).
struct GapCounter {
    // A record whose end is below its start reports "Bad GapCounter" and is kept
    // empty at start, so that it covers no byte.
    GapCounter(uint32_t start, uint32_t end, int32_t count);
    // The count change of one apply: +1000 on a count of 1000 or more changes
    // nothing; 2000 (as count or delta) is sticky until -2000 clears it to 0;
    // otherwise the delta is added and a result of 999 becomes 1000.
    void add(int32_t delta);

    uint32_t start;
    uint32_t end;
    int32_t count;
};

// Counts per byte range of one file, as records in start order that neither
// overlap nor are empty; touching records with equal counts are merged.
class GapCounterList {
public:
    explicit GapCounterList(uint32_t fileLength = 0);
    GapCounterList(const GapCounterList&) = delete;
    GapCounterList& operator=(const GapCounterList&) = delete;

    void setLength(uint32_t fileLength);
    uint32_t getLength();

    // Adds delta over [a, min(b, length)). Bytes already counted change their
    // count (GapCounter::add); bytes not yet counted get a record of count delta
    // when delta is positive and stay uncounted otherwise.
    void apply(uint32_t a, uint32_t b, int32_t delta);
    // apply over the range of a given record.
    void apply(const GapCounter& record, int32_t delta) { apply(record.start, record.end, delta); }

    // Other becomes a copy of this list (records and length).
    void copyTo(GapCounterList& other);
    void clear();
    std::vector<GapCounter> records();
    // Prints the records as a numbered table.
    void dump();

private:
    void mergeNeighbours();

    std::vector<GapCounter> list;
    uint32_t length;
    zq_mutex mutex;
};
