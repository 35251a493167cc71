#pragma once
// Shared by the record fuzz targets: memory files over the input and checks that
// whatever a reader accepts is written back in a form that reads again to the
// same bytes (the first read may normalise: a name cut to 100 bytes, a low ID
// not stored, hashes that did not verify dropped).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/meta/MetaList.h"
#include "common/meta/Serializable.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/memory/zq_memory.h"

using FuzzBytes = std::vector<uint8_t>;

// Inputs longer than this only slow the fuzzer down.
constexpr size_t k_fuzzMaxInput = 1 << 20;

// Names the line of the check that failed: the checks are inlined, so a stack
// trace alone does not tell them apart.
inline void fuzzCheck(bool holds, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    if (holds) return;
    fprintf(stderr, "fuzz check failed at %s:%d\n", file, line);
    abort();
}

// A reader over a private copy of the bytes, so that an over-read is seen by the
// address checker at the copy's end.
class FuzzReader {
public:
    FuzzReader(const uint8_t* data, size_t size)
        : copy(data, data + size), file(copy.data(), static_cast<int>(copy.size()), 0) {}
    explicit FuzzReader(const FuzzBytes& bytes) : FuzzReader(bytes.data(), bytes.size()) {}
    zq_file* get() { return &file; }
    int64_t position() { return file.tell(); }
    bool atEnd() { return file.tell() >= file.size(); }

private:
    FuzzBytes copy;
    zq_ram_file_class file;
};

class FuzzWriter {
public:
    FuzzWriter() : file(nullptr, 0, 1024) {}
    ~FuzzWriter() { zq_free(file.buffer()); }
    zq_file* get() { return &file; }
    FuzzBytes bytes() {
        const uint8_t* start = reinterpret_cast<const uint8_t*>(file.buffer());
        return FuzzBytes(start, start + file.tell());
    }

private:
    zq_ram_file_class file;
};

inline FuzzBytes fuzzWrite(Serializable& item, bool disk) {
    FuzzWriter out;
    fuzzCheck(disk ? item.toDisk(out.get()) : item.toNetwork(out.get()));
    return out.bytes();
}

inline bool fuzzRead(Serializable& item, bool disk, zq_file* in) {
    return disk ? item.fromDisk(in) : item.fromNetwork(in);
}

// Lists own their records only through deleteAll.
inline void fuzzRelease(Serializable&) {}
inline void fuzzRelease(MetaList& list) { list.deleteAll(); }

// Item was read from the input: its form must read back whole into a fresh item
// and be written again unchanged; the wire form's length is size().
template <class Item>
void checkStable(Item& item, bool disk) {
    FuzzBytes first = fuzzWrite(item, disk);
    if (!disk) fuzzCheck(item.size() == static_cast<int>(first.size()));
    Item again;
    FuzzReader in(first);
    fuzzCheck(fuzzRead(again, disk, in.get()));
    fuzzCheck(in.atEnd());
    fuzzCheck(fuzzWrite(again, disk) == first);
    fuzzRelease(again);
}
