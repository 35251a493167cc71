#pragma once
#include <functional>
#include <vector>

#include "common/meta/MetaList.h"
#include "common/records/FileHashIndex.h"

class FileMeta;
class UniqueID;

// A list of file records with lookups by hash, by size-date-name and by a
// condition on the record. Every lookup holds the list's mutex; the out lists
// must be other lists. Lookups by hash go through an index and cost the same
// however many records are listed.
class FileList : public MetaList {
public:
    FileList();
    Meta* newElement() override;
    ~FileList() override;

    // True (and nothing added) when a record with the same file hash is listed;
    // else the record is appended. The check and the append are one locked step.
    bool addUnique(FileMeta* record);

    FileMeta* findByHash(const UniqueID& hash);
    // The same for a caller that holds the list's mutex.
    FileMeta* findByHashLocked(const UniqueID& hash);
    // Every record with that hash, in list order; the caller holds the mutex.
    void collectByHashLocked(const UniqueID& hash, std::vector<FileMeta*>& out);
    FileMeta* findByNameSizeDate(uint32_t size, uint32_t date, const char* name);
    void collectByHash(const UniqueID& hash, MetaList* out);
    // Appends the entries that satisfy the condition, in list order, at most limit
    // of them (0: no limit).
    void collectMatching(const std::function<bool(FileMeta*)>& matches, MetaList* out, int limit);
    FileMeta* at(int index);

private:
    FileHashIndex byHash;
};
