/*
 * Keeps a hash table of one list's file records in step with that list and answers lookups from
 * it. Each lookup first compares the list's append and other-change counters with those noted last
 * time, and then does nothing, adds the new nodes or rebuilds the table. It then probes from the
 * hash's home slot until it meets an empty slot, so the table must never fill up.
 */
#include "common/records/FileHashIndex.h"

#include <cstring>

#include "common/list/LL.h"
#include "common/records/FileMeta.h"

namespace {

// A power of two, and doubling keeps it one: probing wraps with a mask of size - 1.
constexpr size_t MIN_SLOTS = 16;

FileMeta* fileOf(void* element) { return dynamic_cast<FileMeta*>(static_cast<Meta*>(element)); }

}  // namespace

size_t FileHashIndex::home(const UniqueID& hash) const {
    uint64_t a, b;
    memcpy(&a, hash.data, 8);
    memcpy(&b, hash.data + 8, 8);
    // Hashes may come from other clients: every byte takes part.
    uint64_t mixed = (a ^ (b * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull;
    return size_t(mixed ^ (mixed >> 31)) & (slots.size() - 1);
}

void FileHashIndex::insert(FileMeta* record) {
    size_t i = home(record->getFileHash());
    while (slots[i]) i = (i + 1) & (slots.size() - 1);
    slots[i] = record;
    used++;
}

void FileHashIndex::rebuild(LL* list, size_t atLeast) {
    size_t count = 0;
    LLNode* cursor = nullptr;
    while (LL::nextElement(list, cursor)) count++;
    // The size counts listed elements or atLeast, whichever is more. With 7 the table stays at 16
    // slots (2 * 8 = 16); with 8 it needs 18 and gets 32.
    if (count < atLeast) count = atLeast;
    size_t size = MIN_SLOTS;
    while (size < 2 * (count + 1)) size *= 2;
    std::vector<FileMeta*>(size, nullptr).swap(slots);
    used = 0;
    cursor = nullptr;
    while (void* element = LL::nextElement(list, cursor))
        if (FileMeta* record = fileOf(element)) insert(record);
    built = true;
    syncedAppends = list->appendCount();
    syncedChanges = list->otherChangeCount();
    syncedTail = list->tailNode();
}

void FileHashIndex::sync(LL* list) {
    // Checked before the appends, because after another change syncedTail may no longer be a node
    // of this list.
    if (!built || list->otherChangeCount() != syncedChanges) {
        rebuild(list, 0);
        return;
    }
    if (list->appendCount() == syncedAppends) return;
    // Only appends since the last look: the node last seen is still the one
    // they follow.
    for (LLNode* node = syncedTail->next; node != list->sentinelNode(); node = node->next) {
        FileMeta* record = fileOf(node->element);
        if (!record) continue;
        if (2 * (used + 1) > slots.size()) {
            // Asking for twice the records leaves room to grow: 8 used in 16 slots gives a table
            // of at least 64. The rebuild reads the whole list, this record and later ones
            // included, so the walk ends here.
            rebuild(list, 2 * used);
            return;
        }
        insert(record);
    }
    syncedAppends = list->appendCount();
    syncedTail = list->tailNode();
}

FileMeta* FileHashIndex::first(LL* list, const UniqueID& hash) {
    sync(list);
    for (size_t i = home(hash); slots[i]; i = (i + 1) & (slots.size() - 1))
        if (slots[i]->getFileHash() == hash) return slots[i];
    return nullptr;
}

void FileHashIndex::all(LL* list, const UniqueID& hash, std::vector<FileMeta*>& out) {
    sync(list);
    for (size_t i = home(hash); slots[i]; i = (i + 1) & (slots.size() - 1))
        if (slots[i]->getFileHash() == hash) out.push_back(slots[i]);
}
