#pragma once
#include <atomic>
#include <deque>
#include <memory>
#include <vector>

#include "common/list/LL.h"
#include "common/thread/Thread.h"
#include "download/partial/CompletedFileHasher.h"
#include "transfer/KnownFileIndex.h"
#include "zqmin/fs/zq_fs.h"
#include "zqmin/threads/linux/zq_threads.h"

class KnownFiles;
class FileMeta;
class FileSaver;
class PartialFile;
class ShareList;
class zq_file;

// Thrown to abandon a file when the program quits.
class qv_err {};

// The one background thread that makes the user's files shareable and checks
// the data of downloads resumed at start-up. The resumed downloads always go
// first; then the files of the shared directories are handled in listing
// order: an unchanged file reuses its "known.met" record, any other is hashed,
// run through the media importers and recorded in the known files. Each record
// is handed to the core thread (MSG_SHARED_ADD). When the last directory is done
// it saves "known.met" and "share.dat" and asks for the files to be published.
//
// This thread lists the shared directories, never the one that answers the
// console. A directory that can't be listed is said in one line and stays
// shared, so its files are shared at the first run after it is back. A file no
// known record has the name of is opened once: its status, its hash and its
// media tags all come from that one descriptor; a file of a known name costs a
// status call, and nothing more when it is unchanged.
//
// Known files cost no pause: a step handles files for up to BATCH_MS. Only a
// step that really read files (hashing or a resumed download's check) is
// followed by STEP_PAUSE_MS, so hashing leaves the machine to the rest of the
// client. The core thread never waits for this thread: a new run (a rescan) is
// only recorded by startHashing and taken up here between files.
//
// A file that can't be hashed (unreadable, changed while read, 2^32 bytes or
// more) is reported and skipped; the others are still shared. The thread stops
// itself when its work is done and is started again by new work.
//
// It also walks the directory trees that "a+" shares, after the resumed
// downloads and before the directory work.
class HashThread : public Thread, public CompletedFileHasher {
public:
    // Rest after a step that read files.
    static constexpr int STEP_PAUSE_MS = 40;
    // Files are handled in one step until this much time has passed; a large
    // file is hashed whole within its step all the same.
    static constexpr int BATCH_MS = 200;
    // Messages waiting for the core thread beyond which no record is posted
    // until some are handled, so thousands of known files never flood it.
    static constexpr int SHARE_BACKLOG_LIMIT = 200;
    static constexpr int BACKLOG_WAIT_MS = 2;
    // Longest wait for the backlog before a record is posted all the same.
    static constexpr int BACKLOG_WAIT_LIMIT_MS = 2000;
    // MSG_RERANK is posted at most this often while files are handled.
    static constexpr int RERANK_INTERVAL_MS = 1000;
    // Records are posted this many at a time (and at the end of each step),
    // so that the core thread shares a batch in one pass instead of waking
    // for every file.
    static constexpr size_t POST_BATCH = 64;

    HashThread();
    HashThread(const HashThread&) = delete;
    HashThread& operator=(const HashThread&) = delete;
    void onStart() override;
    ~HashThread() override;
    void runOnce() override;

    // Takes the list and its zq_str paths; replaces any run under way once the
    // file in hand is done. Never waits for the hashing.
    void startHashing(LL* directories);
    // A resumed download's partial file to verify; takes a reference on it
    // and on its download.
    void queueCompleted(PartialFile* file) override;
    // A shared file that changed on disk, to be hashed and shared again (after
    // the resumed downloads, before the directory work).
    void hashAgain(const char* path);
    // "a+": the subdirectories below root are shared by this thread (see
    // ShareTreeWalk), then the directory list is set again, "share.dat" saved
    // and a rescan asked for. Never waits for the walk.
    void shareTree(const char* root);
    // Whether the current run over the shared directories has finished.
    bool isDone() const { return done.load(); }
    // On the core thread, after the run's records are in the shared list
    // (MSG_SHARED_LOADED): tells the user and the interface that it ended.
    void announceLoaded();

