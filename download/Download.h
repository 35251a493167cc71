#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/bits/RefCounter.h"
#include "common/digest/UniqueID.h"
#include "common/list/LL.h"
#include "download/partial/CompleteFileThread.h"
#include "download/DLProgress.h"
#include "download/DownloadInterface.h"
#include "zqmin/threads/linux/zq_threads.h"

class BoolArray;
class DLPool;
class DownloadFileContext;
class DownloadSources;
class DownloadState;
class FileMeta;
class FileSourceInterface;
class PartialFile;
class Peer;
class UserMeta;
class zq_file;

// One file being downloaded: its state, its sources, its crumb chooser, its
// partial file, its source finder and the thread that completes it. Sources see
// it through DownloadInterface; the pool, the peer protocol and the user
// interfaces call it directly.
//
// Almost every operation takes the download's lock (a one-unit semaphore, not
// re-entrant, which any thread may give back) and forwards to the state or to the
// sources. setState, getSources, writeData and pickChunkRange take no lock: their
// callers hold it (sources call the last two from within tick). The pool lock,
// when held, is taken first; the download lock before the partial file's.
class Download : public DownloadInterface, public RefCounter {
public:
    enum Priority { PRIORITY_LOW = 0, PRIORITY_NORMAL = 1, PRIORITY_HIGH = 2, PRIORITY_HIGHEST = 3 };
    // The status of a download that is looking for data (queued ones show 1).
    static constexpr int STATUS_LOOKING = 2;
    static constexpr uint32_t CRUMB_SIZE = DLProgress::CRUMB_SIZE;
    // While data arrives the record is saved at most this often (and at once
    // when a part is verified), so that a crash loses little of it.
    static constexpr int32_t RECORD_SAVE_INTERVAL_MS = 10000;
    // How often the download's directory and open files are looked after.
    static constexpr int32_t STORE_CHECK_INTERVAL_MS = 1000;

    // Queued, priority 1, a source finder from the network gateway. The pool (or
    // null) answers the connection gate and the rerank after a resume.
    explicit Download(DLPool* pool = nullptr);
    ~Download() override;
    Download(const Download&) = delete;
    Download& operator=(const Download&) = delete;

    // The lock: false when it could not be taken within ms (0 waits forever).
    bool lock(int ms = 0);
    // Gives the lock back, then reports a change noted while it was held.
    void unlock();
    // With the lock held: the user interfaces hear of the change once the lock
    // is given back, so that they can read the download under it.
    void noteChanged() { changeUnreported = true; }
    // What a user interface shows of the download, read as one under its lock
    // (and the partial file's): a copy of its record (only the file hash while
    // it has no partial file) and the record's local path.
    std::unique_ptr<FileMeta> copyRecord();

    // A new download from a file record: makes and records its partial file.
    // False (with the failure printed) when the partial file can't be made.
    virtual bool create(FileMeta* record);
    // A download from a loaded record; number 0 is the single-file layout, else
    // the directory layout. Ends in an error state when the data can't be opened.
    virtual void load(FileMeta* record, int number);
    // Shut-down: sources stopped, data closed, record written.
    virtual void save();

    // DownloadInterface.
    void addSourceUrl(const char* text) override;
    const char* getName() override;
    uint32_t getSize() override;
    uint32_t getCrumbCount() override;
    void changeWeight(const unsigned char* map, int delta) override;
    void changeCrumbs(const unsigned char* oldMap, const unsigned char* newMap, int delta) override;
    void refreshCrumb(uint32_t crumb) override;
    bool pickRange(const unsigned char* map, uint32_t& start, uint32_t& end) override;
    bool pickChunkRange(uint32_t& start, uint32_t& end) override;
    void writeData(const void* buffer, uint32_t start, uint32_t end) override;

