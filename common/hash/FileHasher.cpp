#include "common/hash/FileHasher.h"

#include <sys/stat.h>

#include <memory>

#include "common/list/LL.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/fs/zq_fs.h"

namespace {

// Large reads, each fed to every digest that needs it while still in cache.
constexpr int READ_BLOCK = 64 * 1024;

// Reads exactly count bytes unless the input ends or fails first; returns the
// number read.
int readFully(zq_file* file, unsigned char* buffer, int count) {
    int have = 0;
    while (have < count) {
        int got = file->read(buffer + have, count - have);
        if (got <= 0) break;
        have += got;
    }
    return have;
}

// Feeds up to length bytes from the file's position into the context; returns
// the number of bytes fed.
int64_t digestFrom(zq_file* file, MD4Context& context, int64_t length, unsigned char* buffer) {
    int64_t done = 0;
    while (done < length) {
        int want = length - done < READ_BLOCK ? int(length - done) : READ_BLOCK;
        int got = readFully(file, buffer, want);
        if (got > 0) context.update(buffer, size_t(got));
        done += got;
        if (got < want) break;
    }
    return done;
}

int64_t partBytesOf(int partSizeUnits) { return int64_t(partSizeUnits & 0xFFFFFF) * 1024; }

// Only regular files are hashed: a directory reads as nothing and a FIFO or a
// device could block the hashing or never end.
bool isRegularFile(const char* path) {
    struct stat status;
    return path && stat(path, &status) == 0 && S_ISREG(status.st_mode);
}

bool existsButNotRegular(const char* path) {
    struct stat status;
    return path && stat(path, &status) == 0 && !S_ISREG(status.st_mode);
}

void deleteHashes(LL& list) {
    LLNode* cursor = nullptr;
    while (void* e = LL::nextElement(&list, cursor)) delete static_cast<UniqueID*>(e);
    list.clear();
}

}  // namespace

int partCountOf(uint64_t size) { return int((size + PART_SIZE - 1) / PART_SIZE); }

int crumbCountOf(uint64_t size) { return int((size + CRUMB_SIZE - 1) / CRUMB_SIZE); }

uint64_t crumbHashValue(const unsigned char digest[16]) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | digest[i];
    return value;
}

void md4OfHashes(UniqueID& out, const UniqueID* hashes, int count) {
    MD4Context context;
    for (int i = 0; i < count; ++i) context.update(hashes[i].data, 16);
    md4FinalInto(context, out);
}

// FileHashJob

FileHashJob::FileHashJob()
    : file(nullptr), size(0), position(0), partCount(0), crumbCount(0), partIndex(0), crumbIndex(0),
      finished(false), ownsFile(false), block(nullptr), blockSize(0) {}

FileHashJob::~FileHashJob() {
    closeFile();
    delete[] block;
}

void FileHashJob::closeFile() {
    if (ownsFile) delete file;
    file = nullptr;
    ownsFile = false;
}

bool FileHashJob::fail(const char* text) {
    error = text;
    closeFile();
    return false;
}

void FileHashJob::reset() {
    closeFile();
    error = "";
    size = position = 0;
    partCount = crumbCount = partIndex = crumbIndex = 0;
    partHashes.clear();
    crumbHashes.clear();
    fileHash = UniqueID();
    partContext.init();
    finished = false;
}

bool FileHashJob::prepare(uint64_t fileSize) {
    // Sizes travel as u32: a larger file would get a wrong record, so refuse it.
    if (fileSize > MAX_HASHABLE_SIZE) return fail("file too large");
    size = fileSize;
    partCount = partCountOf(size);
    crumbCount = crumbCountOf(size);
    if (partCount >= 2) partHashes.assign(size_t(partCount), UniqueID());
    if (crumbCount >= 2) crumbHashes.assign(size_t(crumbCount), 0);
    // No larger than the file: a small file costs a small block.
    int wanted = size < uint64_t(READ_BLOCK) ? (size > 0 ? int(size) : 1) : READ_BLOCK;
    if (blockSize < wanted) {
        delete[] block;
        block = new unsigned char[size_t(wanted)];
        blockSize = wanted;
    }
    return true;
}

bool FileHashJob::open(const char* path) {
    reset();
    if (existsButNotRegular(path)) return fail("not a regular file");
    zq_file_status status;
    file = path ? zq_open_read_file(path, status) : nullptr;
    if (!file) return fail("couldn't open");
    ownsFile = true;
    return prepare(status.size);
}

bool FileHashJob::open(zq_file* openFile, uint64_t fileSize) {
    reset();
    if (!openFile) return fail("couldn't open");
    file = openFile;
    if (file->seek(0) != 0) return fail("couldn't open");
    return prepare(fileSize);
}