    // Where the results go; by default the transfer gateway's lists and the
    // paths of the transfer options.
    void setTargets(KnownFiles* knownFiles, ShareList* shares, const char* knownPath, const char* sharePath);

    // One shared file of the current directory; false when none is left.
    bool hashOneFile(const char* directory);
    // Hashes an open file of that size whole; null (with the reason printed)
    // when it can't be. Throws qv_err when the program quits meanwhile.
    FileMeta* hashNewFile(const char* path, zq_file* file, uint64_t size);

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
    // After a tree walk: "share.dat" handed to the file saver and a rescan
    // asked of the core thread.
    virtual void sharesChanged();

private:
    bool verifyOneResumed();
    // Hashes one file given to hashAgain; false when none waits.
    bool hashOneChanged();
    // The oldest path of a queue guarded by queueLock; false when it is empty.
    bool takeQueued(std::deque<zq_str>& queue, zq_str& taken);
    // Walks one tree given to shareTree; false when none waits.
    bool walkOneTree();
    // Nothing queued for this thread (queueLock held).
    bool queuesEmpty();
    // Where "share.dat" is written: the transfer gateway's saver, or on this
    // thread when the results go elsewhere.
    FileSaver* shareSaver();
    // Saves "share.dat" (the targets' file, else the settings' one) through the
    // saver, waiting until it is written when asked to.
    void saveShareFile(bool waitUntilWritten);
    // Takes up a run asked for by startHashing, if any.
    void takeNewRun();
    bool newRunAsked() const { return runAsked.load(); }
    // Files until the run ended, a new run was asked for or BATCH_MS passed;
    // true when files were read (hashed).
    bool directoryWork();
    // One file, a listing or the end of a directory; true once the run ended.
    bool directoryStep();
    void finishRun();
    void freeDirectories();
    void postRerank();
    // Records wait in a batch; flushShared posts it (MSG_SHARED_ADD each).
    void postShared(FileMeta* record);
    void flushShared();
    void dropUnposted();
    // A copy of the known entry of that size, date and name; null when none.
    FileMeta* copyKnown(uint32_t size, uint32_t date, const char* name, const char* path);
    // A new file's record, from the file opened once: merged with a known
    // entry of the same content, or described by the importers and added to
    // the known files. Null (with the reason printed) when it can't be hashed.
    FileMeta* recordNewFile(const char* path, const char* name);
    // The lines for a file that is not hashed.
    void refuse(const char* path, const char* name, const char* reason);
    // The record of a hashed file whose content a known entry has: that entry
    // or a record of its own beside it.
    void mergeWithKnown(KnownFiles::Guard& known, FileMeta* record, KnownFiles::Id entry, const char* path,
                        const char* name, uint32_t modified);
    KnownFiles* knownList();
    ShareList* shareList();

    // Guards the run asked for by startHashing (pendingDirectories).
    zq_mutex runLock;
    zq_mutex queueLock;
    LL incoming;
    LL work;
    // Paths given to hashAgain, oldest first; guarded by queueLock.
    std::deque<zq_str> changedFiles;
    // Roots given to shareTree, oldest first; guarded by queueLock.
    std::deque<zq_str> trees;
    LL* pendingDirectories = nullptr;
    std::atomic<bool> runAsked{false};
    // The run under way, touched by this thread alone.
    unsigned fileIndex;
    LL* directories;
    std::unique_ptr<zq_dir_listing> listing;
    KnownFileIndex index;
    bool hashedInStep = false;
    int64_t lastRerank = 0;
    std::atomic<bool> done;
    std::vector<FileMeta*> unposted;

    KnownFiles* known = nullptr;
    ShareList* shares = nullptr;
    zq_str knownPath;
    zq_str sharePath;
};

extern HashThread g_hashThread;
