#include "transfer/KnownFileIndex.h"

#include <algorithm>
#include <string_view>

#include "common/meta/MetaTagKinds.h"
#include "common/text/SafeFileName.h"

namespace {

// The name as a file's record keeps it now, and as earlier versions kept it.
std::string_view earlierForm(const char* name) {
    return std::string_view(name ? name : "", MetaTagString::keptLength(name));
}

}  // namespace

void KnownFileIndex::reset() {
    std::vector<bool>().swap(taken);
    allTaken.clear();
}

void KnownFileIndex::take(KnownFiles::Id id) {
    if (id == NONE) return;
    if (id >= taken.size()) taken.resize(static_cast<size_t>(id) + 1, false);
    taken[id] = true;
}

void KnownFileIndex::collectNamed(const KnownFiles::Guard& known, const char* name) {
    zq_str current = fileNameWithin(name, MetaTagString::MAX_TEXT);
    std::string_view earlier = earlierForm(name);
    known.collectByName(std::string_view(current.c_str()), found);
    if (earlier == std::string_view(current.c_str())) return;
    known.collectByName(earlier, more);
    if (more.empty()) return;
    found.insert(found.end(), more.begin(), more.end());
    std::sort(found.begin(), found.end());
}

bool KnownFileIndex::isNamed(const KnownFiles::Guard& known, KnownFiles::Id id, const char* name) const {
    std::string_view stored = known.nameOf(id);
    return stored == fileNameWithin(name, MetaTagString::MAX_TEXT).c_str() || stored == earlierForm(name);
}

bool KnownFileIndex::knowsName(const KnownFiles::Guard& known, const char* name) {
    collectNamed(known, name);
    return !found.empty();
}

KnownFiles::Id KnownFileIndex::find(const KnownFiles::Guard& known, uint32_t size, uint32_t date, const char* name) {
    collectNamed(known, name);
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
    KnownFiles::Id same = NONE, untaken = NONE, named = NONE;
    for (KnownFiles::Id id : found) {
        if (same == NONE) same = id;
        if (isTaken(id)) continue;
        if (untaken == NONE) untaken = id;
        if (named == NONE && isNamed(known, id, name)) named = id;
    }
    if (same != NONE && untaken == NONE) allTaken.emplace(std::move(key), same);
    return named != NONE ? named : untaken != NONE ? untaken : same;
}
