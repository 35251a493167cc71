#pragma once
// Helpers shared by the record tests: byte buffers in and out of memory files,
// and an interface that collects the lines the record code reports.
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>
#include "common/meta/Serializable.h"
#include "common/meta/OneByteTags.h"
#include "tests/core/capture_ui.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/memory/zq_memory.h"

using Bytes = std::vector<unsigned char>;

// A growing memory file whose bytes can be taken out.
class ByteWriter {
public:
    ByteWriter() : file(nullptr, 0, 256) {}
    ~ByteWriter() { zq_free(file.buffer()); }
    zq_file* operator->() { return &file; }
    zq_file* get() { return &file; }
    Bytes bytes() {
        const unsigned char* start = reinterpret_cast<const unsigned char*>(file.buffer());
        return Bytes(start, start + file.tell());
    }

private:
    zq_ram_file_class file;
};

// A memory file over a copy of some bytes.
class ByteReader {
public:
    explicit ByteReader(const Bytes& bytes) : copy(bytes), file(copy.data(), static_cast<int>(copy.size()), 0) {}
    zq_file* operator->() { return &file; }
    zq_file* get() { return &file; }
    int64_t position() { return file.tell(); }

private:
    Bytes copy;
    zq_ram_file_class file;
};

inline Bytes diskBytes(Serializable& item) {
    ByteWriter out;
    item.toDisk(out.get());
    return out.bytes();
}

inline Bytes wireBytes(Serializable& item) {
    ByteWriter out;
    item.toNetwork(out.get());
    return out.bytes();
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

inline Bytes prefix(const Bytes& bytes, size_t length) { return Bytes(bytes.begin(), bytes.begin() + length); }

// The special-tag labels are needed by every record test.
class SpecialTagSetup {
public:
    SpecialTagSetup() { initSpecialTags(); }
};
