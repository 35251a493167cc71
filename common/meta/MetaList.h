#pragma once
#include <cstdint>
#include <functional>

#include "common/list/LL.h"
#include "common/meta/Serializable.h"

#include <vector>

class Meta;

// A locked list of records. Disk form: the byte 0x0E, u32 record count, then the
// records' disk forms; wire form: the same without the 0x0E. The list deletes its
// records only in deleteAll. Its mutex is not recursive: code that walks the list
// holds an LLsafe::Guard on getList() and uses the guard's unlocked operations.
// Two record lists' locks are never held together.
class MetaList : public Serializable {
public:
    static constexpr int DISK_MARKER = 0x0E;

    MetaList();
    MetaList(const MetaList&) = delete;
    MetaList& operator=(const MetaList&) = delete;

    bool toNetwork(zq_file* out) override;
    bool fromNetwork(zq_file* in) override;
    bool toDisk(zq_file* out) override;
    // A short read of the marker or the count raises zq_err to the caller.
    bool fromDisk(zq_file* in) override;
    // The wire form, of which only the first `most` records are kept: the others
    // are read (the bytes after the list are found) and dropped.
    bool fromNetworkKeeping(zq_file* in, uint32_t most);
    // Takes the list's lock.
    int size() override;
    // A new empty record of the list's kind.
    virtual Meta* newElement();
    virtual ~MetaList();
    virtual bool load(const char* path);
    // With safe set the file is replaced only once the new contents are whole on
    // disk; a failed save leaves the old file. With ownerOnly a file it makes is
    // readable and writable by its owner only (the list holds a secret).
    virtual bool save(const char* path, bool safe, bool ownerOnly = false);
    // Replaces the records with copies of the other's (nothing is deleted).
    virtual void copyFrom(MetaList* other);
    // Takes the other's records out of this list (nothing is deleted).
    virtual void removeAll(MetaList* other);

    // Reads the file at path whole and hands it, as a stream in memory, to
    // parse; false when it can't be read or parse fails (or raises zq_err).
    static bool loadWith(const char* path, const std::function<bool(zq_file*)>& parse);
    // The records of a disk form (after its marker) one by one, by the rules of
    // fromDisk: each is made by make, read, and handed to take, which owns it
    // from then on. False when they could not all be read.
    static bool readDiskRecords(zq_file* in, const std::function<Meta*()>& make,
                                const std::function<void(Meta*)>& take);
    // Writes the bytes as the file at path by the rules of save; whole tells
    // whether the bytes hold the whole list (a part never replaces a file).
    static bool saveBytes(const char* path, const char* bytes, int length, bool whole, bool safe,
                          bool ownerOnly = false);

    void add(Meta* record);
    // The records are then shared by both lists, not copied.
    void appendAll(MetaList* other);
    void deleteAll();
    void forgetAll();
    void print();

    int count() { return records.count(); }
    LLsafe* getList() { return &records; }

protected:
    // Makes one element of copyFrom a copy of a record of the other list.
    virtual void copyRecord(Meta* copy, Meta* original);

    LLsafe records;

private:
    bool readRecords(zq_file* in, bool fromDisk, uint32_t keep);
    static bool readRecordsWith(zq_file* in, bool fromDisk, uint32_t keep, const std::function<Meta*()>& make,
                                const std::function<void(Meta*)>& take);
    // The records in list order, taken under the list's lock.
    std::vector<Meta*> snapshot();
};