    // Sources, then the source finder, then the state.
    virtual void tick(int elapsed);
    // Bytes per millisecond over the last samples.
    virtual double getRate() { return rate.load(); }
    void setRate(double bytesPerMs) { rate.store(bytesPerMs); }
    virtual int getPriority() { return priority.load(); }
    // Stores the priority; the pool keeps the one-highest rule.
    virtual void setPriority(int p) { priority.store(p); }
    // The state's text index; 0 when the lock stayed busy for 1 ms.
    virtual int getStatus();
    virtual const UniqueID& getFileHash() { return fileHash; }
    // Names the download in messages to the core thread: a number given once
    // when it joins the pool, never reused (an address can be, by the next
    // download), 0 before it joins.
    uint64_t getSerial() const { return serial; }
    void setSerial(uint64_t number) { serial = number; }
    void* messageToken() const { return reinterpret_cast<void*>(static_cast<uintptr_t>(serial)); }
    // The partial file, or null when there is none.
    virtual PartialFile* getPartialFile() { return partial; }
    DLProgress& getProgress() { return progress; }
    DLPool* getPool() { return pool; }
    DownloadSources* getSourceFinder() { return sourceFinder; }

    // True when the download is (or became) the one highest download.
    virtual bool makeHighest();
    // Takes the highest state away: a new downloading state, whose old state's
    // end lowers the priority to 2.
    virtual void setDownloadingState();

    void pause();
    void cancel();
    // Resumes a paused download; the pool then reranks.
    void resume();
    virtual void diskFull();
    virtual void diskOk();
    // ICLT_SENDING_PART: the body positioned at its start offset.
    virtual void gotData(zq_file* packet, Peer* peer);
    virtual void gotFileName(const char* name, Peer* peer);
    // A peer granted an upload slot; true when one of the sources took it.
    virtual bool openSlot(Peer* peer);
    virtual void partnerAccepted(Peer* peer);
    virtual void partnerDeclined(Peer* peer);
    virtual void callbackFailed(uint32_t serverIp, uint32_t clientId);
    virtual void connectFailed(uint32_t ip, uint16_t port);
    // The longest block to ask for, and the longest a request may cover.
    uint32_t blockLimit();
    uint32_t requestLimit();

    virtual void newPeer(Peer* peer);
    virtual void peerGone(Peer* peer);
    virtual void placeInQueue(Peer* peer, int rank);
    // The peer has no slot for us; true when a source handled it.
    virtual bool queued(Peer* peer);
    // ICLT_FILE_STATUS; true when a source took the map.
    virtual bool gotPartMap(Peer* peer, BoolArray* map);
    // ICLT_NEW_CRUMB; an index at or above the crumb count is ignored.
    virtual void newCrumb(Peer* peer, uint32_t crumb);
    // ICLT_NO_SUCH_FILE.
    virtual void noFile(Peer* peer);
    // The peer asked to partner and the partner manager agreed: the peer becomes
    // (or stays) a source and that source hears of the request.
    virtual void partnerRequested(Peer* peer);

    // ICLT_HASHSET_ANSWER and ICLT_HASHSET_EX_ANSWER bodies, for the partial file.
    virtual void setHashSet(zq_file* packet);
    virtual void setHashSetEx(zq_file* packet);

    // A source of that user (reached on the connection when it is not null); a
    // user that is already a source only gets its retries reset.
    virtual void addSource(UserMeta* user, Peer* peer);

    // With the lock held: finishes the download when the state allows it and no
    // byte is missing; true when it did (the state is then gone).
    bool finishIfComplete();
    // The user resumed a download whose finished file could not be moved.
    void retryCompletion();
    // Tells every source of the ranges that failed their check since the last
    // call (with the lock held).
    void tellSourcesOfResets();
    // With the lock held: saves the record when a part was verified (or data
    // lost) since the last save, or when data arrived and
    // RECORD_SAVE_INTERVAL_MS passed since the last save.
    void saveRecordIfDue();
    // Whether the user's data failed its checks too often for this file lately.
    bool isBanned(UserMeta* user);
    // All data received (called with the lock held): record saved, sources told, state
    // "Completing", partial file closed to writes, uploads paused, completion
    // thread started.
    void finish();
    // The hash thread verified a resumed download's data. Both release the
    // reference the hash thread holds on the download.
    void hashingDone();
    // The hash thread's check failed: "Error hashing." and MSG_DOWNLOAD_END.
    void hashingFailed();

