#pragma once
#include <cstdint>
#include <vector>

#include "transfer/KnownFiles.h"

// The hash thread's view of the known files in one run: which entries a file
// of this run has taken already, so that two shared files with the same
// content each keep a record of their own, and the choice of the entry that
// an unchanged file reuses.
//
// Used by the hash thread alone; the caller holds the known files' lock (the
// guard) whenever it asks.
class KnownFileIndex {
public:
    static constexpr KnownFiles::Id NONE = UINT32_MAX;

    // A new run: nothing is taken.
    void reset();

    // The entry for a file of that size, date and name, compared with the
    // name as it was stored, that no other file of this run took; NONE when
    // there is none, or when entries of different content could be it.
    KnownFiles::Id find(const KnownFiles::Guard& known, uint32_t size, uint32_t date, const char* name);
    // Whether any entry, taken or not, has that name as stored: when none has,
    // no file of that name can be found, whatever its size and date.
    bool knowsName(const KnownFiles::Guard& known, const char* name);

    void take(KnownFiles::Id id);
    bool isTaken(KnownFiles::Id id) const { return id < taken.size() && taken[id]; }

private:
    std::vector<bool> taken;
    // Reused by every lookup.
    std::vector<KnownFiles::Id> found;
};
