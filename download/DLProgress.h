#pragma once
#include <cstdint>
#include <vector>

#include "download/partial/GapList.h"
#include "zqmin/threads/linux/zq_threads.h"

class BoolArray;

// Chooses which bytes of a download are asked for next. For every crumb
// (486,400 bytes) it keeps a weight and the crumb's gaps that no source has been
// asked for yet, and a preferred order of the crumbs: rarest first, among equals
// the crumb nearest completion first, ties in a random order chosen once.
//
// Weights: -1 means nothing is left to fetch in the crumb (it was complete at
// load or has been verified); 0 or more counts the known sources that have it.
// The count of sources is kept under the -1 too, so that a crumb fetched again
// (its check failed, its part was lost) is as rare as the sources make it, and
// a source that leaves later takes away only what it added.
//
// The table has its own mutex: the core thread changes it under the download's
// lock, while the completion and hash threads verify or reopen crumbs. The
// mutex is taken last: nothing is called while it is held.
class DLProgress {
public:
    static constexpr uint32_t CRUMB_SIZE = 486400;
    static constexpr uint32_t PART_SIZE = 9728000;
    static constexpr uint32_t CRUMBS_PER_PART = PART_SIZE / CRUMB_SIZE;

    DLProgress();
    virtual ~DLProgress();
    DLProgress(const DLProgress&) = delete;
    DLProgress& operator=(const DLProgress&) = delete;

    // Builds the table from the partial file's gaps (the partial file is a gap
    // list) and its size; the gaps are kept to give ranges back later.
    void init(GapList* gaps, uint32_t size);

    // A source's availability map joins (+delta) or leaves (-delta). Maps of
    // another bit count than the crumb count are ignored.
    void changeWeight(const BoolArray* map, int delta);
    void changeCrumbs(const BoolArray* oldMap, const BoolArray* newMap, int delta);
    // Crumb i is verified: nothing is left to fetch in it.
    void gotCrumb(uint32_t i);
    // Crumb i must be fetched again in full.
    void resetCrumb(uint32_t i);
    // Gives back [a, b), which lies in one crumb: its still missing bytes may be
    // picked again. Bytes the crumb offers already are not added again.
    void refreshCrumb(uint32_t a, uint32_t b);
    // A range for a source with this map: the first gap of the first crumb in
    // preferred order that the map has; at most limit bytes (0: no limit).
    // A map of 0 bits stands for the whole file.
    bool pickRange(const BoolArray* map, uint32_t& start, uint32_t& end, uint32_t limit);
    // A run of gaps that join up over consecutive crumbs of one part, starting in
    // a random part; for sources that have the whole file.
    bool pickChunkRange(uint32_t& start, uint32_t& end);

    uint32_t getCrumbCount() const { return crumbCount; }
    int getWeight(uint32_t i);
    bool hasGaps();
    // No crumb has weight 0: each one is done or held by a known source.
    bool allCrumbsAvailable();
    // Crumbs of weight 0.
    uint32_t unavailableCount();
    // The preferred order (crumb indexes) and a crumb's unpicked gaps, for tests
    // and listings.
    std::vector<uint32_t> order();
    std::vector<Gap> gapsOf(uint32_t i);
    void dump();

private:
    struct Crumb {
        // The known sources that have the crumb, whether or not it is done.
        int32_t holders = 0;
        bool done = false;
        std::vector<Gap> gaps;
        int32_t weight() const { return done ? -1 : holders; }
        uint64_t missing() const;
    };

    void shuffleOrder();
    // Re-sorts the order after the crumbs marked moved changed: the result is
    // that of a stable sort of the order as it stands, found with a few
    // comparisons per moved crumb rather than a walk over every crumb.
    void sortOrder();
    // Stable insertion sort of the whole order (cheap when little moved).
    void sortAll();
    // Crumb i's weight or gaps changed: its place is looked at by the next sort.
    void moved(uint32_t i);
    int compare(uint32_t a, uint32_t b) const;
    bool hasBit(const BoolArray* map, uint32_t i) const;
    bool fitsMap(const BoolArray* map) const;
    Gap crumbRange(uint32_t i) const;
    // Adds delta to crumb i's count of sources; true when its weight changed.
    bool changeOne(uint32_t i, int delta, const char* operation);

    uint32_t crumbCount = 0;
    uint32_t fileSize = 0;
    GapList* partial = nullptr;
    std::vector<Crumb> table;
    std::vector<uint32_t> preferred;
    // Each crumb's index in the preferred order.
    std::vector<uint32_t> place;
    // Crumbs changed since the last sort, each once.
    std::vector<uint32_t> movedCrumbs;
    std::vector<bool> isMoved;
    zq_mutex mutex;
};
