#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>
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
    // name as its record stores it (cut in its stem, keeping its extension, or
    // its first bytes as earlier versions stored it), that no other file of
    // this run took; NONE when there is none, or when entries of different
    // content could be it.
    KnownFiles::Id find(const KnownFiles::Guard& known, uint32_t size, uint32_t date, const char* name);
    // Whether any entry, taken or not, has that name as stored: when none has,
    // no file of that name can be found, whatever its size and date.
    bool knowsName(const KnownFiles::Guard& known, const char* name);
    // The entry a newly hashed file of that content and name takes over: one
    // no file of this run has taken, of this very name first, else the first
    // of that content; NONE when no entry has that content.
    KnownFiles::Id sameContent(const KnownFiles::Guard& known, const UniqueID& hash, const char* name);

    void take(KnownFiles::Id id);
    bool isTaken(KnownFiles::Id id) const { return id < taken.size() && taken[id]; }

private:
    // The entries whose stored name is one a record gives that file name, in
    // order.
    void collectNamed(const KnownFiles::Guard& known, const char* name);
    // Whether the entry's stored name is one a record gives that file name.
    bool isNamed(const KnownFiles::Guard& known, KnownFiles::Id id, const char* name) const;

    std::vector<bool> taken;
    // Contents whose every entry is taken, with their first entry. A file of
    // such content adds an entry that it takes at once, so it stays so for the
    // run: a folder of thousands of identical files costs no walk over all
    // their entries for each one.
    std::unordered_map<std::string, KnownFiles::Id> allTaken;
    // Reused by every lookup.
    std::vector<KnownFiles::Id> found;
    std::vector<KnownFiles::Id> more;
};
