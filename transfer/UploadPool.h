#pragma once
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/list/LL.h"
#include "common/thread/Thread.h"
#include "download/peer/PeerEventHandler.h"
#include "download/peer/UploadRequests.h"
#include "transfer/SentRanges.h"
#include "transfer/SlotTester.h"
#include "transfer/UploadPeerLinks.h"
#include "transfer/UploadQueue.h"
#include "transfer/UploadSlot.h"
#include "zqmin/string/zq_str.h"

class ClientPool;
class CoreOptions;
class FileSaver;
class DLPool;
class Peer;
class UniqueID;
class UserMeta;
class zq_file;

// A queue place waiting to be sent to a peer by the next pass.
struct RankNotice {
    Peer* peer;
    uint32_t place;
};

// The bytes of a part request: the file and three byte ranges.
struct PartRequest {
    unsigned char fileHash[16];
    uint32_t starts[3];
    uint32_t ends[3];
};

// Serves the shared files to other clients: owns the upload slots, the queue of
// waiting users and the slot tester, hears the peer events of the client pool
// and takes the upload-side requests of the peers (slot requests, part requests,
// end-of-download and cancel notices). Each core pass it ticks the slots, sends
// the queue places noted since the previous pass, publishes the upload rate and
// saves "uploadq.dat" every ten minutes: the queue's bytes are taken in memory
// and written by the file saver, so the core thread never waits on the disk.
//
// Everything runs on the core thread (but the last save, on the main thread at
// shut-down); the lists take no lock (each slot guards its own upload for the
// user interfaces).
class UploadPool : public TimeSliceTask, public PeerEventHandler, public LLSortFunctor, public UploadRequests {
public:
    static constexpr int INITIAL_SLOTS = 2;
    static constexpr int SAVE_INTERVAL = 600000;
    static constexpr int IDLE_SCORE = -30000;
    static constexpr int PARTNER_SCORE = 30000;
    // The bytes of a part request's body.
    static constexpr int PART_REQUEST_SIZE = 16 + 3 * 4 + 3 * 4;
    // How long the stop waits for the core thread to end the uploads.
    static constexpr int STOP_WAIT_MS = 2000;
    static constexpr int STOP_POLL_MS = 5;

    // Makes the first slots through the factory; without one they are real
    // slots of this pool. The pool has its own queue, slot tester and links
    // until others are set.
    explicit UploadPool(UploadSlotFactory* factory = nullptr);
    UploadPool(const UploadPool&) = delete;
    UploadPool& operator=(const UploadPool&) = delete;
    // Frees the pending notices; the slots are released by shutdown (a pool
    // that was never shut down lets go of the slots it still has).
    virtual ~UploadPool();

    // The task operation: one pass; never reports work.
    bool run(int elapsed) override;

    // Main thread, after every other thread has stopped: releases the slots
    // (when the core thread has not) and writes "uploadq.dat" as it stood
    // before their release; only the first call does anything.
    void shutdown();
    // Takes the queue's last snapshot, then unlinks and releases every slot;
    // only the first call does anything.
    void releaseSlots();
    // Main thread, before the core thread stops: has the core thread shut the
    // pool down and waits (at most STOP_WAIT_MS) until the connections of the
    // released uploads have written what was queued on them, the "no slot" and
    // rank notices last.
    void endBeforeStop();
    // The core thread's part of it (MSG_UPLOADS_END).
    void endOnCoreThread();
    // ICLT_SLOT_REQUEST: the requester becomes a source of our own download of
    // that file, if any, and joins the queue.
    void queueRequest(Peer* peer, const UniqueID& fileHash) override;
    // ICLT_REQUEST_PARTS: a slot serves it, or the peer is queued and told
    // there is no slot. A body too short is ignored.
    void requestParts(zq_file* in, Peer* peer) override;
    // ICLT_END_OF_DOWNLOAD and ICLT_CANCEL_TRANSFER.
    void dropConnection(Peer* peer) override;
    // A crumb of that file was verified: told to the peers of partner slots and
    // of uploads of that file.
    void announceCrumb(const UniqueID& fileHash, uint32_t crumb) override;
    // Pauses (1) or resumes (0) the uploads of a file.
    void pauseFile(const UniqueID& fileHash, int paused) override;
    // An index server could not call back that low-ID user.
    void callbackFailed(uint32_t serverIp, uint32_t clientId);
    void dropFrontUser(UserMeta* user) override;
    void addRankNotice(Peer* peer, uint32_t place);
    void cancelRankNotice(Peer* peer);
    UploadSlot* findSlotForUser(UserMeta* user);
    // A slot for a partner's part request; null only when none can be made.
    UploadSlot* partnerSlot(Peer* peer);
    // Sorts the slots, lowest score first.
    void sortSlots();
    // Appends a new referenced slot; null when the factory made none.
    UploadSlot* addSlot();

