#pragma once
#include <atomic>
#include <memory>

#include "common/list/LL.h"
#include "common/thread/Thread.h"
#include "zqmin/fs/zq_fs.h"
#include "zqmin/threads/linux/zq_threads.h"

class FileList;
class FileMeta;
class PartialFile;
class ShareList;

// Thrown (as a pointer to a new object) to abandon a file when the program quits.
class qv_err {};

// The one background thread that makes the user's files shareable and checks
// the data of downloads resumed at start-up. The resumed downloads always go
// first; then the files of the shared directories are handled one per step:
// an unchanged file reuses its "known.met" record, any other is hashed, run
// through the media importers and recorded in the known files. Each record is
// handed to the core thread (MSG_SHARED_ADD). When the last directory is done
// it saves "known.met" and "share.dat" and asks for the files to be published.
//
// A file that can't be hashed (unreadable, changed while read, 2^32 bytes or
// more) is reported and skipped; the others are still shared. The thread stops
// itself when its work is done and is started again by new work.
class HashThread : public Thread {
public:
    static constexpr int STEP_PAUSE_MS = 40;

    HashThread();
    HashThread(const HashThread&) = delete;
    HashThread& operator=(const HashThread&) = delete;
    void onStart() override;
    ~HashThread() override;
    void runOnce() override;

    // Takes the list and its zq_str paths; replaces any run under way.
    void startHashing(LL* directories);
    // A resumed download's partial file to verify; takes a reference on it
    // and on its download.
    void queueCompleted(PartialFile* file);
    // Whether the current run over the shared directories has finished.
    bool isDone() const { return done.load(); }

    // Where the results go; by default the transfer gateway's lists and the
    // paths of the transfer options.
    void setTargets(FileList* knownFiles, ShareList* shares, const char* knownPath, const char* sharePath);

    // One shared file of the current directory; false when none is left.
    bool hashOneFile(const char* directory);
    // Hashes a file whole; null (with the reason printed) when it can't be.
    // Throws a new qv_err when the program quits meanwhile.
    FileMeta* hashNewFile(const char* path);

protected:
    // The parts that reach into a resumed download; overridden by tests.
    virtual void holdResumed(PartialFile* file);
    virtual bool verifyResumed(PartialFile* file);
    // Tells the download how its check went and drops both references.
    virtual void finishResumed(PartialFile* file, bool verified);
    // Drops both references without a verdict (at exit).
    virtual void dropResumed(PartialFile* file);
    // Whether hashing may go on: the program runs and nobody stopped the thread.
    virtual bool keepRunning();

private:
    bool verifyOneResumed();
    void directoryStep();
    void finishRun();
    void freeDirectories();
    // A copy of the known entry of that size, date and name; null when none.
    FileMeta* copyKnown(uint32_t size, uint32_t date, const char* name);
    // A new file's record: merged with a known entry of the same content, or
    // described by the importers and added to the known files.
    FileMeta* recordNewFile(const char* path, const char* name, uint32_t modified);
    FileList* knownList();
    ShareList* shareList();

    zq_mutex hashListLock;
    zq_mutex queueLock;
    LL incoming;
    LL work;
    unsigned fileIndex;
    LL* directories;
    std::unique_ptr<zq_dir_listing> listing;
    std::atomic<bool> done;

    FileList* known = nullptr;
    ShareList* shares = nullptr;
    zq_str knownPath;
    zq_str sharePath;
};

extern HashThread g_hashThread;
