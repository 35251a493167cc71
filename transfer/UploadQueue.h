#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/list/LL.h"

class FileList;
class FileQueue;
class Peer;
class UniqueID;
class UploadPool;
class UserMeta;
class zq_file;

// What the queue reads of the sharing side: the shared list (a file's upload
// priority) and whether the hash thread has finished its current run (until then
// only files already in the shared list are handed out).
class UploadQueueSharing {
public:
    virtual FileList* sharedFiles() = 0;
    virtual bool hashingDone() = 0;

protected:
    ~UploadQueueSharing() {}
};

// The users waiting for an upload slot: one first-in first-out queue per
// requested file, taking turns, plus a front list of partners served before any
// file. Survives restarts through "uploadq.dat". Core thread only, no lock.
//
// The operations the upload pool calls are virtual so that the pool can be
// driven with a stand-in queue.
class UploadQueue {
public:
    static constexpr int IDLE_SCORE = -30000;
    static constexpr int PARTNER_SCORE = 30000;
    // A saved queue older than this many seconds is not loaded.
    static constexpr uint64_t MAX_AGE_SECONDS = 43199;
    static constexpr uint32_t MIN_SAVE_BUDGET = 500;
    // Smallest entry on disk: 16-byte file hash, u32 ID, u16 port, user hash, u32 tag count.
    static constexpr int MIN_ENTRY_BYTES = 16 + 4 + 2 + 16 + 4;
    // The most users waiting in the file queues, and the most file queues: far
    // above what the few slots of one client can serve in the hours a saved
    // queue is kept, so only a flood reaches them. Beyond them a user is not
    // queued.
    static constexpr int MAX_WAITING_USERS = 3000;
    static constexpr int MAX_FILE_QUEUES = 1000;
    // What enqueue answers for a user that was not queued because the queue is full.
    static constexpr int NOT_QUEUED = -1;

    UploadQueue();
    UploadQueue(const UploadQueue&) = delete;
    UploadQueue& operator=(const UploadQueue&) = delete;
    virtual ~UploadQueue();

    // ICLT_SLOT_REQUEST: queues the connection's user and notes its rank for the
    // pool. A connection is one user: once it has queued an identity, the other
    // identities it claims share that one's place while it waits or is served.
    virtual void request(Peer* peer, const UniqueID& fileHash);
    // The connection is gone: what it queued stays, but it is no longer tied to it.
    virtual void forgetConnection(Peer* peer);
    // The bytes of "uploadq.dat" as the queue stands now; false (with the line
    // that it was not saved) when the file must not be written.
    virtual bool snapshot(const char* path, std::string& bytes);
    // The front list: partners invited before any file queue.
    virtual void addFront(UserMeta* user);
    virtual void removeFront(UserMeta* user);
    virtual bool isFront(UserMeta* user);

    // Writes "uploadq.dat" whole or not at all, on the calling thread; false
    // (and a printed line) when the old file stays.
    bool saveFile(const char* path);
    // Writes a snapshot on the calling thread; false (and the line) when the
    // old file stays.
    static bool writeSnapshot(const char* path, const std::string& bytes);
    // The line of a save that left the old file in place.
    static void reportNotSaved(const char* path, const char* reason);
    // Reads "uploadq.dat"; false with a printed line when nothing was loaded.
    bool load(const char* path);
    // The place of a user already known, else a copy joins the file's queue and
    // the result is its place there (counted from 1); NOT_QUEUED when full.
    int enqueue(UserMeta* user, const UniqueID& fileHash);
    // A user who lost a slot goes back to the head of the file's queue.
    void requeueFront(UserMeta* user, const UniqueID& fileHash);
    // The next user for a slot of that score, or null; the caller owns it.
    UserMeta* next(int threshold);
    // Place from 1 in a file queue, or 0 when a slot holds the user or it is a
    // waiting partner; false when unknown.
    bool findWaiting(UserMeta* user, int& place);
    // The queue of that file, made when missing; null when there are too many.
    FileQueue* fileQueue(const UniqueID& fileHash);
    FileQueue* findFileQueue(const UniqueID& fileHash);
    void setFilePriority(const UniqueID& fileHash, int priority);

    int getFileQueueCount() const { return fileQueueCount; }
    int getWaitingCount() const { return waitingCount; }
    int getTakenCount() const { return takenCount; }
    int getFrontCount() { return front.count(); }
    int getConnectionCount() const { return static_cast<int>(claims.size()); }
    FileQueue* getFileQueue(int index) { return static_cast<FileQueue*>(fileQueues.get(index)); }

    // The most entries a save writes: taken x 12 / hours up, at least 500.
    uint32_t saveBudget();
    // The save's bytes; false when a write failed.
    bool writeTo(zq_file* out);
    // Parses a saved queue and queues its entries only when the whole file is
    // sound; false (nothing queued) otherwise. Prints the "old" line itself.
    // Queues the entries read whole; damaged is set when the stream could not
    // be read whole (an old file is not damaged).
    bool readFrom(zq_file* in, bool* damaged = nullptr);

    // Links, set at start-up; the defaults are the program's own pool, no sharing
    // side (every file eligible, priority 0), the core's clock and the wall clock.
    void setPool(UploadPool* p) { pool = p; }
    void setSharing(UploadQueueSharing* s) { sharing = s; }
    void setUptime(std::function<int64_t()> msSinceStart) { uptimeMs = std::move(msSinceStart); }
    void setClock(std::function<int64_t()> secondsNow) { nowSeconds = std::move(secondsNow); }

private:
    UploadPool* uploadPool();
    // A damaged uploadq.dat that could not be kept aside stays as it is: never saved over.
    bool keptInPlace = false;
    bool eligible(FileQueue* queue);
    int priorityOf(const UniqueID& fileHash);
    UserMeta* findFront(UserMeta* user);
    // Whether a waiting entry (file queues or front list) has that user hash.
    bool findByUserHash(const UniqueID& userHash);
    void printKey(const char* key, const char* english);
    // Whether one more user may wait (and its file have a queue).
    bool hasRoom(const UniqueID& fileHash);

    // The identity a live connection queued first.
    struct Claim {
        Peer* peer;
        UserMeta* user;
    };
    std::vector<Claim> claims;

    LL front;
    int bestPriority;
    int fileQueueCount;
    LL fileQueues;
    int waitingCount;
    int takenCount;

    UploadPool* pool = nullptr;
    UploadQueueSharing* sharing = nullptr;
    std::function<int64_t()> uptimeMs;
    std::function<int64_t()> nowSeconds;
};