int FileHashJob::step() {
    if (!file) {
        if (finished) return 0;
        if (error.is_empty()) error = "couldn't open";  // never opened
        return -1;
    }
    uint64_t end = position + CRUMB_SIZE < size ? position + CRUMB_SIZE : size;
    if (position == 0) partContext.init();
    bool crumbs = crumbCount >= 2;
    bool parts = partCount >= 2;
    MD4Context crumbContext;

    while (position < end) {
        int want = end - position < uint64_t(blockSize) ? int(end - position) : blockSize;
        if (readFully(file, block, want) != want) {
            fail("not all read");
            return -1;
        }
        partContext.update(block, size_t(want));
        if (crumbs) crumbContext.update(block, size_t(want));
        position += uint64_t(want);
    }

    unsigned char digest[16];
    if (crumbs && crumbIndex < crumbCount) {
        crumbContext.finalize(digest);
        crumbHashes[size_t(crumbIndex++)] = crumbHashValue(digest);
    }
    if (parts && (position % PART_SIZE == 0 || position == size) && partIndex < partCount) {
        md4FinalInto(partContext, partHashes[size_t(partIndex++)]);
        partContext.init();
    }
    if (position == size) {
        if (parts)
            md4OfHashes(fileHash, partHashes.data(), partCount);
        else
            md4FinalInto(partContext, fileHash);
        closeFile();
        finished = true;
        return 0;
    }
    return 1;
}

// Whole-file and range hashing

bool hashPart(UniqueID& out, zq_file* stream, int partSizeUnits) {
    int64_t partBytes = partBytesOf(partSizeUnits);
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[READ_BLOCK]);
    MD4Context context;
    int64_t got = digestFrom(stream, context, partBytes, buffer.get());
    md4FinalInto(context, out);
    return partBytes > 0 && got == partBytes;
}

bool hashFile(UniqueID& out, const char* path, int partSizeUnits, LL* partHashes) {
    int64_t partBytes = partBytesOf(partSizeUnits);
    if (!path || !partHashes || partBytes <= 0 || !isRegularFile(path)) return false;
    std::unique_ptr<zq_file> file(zq_open_file(path, ZQ_READ));
    if (!file) return false;
    int64_t size = file->size();
    if (size < 0 || uint64_t(size) > MAX_HASHABLE_SIZE) return false;

    std::unique_ptr<unsigned char[]> buffer(new unsigned char[READ_BLOCK]);
    LL added;
    int64_t total = 0;
    for (;;) {
        MD4Context context;
        int64_t got = digestFrom(file.get(), context, partBytes, buffer.get());
        // A size that is an exact multiple of the part size has exactly that
        // many parts: the empty read after the last full part is no part.
        if (got == 0 && added.count() > 0) break;
        UniqueID* hash = new UniqueID();
        md4FinalInto(context, *hash);
        added.append(hash);
        total += got;
        if (got < partBytes) break;
    }
    file.reset();

    if (total != size) {  // the file changed while it was read
        deleteHashes(added);
        return false;
    }
    // Combined from this file's hashes alone, whatever the caller's list held
    // before; a single part's hash becomes the file hash and is not kept.
    int count = added.count();
    if (!hashOfPartHashes(out, count, &added)) return false;
    partHashes->appendAll(&added);
    return true;
}

bool hashOfPartHashes(UniqueID& out, int partCount, LL* partHashes) {
    if (!partHashes) return false;
    if (partCount < 2) {
        UniqueID* only = static_cast<UniqueID*>(partHashes->removeAt(0));
        if (!only) return false;
        out.copy(*only);
        delete only;
        return true;
    }
    MD4Context context;
    LLNode* cursor = nullptr;
    while (void* e = LL::nextElement(partHashes, cursor)) context.update(static_cast<UniqueID*>(e)->data, 16);
    md4FinalInto(context, out);
    return true;
}

bool hashFileRange(UniqueID& out, zq_file* file, int64_t start, int64_t end) {
    if (!file || start < 0 || end < start) return false;
    if (file->seek(start) != start) return false;
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[READ_BLOCK]);
    MD4Context context;
    if (digestFrom(file, context, end - start, buffer.get()) != end - start) return false;
    md4FinalInto(context, out);
    return true;
}

bool hashRangeWithSteps(UniqueID& out, zq_file* file, int64_t start, int64_t end, int blockCount,
                        LL* digests) {
    if (!file || start < 0 || end < start) return false;
    if (file->seek(start) != start) return false;
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[READ_BLOCK]);
    int64_t length = end - start;
    MD4Context context;
    // The reads are of 1,024 bytes: the blockCount-th one ends at blockCount x
    // 1,024 bytes, or at the end of the range when that comes first.
    if (blockCount > 0 && length > int64_t(blockCount - 1) * 1024) {
        int64_t first = int64_t(blockCount) * 1024 < length ? int64_t(blockCount) * 1024 : length;
        if (digestFrom(file, context, first, buffer.get()) != first) return false;
        MD4Context copy = context;
        UniqueID* step = new UniqueID();
        md4FinalInto(copy, *step);
        if (digests) digests->append(step); else delete step;
        length -= first;
    }
    if (digestFrom(file, context, length, buffer.get()) != length) return false;
    md4FinalInto(context, out);
    if (end > start && digests) digests->append(new UniqueID(out));
    return true;
}
