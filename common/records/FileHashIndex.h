#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

class FileMeta;
class LL;
struct LLNode;
class UniqueID;

// The records of one file list by file hash, so that a lookup costs the same
// however long the list is. The index is brought up to date from the list
// itself before each lookup: records appended since the last one are added,
// and any other change (a removal, a replacement, a new order) makes it index
// the whole list again. So no path that changes the list can leave it stale.
// A listed record's file hash must not change in place; a record that is
// replaced by a changed copy is another record.
//
// Open addressing with linear probing, at most half full: records of the same
// hash are found in list order. The caller holds the list's mutex.
class FileHashIndex {
public:
    // The first listed record with that hash; null when none.
    FileMeta* first(LL* list, const UniqueID& hash);
    // Every listed record with that hash, in list order.
    void all(LL* list, const UniqueID& hash, std::vector<FileMeta*>& out);

private:
    void sync(LL* list);
    void rebuild(LL* list, size_t atLeast);
    void insert(FileMeta* record);
    size_t home(const UniqueID& hash) const;

    std::vector<FileMeta*> slots;
    size_t used = 0;
    bool built = false;
    uint64_t syncedAppends = 0;
    uint64_t syncedChanges = 0;
    LLNode* syncedTail = nullptr;
};
