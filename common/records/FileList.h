#pragma once
#include <functional>

#include "common/meta/MetaList.h"

class FileMeta;
class UniqueID;

// A list of file records with lookups by hash, by size-date-name and by a
// condition on the record. Every lookup holds the list's mutex for its whole
// walk; the out lists must be other lists.
class FileList : public MetaList {
public:
    FileList();
    Meta* newElement() override;
    ~FileList() override;

    // True (and nothing added) when a record with the same file hash is listed;
    // else the record is appended. The check and the append are one locked step.
    bool addUnique(FileMeta* record);

    FileMeta* findByHash(const UniqueID& hash);
    FileMeta* findByNameSizeDate(uint32_t size, uint32_t date, const char* name);
    void collectByHash(const UniqueID& hash, MetaList* out);
    // Appends the entries that satisfy the condition, in list order, at most limit
    // of them (0: no limit).
    void collectMatching(const std::function<bool(FileMeta*)>& matches, MetaList* out, int limit);
    FileMeta* at(int index);
};
