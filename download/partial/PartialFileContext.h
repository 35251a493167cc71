#pragma once
#include <cstdint>

#include "zqmin/string/zq_str.h"

class FileMeta;
class PartialFile;
class RecordSaver;
class UniqueID;

// Everything outside its own files that a partial file acts on: the temp and
// incoming directories and the "saveCor" option, the shared list, the peers
// that download the file from us, the index server, and its download's crumb
// table and pause state. One context serves the partial file of one download;
// the completion thread and the hash thread call it too, so an implementation
// must not assume the core thread.
class PartialFileContext {
public:
    virtual zq_str tempDirectory() = 0;
    virtual zq_str incomingDirectory() = 0;
    // "saveCor": a corrupt single-file download keeps its data under its own name.
    virtual bool keepCorrupted() = 0;

    // Registers a record with the shared list, which takes it (deleting it when
    // the file is listed already).
    virtual void addShared(FileMeta* record) = 0;
    virtual void removeShared(const UniqueID& fileHash) = 0;
    // The shared entry of the file gets its final path and date; false when the
    // shared list has no entry of that hash.
    virtual bool setSharedPath(const UniqueID& fileHash, const char* path, uint32_t date) = 0;
    // A verified crumb, told to the peers that download the file from us.
    virtual void announceCrumb(const UniqueID& fileHash, uint32_t crumb) = 0;
    // The index server should learn of a newly shared file (MSG_PUBLISH).
    virtual void publish() = 0;

    // The download's side: whether it is paused (stored in the record), and its
    // crumb table, built from the gaps and told of every verified or reopened crumb.
    virtual bool isPaused() = 0;
    virtual void progressInit(PartialFile* file) = 0;
    virtual void gotCrumb(uint32_t crumb) = 0;
    virtual void resetCrumb(uint32_t crumb) = 0;
    // Bytes [a, b) of one crumb are missing again (their source was dropped):
    // the crumb table offers them once more.
    // Whether crumbs and parts are hashed on a thread of the download's own
    // (CheckThread) rather than on the thread that wrote their last bytes.
    virtual bool checksOnThread() { return false; }
    // The thread that writes the download's records; null writes them on the
    // caller's thread.
    virtual RecordSaver* recordSaver() { return nullptr; }
    virtual void refreshRange(uint32_t a, uint32_t b) {
        (void)a;
        (void)b;
    }

protected:
    ~PartialFileContext() {}
};
