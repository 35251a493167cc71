#pragma once
#include <cstdint>
#include "zqmin/string/zq_str.h"


class zq_file;
class Meta;

// The bounds of part k (from 0) of a file of the given size: [k x 9,728,000,
// min((k + 1) x 9,728,000, size)). A file of exactly n x 9,728,000 bytes has
// exactly n parts, the last one full; an empty file has none (partCountOf). False
// for an index outside the file's parts or a size of 2^32 bytes or more.
bool partBounds(uint64_t size, int index, uint32_t& start, uint32_t& end);

// One part of a partial file: reads blocks for uploads, writes received blocks
// and hashes a crumb or the whole part. A plain FilePart works on the partial
// file's single data file (given to it, not owned) at absolute offsets; a
// CompFilePart owns a file of its own that holds just its part. Every access is
// checked against the part's range, so a block can never land in (or be read
// from) another part's bytes. Failures are printed and reported as false.
class FilePart {
public:
    // stamp: the modification time recorded when the part was last saved; the
    // part is trusted (not stale) only when its file exists with exactly that time.
    FilePart(const char* path, uint32_t start, uint32_t end, uint32_t stamp);
    virtual ~FilePart();
    FilePart(const FilePart&) = delete;
    FilePart& operator=(const FilePart&) = delete;

    virtual void openFile();
    virtual void removeFile() {}
    // Records the part file's modification time in the record (tag "%dmod" with k).
    virtual void saveStamp(Meta* record, int index) { (void)record; (void)index; }
    virtual bool closeFile() { return false; }
    // length bytes of the file from file offset start into buffer.
    bool read(void* buffer, uint32_t start, uint32_t length);
    // The same for a check of the part's bytes: what was written is flushed
    // first, and a short read is the caller's to report.
    bool readBack(void* buffer, uint32_t start, uint32_t length);
    // length bytes taken from the stream's position (which advances by the bytes
    // written) to file offset start. A stream holding fewer bytes writes nothing.
    // A file that can't be opened or written is not reported here: the cause is
    // kept (lastError) for the partial file, which reports it once.
    bool write(zq_file* stream, uint32_t start, uint32_t length);
    // The crumb check value of [a, b): the first 8 bytes of its MD4.
    bool hash(uint32_t a, uint32_t b, unsigned char out[8]);
    // The MD4 of the whole part.
    bool hashPart(unsigned char out[16]);

    // The partial file hands its data file to a plain part and takes it back.
    void setFile(zq_file* handle) { file = handle; }
    zq_file* getFile() const { return file; }
    const char* getPath() const { return path.c_str(); }
    uint32_t getStart() const { return start; }
    uint32_t getEnd() const { return end; }
    uint32_t getBaseOffset() const { return baseOffset; }
    // The errno of the last open or write that failed; 0 when none has.
    int lastError() const { return error; }
    // A part file of its own that was deleted from the disk: while it is open
    // its bytes are copied into a new file of its name (the directory made
    // again); true when the part's bytes are where its name says (or it has no
    // file of its own). False with lastError set when that can't be done.
    virtual bool keepOnDisk() { return true; }
    // A part file of its own that is closed and no longer on the disk: the
    // bytes it held are lost.
    virtual bool fileGone() { return false; }
    bool stale;

protected:
    // True when [from, from + length) lies inside the part.
    bool covers(uint32_t from, uint64_t length) const;
    // The bytes read into buffer (all of them on success), nothing printed.
    uint64_t readBytes(void* buffer, uint32_t from, uint32_t length);

    uint32_t baseOffset;
    zq_file* file;
    int error = 0;
    zq_str path;
    uint32_t start;
    uint32_t end;
};
