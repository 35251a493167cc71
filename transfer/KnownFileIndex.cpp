#include "transfer/KnownFileIndex.h"

#include <string_view>

#include "common/meta/MetaTagKinds.h"

void KnownFileIndex::reset() {
    std::vector<bool>().swap(taken);
    allTaken.clear();
}

void KnownFileIndex::take(KnownFiles::Id id) {
    if (id == NONE) return;
    if (id >= taken.size()) taken.resize(static_cast<size_t>(id) + 1, false);
    taken[id] = true;
}

bool KnownFileIndex::knowsName(const KnownFiles::Guard& known, const char* name) {
    known.collectByName(name, found);
    return !found.empty();
}

KnownFiles::Id KnownFileIndex::find(const KnownFiles::Guard& known, uint32_t size, uint32_t date, const char* name) {
    known.collectByName(name, found);
    KnownFiles::Id match = NONE;
    for (KnownFiles::Id id : found) {
        // An entry another file of this run took is that file's: two files
        // that differ only past the stored length of a name, or the same name
        // in two directories, are never taken for each other.
        if (isTaken(id) || known.sizeOf(id) != size || known.dateOf(id) != date) continue;
        // Entries of different content could both be it: only hashing can tell.
        if (match != NONE && !(known.hashOf(match) == known.hashOf(id))) return NONE;
        if (match == NONE) match = id;
    }
    return match;
}

KnownFiles::Id KnownFileIndex::sameContent(const KnownFiles::Guard& known, const UniqueID& hash, const char* name) {
    std::string key(reinterpret_cast<const char*>(hash.data), sizeof hash.data);
    auto cached = allTaken.find(key);
    if (cached != allTaken.end()) return cached->second;
    known.collectByHash(hash, found);
    std::string_view stored(name ? name : "", MetaTagString::keptLength(name));
    KnownFiles::Id same = NONE, untaken = NONE, named = NONE;
    for (KnownFiles::Id id : found) {
        if (same == NONE) same = id;
        if (isTaken(id)) continue;
        if (untaken == NONE) untaken = id;
        if (named == NONE && known.nameOf(id) == stored) named = id;
    }
    if (same != NONE && untaken == NONE) allTaken.emplace(std::move(key), same);
    return named != NONE ? named : untaken != NONE ? untaken : same;
}
