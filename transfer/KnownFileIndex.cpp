#include "transfer/KnownFileIndex.h"

#include <algorithm>
#include <cstring>

#include "common/meta/MetaTagKinds.h"
#include "common/records/FileList.h"
#include "common/records/FileMeta.h"

std::string KnownFileIndex::keyOf(const char* name) {
    return std::string(name ? name : "", name ? strnlen(name, MetaTagString::MAX_TEXT) : 0);
}

void KnownFileIndex::clear() {
    byName.clear();
    taken.clear();
}

void KnownFileIndex::rebuild(FileList* known) {
    clear();
    if (!known) return;
    LLsafe::Guard guard(known->getList());
    LLNode* cursor = nullptr;
    while (void* element = LL::nextElement(known->getList(), cursor))
        if (FileMeta* entry = dynamic_cast<FileMeta*>(static_cast<Meta*>(element))) add(entry);
}

void KnownFileIndex::add(FileMeta* entry) {
    if (entry) byName[keyOf(entry->getName())].push_back(entry);
}

void KnownFileIndex::remove(FileMeta* entry) {
    auto found = byName.find(keyOf(entry->getName()));
    if (found == byName.end()) return;
    std::vector<FileMeta*>& entries = found->second;
    entries.erase(std::remove(entries.begin(), entries.end(), entry), entries.end());
    if (entries.empty()) byName.erase(found);
}

FileMeta* KnownFileIndex::find(uint32_t size, uint32_t date, const char* name) {
    auto found = byName.find(keyOf(name));
    if (found == byName.end()) return nullptr;
    FileMeta* match = nullptr;
    for (FileMeta* entry : found->second) {
        // An entry another file of this run took is that file's: two files
        // that differ only past the stored length of a name, or the same name
        // in two directories, are never taken for each other.
        if (isTaken(entry) || !entry->matchesSizeDateName(size, date, name)) continue;
        // Entries of different content could both be it: only hashing can tell.
        if (match && match->getFileHash() != entry->getFileHash()) return nullptr;
        if (!match) match = entry;
    }
    return match;
}
