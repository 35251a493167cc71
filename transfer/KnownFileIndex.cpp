#include "transfer/KnownFileIndex.h"

#include <cstring>
#include <string_view>

#include "common/meta/MetaTagKinds.h"
#include "common/records/FileList.h"
#include "common/records/FileMeta.h"
#include "common/text/SafeFileName.h"

namespace {

constexpr size_t MIN_SLOTS = 16;

}  // namespace

size_t KnownFileIndex::slotFor(std::string_view key) const {
    return std::hash<std::string_view>()(key) & (slots.size() - 1);
}

size_t KnownFileIndex::home(const char* name) const {
    // A name cut as a file's record cuts it (keeping its extension).
    return slotFor(fileNameWithin(name, MetaTagString::MAX_TEXT).c_str());
}

void KnownFileIndex::clear() {
    std::vector<uintptr_t>().swap(slots);
    filled = 0;
}

void KnownFileIndex::rebuild(FileList* known) {
    clear();
    if (!known) return;
    LLsafe::Guard guard(known->getList());
    LLNode* cursor = nullptr;
    while (void* element = guard.next(cursor))
        if (FileMeta* entry = dynamic_cast<FileMeta*>(static_cast<Meta*>(element))) add(entry);
}

void KnownFileIndex::grow() {
    std::vector<uintptr_t> old;
    old.swap(slots);
    size_t entries = 0;
    for (uintptr_t slot : old) entries += live(slot) ? 1 : 0;
    size_t size = MIN_SLOTS;
    while (size < 2 * (entries + 1)) size *= 2;
    slots.assign(size, 0);
    filled = 0;
    for (uintptr_t slot : old) {
        if (!live(slot)) continue;
        size_t i = home(entryIn(slot)->getName());
        while (slots[i]) i = (i + 1) & (slots.size() - 1);
        slots[i] = slot;
        filled++;
    }
}

void KnownFileIndex::add(FileMeta* entry) {
    if (!entry) return;
    if (2 * (filled + 1) > slots.size()) grow();
    size_t i = home(entry->getName());
    while (slots[i]) i = (i + 1) & (slots.size() - 1);
    slots[i] = reinterpret_cast<uintptr_t>(entry);
    filled++;
}

size_t KnownFileIndex::slotOf(FileMeta* entry) const {
    if (!entry || slots.empty()) return slots.size();
    for (size_t i = home(entry->getName()); slots[i]; i = (i + 1) & (slots.size() - 1))
        if (live(slots[i]) && entryIn(slots[i]) == entry) return i;
    return slots.size();
}

void KnownFileIndex::remove(FileMeta* entry) {
    size_t i = slotOf(entry);
    if (i < slots.size()) slots[i] = REMOVED;
}

void KnownFileIndex::take(FileMeta* entry) {
    size_t i = slotOf(entry);
    if (i < slots.size()) slots[i] |= TAKEN;
}

bool KnownFileIndex::isTaken(FileMeta* entry) {
    size_t i = slotOf(entry);
    return i < slots.size() && (slots[i] & TAKEN) != 0;
}

FileMeta* KnownFileIndex::find(uint32_t size, uint32_t date, const char* name) {
    if (slots.empty()) return nullptr;
    // Records of earlier versions kept the first bytes of a long name: the
    // file is looked for under that name too.
    std::string_view first(name ? name : "", MetaTagString::keptLength(name));
    size_t homes[2] = {home(name), slotFor(first)};
    int count = homes[1] == homes[0] ? 1 : 2;
    FileMeta* match = nullptr;
    for (int h = 0; h < count; h++) {
        for (size_t i = homes[h]; slots[i]; i = (i + 1) & (slots.size() - 1)) {
            // An entry another file of this run took is that file's: two files
            // that differ only past the stored length of a name, or the same name
            // in two directories, are never taken for each other.
            if (!live(slots[i]) || (slots[i] & TAKEN)) continue;
            FileMeta* entry = entryIn(slots[i]);
            if (!entry->matchesSizeDateName(size, date, name)) continue;
            // Entries of different content could both be it: only hashing can tell.
            if (match && match->getFileHash() != entry->getFileHash()) return nullptr;
            if (!match) match = entry;
        }
    }
    return match;
}
