#pragma once
// Shared by the partial-file tests: a private temp and incoming directory, a
// context that records what the partial file tells its surroundings, and file
// records made by hashing real bytes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/hash/FileHasher.h"
#include "common/records/FileList.h"
#include "common/records/FileMeta.h"
#include "download/partial/CompPartialFile.h"
#include "download/DLPool.h"
#include "download/partial/PartialFile.h"
#include "download/partial/PartialFileContext.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/fs/zq_fs.h"

namespace pftest {

using Bytes = std::vector<unsigned char>;

// Deterministic bytes that differ from part to part.
inline Bytes makeBytes(uint32_t size, uint32_t seed = 1) {
    Bytes out(size);
    uint32_t x = seed * 2654435761u + 12345;
    for (uint32_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345;
        out[i] = static_cast<unsigned char>(x >> 16);
    }
    return out;
}

inline void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline bool exists(const std::string& path) { return std::filesystem::exists(path); }

class TestContext : public PartialFileContext {
public:
    explicit TestContext(const std::string& root) : temp(root + "/temp"), incoming(root + "/incoming") {
        std::filesystem::create_directories(temp);
        std::filesystem::create_directories(incoming);
    }
    ~TestContext() { shared.deleteAll(); }

    zq_str tempDirectory() override { return zq_str(temp.c_str()); }
    zq_str incomingDirectory() override { return zq_str(incoming.c_str()); }
    bool keepCorrupted() override { return keep; }
    void addShared(FileMeta* record) override {
        if (shared.addUnique(record)) delete record;
    }
    void removeShared(const UniqueID& hash) override {
        if (FileMeta* found = shared.findByHash(hash)) {
            shared.getList()->remove(found);
            delete found;
        }
    }
    bool setSharedPath(const UniqueID& hash, const char* path, uint32_t date) override {
        FileMeta* found = shared.findByHash(hash);
        if (!found) return false;
        found->setPath(path);
        found->setDate(date);
        return true;
    }
    void announceCrumb(const UniqueID&, uint32_t crumb) override { announced.push_back(crumb); }
    void publish() override { publishes++; }
    bool isPaused() override { return paused; }
    void progressInit(PartialFile*) override { inits++; }
    void gotCrumb(uint32_t crumb) override { got.push_back(crumb); }
    void resetCrumb(uint32_t crumb) override { reset.push_back(crumb); }

    std::string temp, incoming;
    bool keep = true;
    bool paused = false;
    FileList shared;
    std::vector<uint32_t> announced, got, reset;
    int publishes = 0;
    int inits = 0;
};

// A private directory removed with everything in it.
class TempRoot {
public:
    // A fresh directory under base.
    explicit TempRoot(const std::string& base = "/tmp") {
        std::string pattern = base + "/tw-pf-XXXXXX";
        const char* made = mkdtemp(pattern.data());
        path = made ? made : "";
    }
    ~TempRoot() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

// While it lives, no file of this process may grow past the limit: writes past
// it fall short as on a full disk (the signal they raise is ignored).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignore, &previousAction);
        getrlimit(RLIMIT_FSIZE, &previousLimit);
        struct rlimit small = previousLimit;
        small.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &previousLimit);
        sigaction(SIGXFSZ, &previousAction, nullptr);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    struct sigaction previousAction = {};
    struct rlimit previousLimit = {};
};

// The record of a file with these bytes, hashed for real: name, size, file hash
// and, when withHashSet, the part and crumb hashes.
inline FileMeta* recordOf(const std::string& scratch, const char* name, const Bytes& bytes, bool withHashSet) {
    std::string source = scratch + "/source.bin";
    writeFile(source, bytes);
    FileHashJob job;
    EXPECT_TRUE(job.open(source.c_str()));
    while (job.step() == 1) {
    }
    FileMeta hashed(source.c_str(), job);
    std::filesystem::remove(source);
    FileMeta* record = new FileMeta();
    record->setName(name);
    record->setSize(uint32_t(bytes.size()));
    record->setFileHash(hashed.getFileHash());
    if (withHashSet) {
        hashed.setName(name);
        record->copyFrom(&hashed);
        record->setPath("");
        record->setDate(0);
    }
    return record;
}

// A new download of the record (which stays the caller's), a reference held:
// a directory of part files, or one data file.
inline PartialFile* createInLayout(bool partFiles, PartialFileContext& context, FileMeta* record) {
    PartialFile* file = partFiles ? new CompPartialFile(nullptr, &context) : new PartialFile(nullptr, &context);
    EXPECT_TRUE(file->createNew(record));
    file->addRef();
    return file;
}

// Writes [start, end) of the bytes as one block from the source (null for
// none), as a download receives it: the checks it makes due wait for a batch.
inline bool writeBlockOnly(PartialFile& file, const Bytes& bytes, uint32_t start, uint32_t end,
                           UserMeta* from = nullptr) {
    zq_ram_file_class stream(const_cast<unsigned char*>(bytes.data()) + start, int(end - start), 0);
    return file.writeBlock(&stream, start, end, from);
}

// Writes [start, end) of the bytes as one block, then runs the checks it made
// due (as the download's tick does once they have waited), so that each write
// is judged before the next.
inline bool writeRange(PartialFile& file, const Bytes& bytes, uint32_t start, uint32_t end, UserMeta* from = nullptr) {
    bool more = writeBlockOnly(file, bytes, start, end, from);
    file.checkDueNow();
    return more;
}

// Writes the whole file in blocks of the given length; the result of the last block.
inline bool writeAll(PartialFile& file, const Bytes& bytes, uint32_t block = 1000000) {
    bool more = true;
    for (uint32_t at = 0; at < bytes.size(); at += block) {
        uint32_t end = at + block < bytes.size() ? at + block : uint32_t(bytes.size());
        more = writeRange(file, bytes, at, end);
    }
    return more;
}

// Reads a ".met" record: its version byte and file record; -1 when it can't be read.
inline int readRecordFile(const std::string& path, FileMeta& record) {
    zq_unix_file_class* file = zq_open_file(path.c_str(), ZQ_READ);
    if (!file) return -1;
    int version = DLPool::readRecord(file, record);
    delete file;
    record.setPath(path.c_str());
    return version;
}

// How many times what appears in text (the lines a check printed, say).
inline size_t occurrences(const std::string& text, const char* what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) count++;
    return count;
}

inline std::string gapName(int id, int g) { return std::string(1, char(id)) + std::to_string(g); }

}  // namespace pftest