    // The share of crumbs that some known source has (verified ones count).
    double getAvailability();
    // The source list (FileSourceInterface pointers, owned); no lock.
    LL* getSources() { return &sources; }
    // The console listing of the sources.
    void showSources();
    // Sets "Last Seen Complete" when every crumb is available (or just stopped
    // being so). Takes no lock: sources call it from within the download's work.
    virtual void updateLastSeenComplete();

    // Deletes the current state (its destructor may act) and installs the next
    // one. Takes no lock.
    void setState(DownloadState* next);
    DownloadState* getState() { return state; }
    bool isPaused();

    // How the completion of a finished download ended.
    enum CompletionResult { COMPLETED, CORRUPTED, REOPENED, UNMOVED };
    // The completion step (on the completion thread): verify and move the file,
    // then set the state. Returns what happened.
    CompletionResult completeFile();
    // A completion run is under way (until its thread has left).
    bool isCompleting() { return completion.isBusy(); }

protected:
    // The parts that reach into the rest of the program; tests replace them.
    // A new partial file: the single-file layout or the directory layout.
    virtual PartialFile* newPartialFile(bool singleFile);
    // A new peer source of that user (reached on the connection when not null).
    virtual FileSourceInterface* newSource(UserMeta* user, Peer* peer);
    // A source of another protocol for the text; null when none accepts it.
    virtual FileSourceInterface* newOtherSource(const char* text);
    // Queues the partial file on the hash thread (which takes its references).
    virtual void queueForHashing();
    // Pauses (1) or resumes (0) the uploads of the file.
    virtual void pauseUploads(int paused);
    // Starts the completion thread.
    virtual void startCompletion();

private:
    // With the lock held: keeps the download's files where they belong, and
    // when they can't be written says so once and pauses the download (or lets
    // it wait for free space).
    void watchStore(int elapsed);
    // Sources banned by failed checks are cancelled (with a line saying so).
    void dropBannedSources();
    // After a whole-file check reopened parts: the sources given up by the
    // finish are sources again.
    void recallFinishedSources();
    void offerSourceFromText(const char* text);
    void shuffleSources();
    void removeSource(FileSourceInterface* source);
    void reportChanged();

    zq_semaphore lockUnits;
    DownloadState* state = nullptr;
    bool lastComplete = false;
    // A change noted under the lock and not reported yet (under the lock).
    bool changeUnreported = false;
    DownloadSources* sourceFinder = nullptr;
    LL sources;
    DLProgress progress;
    CompleteFileThread completion;
    UniqueID fileHash;
    std::atomic<uint64_t> serial{0};
    PartialFile* partial = nullptr;
    std::atomic<double> rate{0.0};
    std::atomic<int> priority{PRIORITY_NORMAL};
    DLPool* pool;
    // The partial file's view of the program and of this download; made with
    // the partial file, kept until the download goes.
    DownloadFileContext* fileContext = nullptr;
    int32_t sinceRecordSave = 0;
    int32_t sinceStoreCheck = 0;
    // The wait before the next end after one that could not check the file;
    // 0 until one could not (on the completion thread, under the lock).
    int32_t endRetryMs = 0;
    // Data arrived that the record on disk doesn't have.
    bool dataUnsaved = false;
    // The users of the sources at the last finish, and whether the completion
    // reopened parts so that they are wanted again (both under the lock).
    std::vector<std::unique_ptr<UserMeta>> finishedSources;
    bool recallSources = false;
};

// Holds a download's lock for a scope.
class DownloadLock {
public:
    explicit DownloadLock(Download* d) : download(d) { download->lock(); }
    ~DownloadLock() { download->unlock(); }
    DownloadLock(const DownloadLock&) = delete;
    DownloadLock& operator=(const DownloadLock&) = delete;

private:
    Download* download;
};
