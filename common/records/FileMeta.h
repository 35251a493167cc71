#pragma once
#include <cstdint>
#include <vector>
#include "common/digest/UniqueID.h"
#include "common/meta/Meta.h"
#include "zqmin/string/zq_str.h"

class FileHashJob;

// The record of one file: its tags (Name, Size and others), the file hash, the
// part hashes (one per part, only for two parts or more) and crumb hashes (one
// per crumb, only for two crumbs or more), and for a local file its path and
// modification date. The part and crumb counts come from the Size tag.
//
// Disk form: 0x02, u32 date, 16-byte file hash, the tag list, the hash-set block.
// Wire form: 16-byte file hash, u32 client ID and u16 port (written 0, skipped
// on read), the tag list.
class FileMeta : public Meta {
public:
    static constexpr int DISK_MARKER = 0x02;

    FileMeta();
    FileMeta(const FileMeta& other);
    // The record of a local file hashed by a job that has finished (its step
    // returned 0): path, Name (the path's last component), Size, file hash and
    // the job's part and crumb hashes. A job over a file of 2^32 bytes or more
    // (which no u32 Size can describe) leaves the record with path and name alone.
    FileMeta(const char* path, const FileHashJob& job);
    FileMeta& operator=(const FileMeta&) = delete;

    bool toNetwork(zq_file* out) override;
    bool fromNetwork(zq_file* in) override;
    bool toDisk(zq_file* out) override;
    bool fromDisk(zq_file* in) override;
    int size() override;
    ~FileMeta() override;
    void copyFrom(Meta* other) override;

    // The hash-set block (also the body of a peer's hash-set answer). Reading
    // returns whether the part block was there and combined to the file hash;
    // crumb hashes are taken only then (or when the file has a single part), and
    // never replace crumb hashes already known.
    bool writeHashSets(zq_file* out);
    bool readHashSets(zq_file* in);
    int hashSetsSize();
    // u16 count and part hashes from a peer: taken only when the count is the
    // part count and the hashes combine to the file hash.
    bool readPartHashes(zq_file* in);
    // A list of UniqueID pointers: taken (copied) only when it holds exactly P
    // values for a file of two parts or more.
    bool setPartHashes(LL* hashes);

    int partCount();
    int crumbCount();
    // Part hash i; the file hash itself for a single-part file; null when unknown.
    const UniqueID* getPartHash(int index);
    // Crumb hash i as a little-endian 64-bit value; 0 when unknown.
    uint64_t getCrumbHash(int index);
    bool hasAllPartHashes();
    bool hasAllCrumbHashes();

    void setPath(const char* newPath) { path = newPath; }
    const char* getPath() const { return path.c_str(); }
    uint32_t getDate() const { return date; }
    void setDate(uint32_t newDate) { date = newDate; }
    const UniqueID& getFileHash() const { return fileHash; }
    void setFileHash(const UniqueID& hash) { fileHash.copy(hash); }

    // A file's name: one longer than the Name tag holds is cut in its stem, so
    // that its extension stays (fileNameWithin).
    void setName(const char* name);
    // The name is compared as the Name tag stores it: cut at its longest text
    // (as setName cuts it, or, in records from earlier versions, its first bytes).
    bool matchesSizeDateName(uint32_t size, uint32_t date, const char* name);
    // Removes the tags that stay on this machine before a record is sent.
    void stripLocalTags();
    void dump(bool withHashes);

private:
    // Reads the block; false when the bytes end before it does.
    bool readHashBlock(zq_file* in, bool& partsVerified);
    bool readOlderDiskForm(zq_file* in);
    void forgetHashes();
    bool hasPartArray();
    bool hasCrumbArray();

    std::vector<uint64_t> crumbHashes;  // empty: none
    std::vector<UniqueID> partHashes;   // empty: none
    uint32_t date;
    zq_str path;
    UniqueID fileHash;
};