    void newPeer(Peer* peer) override;
    void peerGone(Peer* peer) override;
    void connectFailed(uint32_t ip, uint16_t port) override;
    virtual bool lessSlot(UploadSlot* a, UploadSlot* b);
    bool less(void* a, void* b) override;

    // Reads a part request's body; false when it is too short.
    static bool readPartRequest(zq_file* in, PartRequest& out);

    LL* getSlotList() { return &slots; }
    int getSlotCount() { return slots.count(); }
    UploadSlot* getSlot(int index);
    int pendingNotices() { return notices.count(); }
    int getSaveTimer() const { return saveTimer; }
    UploadQueue* getQueue() { return queue; }
    SentRanges* getSentRanges() { return &sentRanges; }
    SlotTester* getSlotTester() { return tester; }
    // Never null: the pool's own links unless others were set.
    UploadPeerLinks* getLinks() { return links ? links : &ownLinks; }
    DLPool* getDownloads() { return downloads(); }

    // The parts the pool works with, set at start-up or by a test. A queue or
    // tester set to null is left out; null links are the pool's own, which
    // reach the running client; the download pool, client pool and options
    // default to the program's own.
    void setQueue(UploadQueue* q) { queue = q; }
    void setSlotTester(SlotTester* t) { tester = t; }
    void setSlotFactory(UploadSlotFactory* f) { factory = f; }
    void setLinks(UploadPeerLinks* l) { links = l; }
    void setDownloads(DLPool* pool) { dlPool = pool; }
    void setClientPool(ClientPool* pool) { clientPool = pool; }
    void setOptions(CoreOptions* o) { options = o; }
    void setQueuePath(const char* path) { queuePath = path; }
    // Where the periodic saves of "uploadq.dat" are written; without one they
    // are written on the core thread itself.
    void setSaver(FileSaver* s) { saver = s; }

private:
    // Hands the queue's bytes to the saver: the core thread never waits on the disk.
    void saveQueueLater();
    void removeNotices(Peer* peer, bool firstOnly);
    DLPool* downloads();
    ClientPool* peers();
    CoreOptions* coreOptions();

    // Where an early end stands: the core thread moves it on, the main thread
    // waits for the last step.
    enum StopStage { STOP_NONE, STOP_RELEASED, STOP_FLUSHING, STOP_FLUSHED };
    std::atomic<int> stopStage{STOP_NONE};
    bool shutDown = false;
    bool released = false;
    // "uploadq.dat" as it stood before the slots were released, written by shutdown.
    std::optional<std::string> finalQueue;
    // The connections the released slots told they lost them, until their
    // send queues are empty or they are gone.
    std::vector<Peer*> flushing;

    int saveTimer;
    LL notices;
    SentRanges sentRanges;
    SlotTester* tester = nullptr;
    LL slots;
    UploadQueue* queue = nullptr;

    // What the pool has until start-up or a test sets others.
    UploadSlotFactory ownFactory;
    SlotTester ownTester;
    UploadQueue ownQueue;
    UploadPeerLinks ownLinks;

    UploadSlotFactory* factory;
    UploadPeerLinks* links = nullptr;
    DLPool* dlPool = nullptr;
    ClientPool* clientPool = nullptr;
    CoreOptions* options = nullptr;
    zq_str queuePath;
    FileSaver* saver = nullptr;
};

extern UploadPool g_uploadPool;
