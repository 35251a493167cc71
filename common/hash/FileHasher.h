#pragma once
#include <cstdint>
#include <vector>
#include "common/digest/MD4.h"
#include "common/digest/UniqueID.h"
#include "zqmin/string/zq_str.h"

class LL;
class zq_file;

// Files are hashed in parts of 9,728,000 bytes, each cut into 20 crumbs of
// 486,400 bytes. A file of at most one part is identified by the MD4 of its
// bytes; a longer file by the MD4 of its part hashes in order. A file whose size
// is an exact multiple n of the part size has exactly n parts, in every routine.
constexpr uint32_t PART_SIZE = 9728000;
constexpr uint32_t CRUMB_SIZE = 486400;
constexpr int PART_SIZE_UNITS = 9500;           // the part size in units of 1,024 bytes
constexpr uint64_t MAX_HASHABLE_SIZE = 0xFFFFFFFFull;  // sizes are u32 on disk and wire

// Exact ceilings: ceil(size / PART_SIZE) and ceil(size / CRUMB_SIZE).
int partCountOf(uint64_t size);
int crumbCountOf(uint64_t size);
// A crumb hash: the first 8 digest bytes as a little-endian 64-bit value, so
// writing it as a little-endian u64 gives the digest bytes in order.
uint64_t crumbHashValue(const unsigned char digest[16]);
// The MD4 of count hashes in order (16 bytes each).
void md4OfHashes(UniqueID& out, const UniqueID* hashes, int count);

// The state of hashing one local file incrementally, one crumb per step, so the
// hash thread can stop between crumbs. Failures never throw: open and step
// report them with errorText(), the file is closed and the caller goes on with
// the next file. Each block is read once and fed to both the part and the
// crumb digest.
class FileHashJob {
public:
    FileHashJob();
    ~FileHashJob();
    FileHashJob(const FileHashJob&) = delete;
    FileHashJob& operator=(const FileHashJob&) = delete;

    // Opens the file and sets size, partCount and crumbCount, and sizes the hash
    // arrays: partHashes holds P values when P >= 2, crumbHashes K values when
    // K >= 2 (else they stay empty). False with errorText() "couldn't open",
    // "not a regular file" (a directory, FIFO or device), or "file too large"
    // for a file of 2^32 bytes or more.
    bool open(const char* path);
    // The same over a file the caller opened and keeps (it is never closed
    // here), of the size its status gave; read from its position 0.
    bool open(zq_file* openFile, uint64_t fileSize);
    // Hashes up to the end of the next crumb. 1 while data remains, 0 once
    // fileHash is set, -1 on failure (errorText() "not all read" when the file
    // came up short, e.g. it shrank; the file is then closed).
    int step();
    void closeFile();
    const char* errorText() const { return error.c_str(); }

    zq_file* file;
    uint64_t size;
    uint64_t position;              // bytes hashed so far
    int partCount;
    int crumbCount;
    int partIndex;                  // next part slot to fill
    int crumbIndex;                 // next crumb slot to fill
    MD4Context partContext;

    std::vector<UniqueID> partHashes;
    std::vector<uint64_t> crumbHashes;  // see crumbHashValue
    UniqueID fileHash;

private:
    bool fail(const char* text);
    void reset();
    // Sizes the hash arrays and the read block for the file's size.
    bool prepare(uint64_t fileSize);
    zq_str error;
    bool finished;
    bool ownsFile;
    unsigned char* block;
    int blockSize;
};

// Whole-file hashing (completion check): appends every part hash to the list as
// a new UniqueID (the caller deletes them), exactly n for a size that is a
// multiple n of the part size, one for an empty file; then combines them with
// hashOfPartHashes over those hashes alone. False when the file cannot be
// opened, is not a regular file, cannot be read whole (it shrank or grew) or has
// 2^32 bytes or more; the list is then unchanged.
bool hashFile(UniqueID& out, const char* path, int partSizeUnits, LL* partHashes);
// The MD4 of up to one part read from the stream's position; true when a whole
// part was read (more may follow), false when the end came first.
bool hashPart(UniqueID& out, zq_file* stream, int partSizeUnits);
// For a count below 2 the list's only hash goes to out and is removed from the
// list and deleted (false when the list is empty); else out is the MD4 of all
// the list's hashes in order.
bool hashOfPartHashes(UniqueID& out, int partCount, LL* partHashes);
// The MD4 of bytes [start, end); false when the seek misses or a read is short.
bool hashFileRange(UniqueID& out, zq_file* file, int64_t start, int64_t end);
// hashFileRange that also appends to the list (new UniqueIDs) the digest of the
// first blockCount x 1,024 bytes, once that many were read, and at the end,
// when anything was read, the digest of all bytes read.
bool hashRangeWithSteps(UniqueID& out, zq_file* file, int64_t start, int64_t end, int blockCount,
                        LL* digests);
