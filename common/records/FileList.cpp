#include "common/records/FileList.h"
#include "common/records/FileMeta.h"
#include "server/Search.h"

namespace {

FileMeta* fileOf(void* element) { return dynamic_cast<FileMeta*>(static_cast<Meta*>(element)); }

}  // namespace

FileList::FileList() {}

FileList::~FileList() {}

Meta* FileList::newElement() { return new FileMeta(); }

bool FileList::addUnique(FileMeta* record) {
    if (!record) return false;
    LLsafe::Guard guard(records);
    LLNode* cursor = nullptr;
    while (void* element = LL::nextElement(&records, cursor)) {
        FileMeta* file = fileOf(element);
        if (file && file->getFileHash() == record->getFileHash()) return true;
    }
    records.add(static_cast<Meta*>(record));
    return false;
}

FileMeta* FileList::findByHash(const UniqueID& hash) {
    LLsafe::Guard guard(records);
    LLNode* cursor = nullptr;
    while (void* element = LL::nextElement(&records, cursor)) {
        FileMeta* file = fileOf(element);
        if (file && file->getFileHash() == hash) return file;
    }
    return nullptr;
}

FileMeta* FileList::findByNameSizeDate(uint32_t size, uint32_t date, const char* name) {
    LLsafe::Guard guard(records);
    LLNode* cursor = nullptr;
    while (void* element = LL::nextElement(&records, cursor)) {
        FileMeta* file = fileOf(element);
        if (file && file->matchesSizeDateName(size, date, name)) return file;
    }
    return nullptr;
}

void FileList::collectByHash(const UniqueID& hash, MetaList* out) {
    if (!out || out == this) return;
    LLsafe::Guard guard(records);
    LLNode* cursor = nullptr;
    while (void* element = LL::nextElement(&records, cursor)) {
        FileMeta* file = fileOf(element);
        if (file && file->getFileHash() == hash) out->add(file);
    }
}

void FileList::collectMatching(Search* search, MetaList* out, int limit) {
    if (!search || !out || out == this) return;
    LLsafe::Guard guard(records);
    int taken = 0;
    LLNode* cursor = nullptr;
    while (void* element = LL::nextElement(&records, cursor)) {
        FileMeta* file = fileOf(element);
        if (!file || !search->matchesRecord(file)) continue;
        out->add(file);
        if (limit > 0 && ++taken >= limit) break;
    }
}

FileMeta* FileList::at(int index) {
    LLsafe::Guard guard(records);
    return fileOf(records.getUnlocked(index));
}
