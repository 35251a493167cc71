/*
 * Finds file records in a locked list, by hash through the index and by other criteria with a walk
 * from the front. The lookups hand out the listed records themselves, not copies. The collecting
 * methods gather pointers under this list's lock and pass them to the other list after releasing
 * it.
 */
#include "common/records/FileList.h"
#include "common/records/FileMeta.h"

namespace {

// Elements are untyped and must have been stored as Meta pointers; one that isn't a file record
// gives null and is skipped by the walks.
FileMeta* fileOf(void* element) { return dynamic_cast<FileMeta*>(static_cast<Meta*>(element)); }

}  // namespace

FileList::FileList() {}

FileList::~FileList() {}

Meta* FileList::newElement() { return new FileMeta(); }

bool FileList::addUnique(FileMeta* record) {
    // False here doesn't mean that the record was listed: null is turned away with the same answer
    // as a successful append.
    if (!record) return false;
    LLsafe::Guard guard(records);
    if (byHash.first(&records, record->getFileHash())) return true;
    guard.add(static_cast<Meta*>(record));
    return false;
}

FileMeta* FileList::findByHash(const UniqueID& hash) {
    LLsafe::Guard guard(records);
    return byHash.first(&records, hash);
}

// Takes no lock itself, yet it may rebuild the index, so even a lookup needs the mutex held.
FileMeta* FileList::findByHashLocked(const UniqueID& hash) { return byHash.first(&records, hash); }

void FileList::collectByHashLocked(const UniqueID& hash, std::vector<FileMeta*>& out) {
    byHash.all(&records, hash, out);
}

FileMeta* FileList::findByNameSizeDate(uint32_t size, uint32_t date, const char* name) {
    LLsafe::Guard guard(records);
    LLNode* cursor = nullptr;
    while (void* element = guard.next(cursor)) {
        FileMeta* file = fileOf(element);
        if (file && file->matchesSizeDateName(size, date, name)) return file;
    }
    return nullptr;
}

void FileList::collectByHash(const UniqueID& hash, MetaList* out) {
    if (!out || out == this) return;
    // The other list is filled after this one's lock is let go: two record
    // lists' locks are never held together.
    std::vector<FileMeta*> found;
    {
        LLsafe::Guard guard(records);
        byHash.all(&records, hash, found);
    }
    for (FileMeta* file : found) out->add(file);
}

void FileList::collectMatching(const std::function<bool(FileMeta*)>& matches, MetaList* out, int limit) {
    // Adding to the list being read would list its own records a second time.
    if (!matches || !out || out == this) return;
    std::vector<FileMeta*> found;
    {
        LLsafe::Guard guard(records);
        LLNode* cursor = nullptr;
        while (void* element = guard.next(cursor)) {
            FileMeta* file = fileOf(element);
            // The condition runs while this list's lock is held.
            if (!file || !matches(file)) continue;
            found.push_back(file);
            // Tested after the push, so a limit of 2 stops at the second match; a negative limit
            // works like 0.
            if (limit > 0 && static_cast<int>(found.size()) >= limit) break;
        }
    }
    for (FileMeta* file : found) out->add(file);
}

FileMeta* FileList::at(int index) {
    LLsafe::Guard guard(records);
    return fileOf(guard.get(index));
}
