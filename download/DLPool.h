#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "common/list/LL.h"
#include "common/thread/Thread.h"
#include "download/partial/RecordSaver.h"
#include "download/peer/PeerEventHandler.h"

class Download;
class FileList;
class FileMeta;
class PartnerManager;
class Peer;
class ShareDirectories;
class SourceList;
class CompletedFileHasher;
class DownloadPlaces;
class LL;
class UniqueID;
class UploadRequests;
class UserMeta;
class zq_file;

// The one owner of every download. A task of the core thread: each pass it runs
// the connection gate, drives every download and sums their rates, checks the
// free disk space every minute and saves every download's record every five
// minutes. It starts, resumes and ends downloads, keeps their priorities (at most
// one download is the highest) and hands the peer events and the slot messages
// that concern no single download to every download in list order.
//
// Everything runs on the core thread; the list's own mutex (the pool lock) guards
// it against the user interfaces, which walk it from their calls. The pool lock
// is taken before any download's lock. The records are written by the pool's
// record thread (RecordSaver), so that no save waits on the disk here.
class DLPool : public TimeSliceTask, public PeerEventHandler, public LLSortFunctor {
public:
    static constexpr int32_t SAVE_INTERVAL = 300000;
    static constexpr int32_t DISK_CHECK_INTERVAL = 60000;
    static constexpr uint32_t CONNECT_SPACING = 500;
    // Attempts at a free directory name when a flat record is moved into one.
    static constexpr int MAX_DIRECTORY_TRIES = 1000;
    // Record versions: the first byte of a ".met" record.
    static constexpr int SINGLE_FILE_RECORD = 0xE0;
    static constexpr int DIRECTORY_RECORD = 0xE1;

    DLPool();
    DLPool(const DLPool&) = delete;
    DLPool& operator=(const DLPool&) = delete;
    virtual ~DLPool();

    // The task operation: one pass; never reports work.
    bool run(int elapsed) override;
    virtual void tick(int elapsed);

    // From MSG_DOWNLOAD_START; the record stays the caller's.
    void startDownload(FileMeta* record);
    // Resumes every download found in the temp directory.
    void loadDownloads(const char* path);
    void resumeDownload(FileMeta* record, int number);
    // Removes a finished or cancelled download; null, or one not listed, does nothing.
    void endDownload(Download* download);
    // The listed download of that file with one reference added for the caller; null when none.
    Download* findDownload(const UniqueID& fileHash);
    void addSource(const UniqueID& fileHash, UserMeta* user, Peer* peer);
    void addSourceUrl(const UniqueID& fileHash, const char* text);
    // Priority 0 to 3; priority 3 first lowers every other priority-3 download.
    void setPriority(Download* download, int priority);
    // Sorts by priority and makes the first active download the highest one.
    void rerank();
    void checkDiskSpace();
    // A peer granted an upload slot; the pool drops one reference on the peer
    // whether a download takes it or not.
    void openSlot(Peer* peer);
    void noSlot(Peer* peer);
    void queueRank(Peer* peer, int rank);
    void callbackFailed(uint32_t serverIp, uint32_t clientId);
    // A source is about to open a connection: none other may start this pass.
    void noteConnectStart();
    void updateSharedEntries();
    // Saves and releases every download.
    void shutdown();
    LLsafe* getDownloadList() { return &downloads; }
    // The listed download that a message names (Download::messageToken), or null
    // when it has left the pool. Core thread: only it removes downloads.
    Download* fromMessageToken(void* token);
    void dump();

    void peerGone(Peer* peer) override;
    void connectFailed(uint32_t ip, uint16_t port) override;
    void newPeer(Peer* peer) override;
    // Higher priority first; null last.
    bool less(void* a, void* b) override;

    // The gate's verdict for this pass, read by the queued and downloading states.
    bool mayConnect() const { return mayConnectFlag; }
    void updateGate();
    // Kept by the source states as they enter and leave the transferring state.
    void transferStarted() { transferringSources++; }
    void transferEnded() { transferringSources--; }
    int getTransferringSources() const { return transferringSources; }

    // The parts of the transfer side the pool reports to, set at start-up; each
    // may stay null, and is then left out.
    void setPartnerManager(PartnerManager* manager) { partnerManager = manager; }
    void setSourceList(SourceList* list) { sourceList = list; }
    void setUploadPool(UploadRequests* pool) { uploadPool = pool; }
    void setTransferOptions(DownloadPlaces* options) { transferOptions = options; }
    void setSharedFiles(FileList* files) { sharedFiles = files; }
    void setShareDirectories(ShareDirectories* directories) { shareDirectories = directories; }
    void setHasher(CompletedFileHasher* hasher) { completedHasher = hasher; }
    // The source protocols (ProtocolInterface pointers) that other sources are made by.
    void setProtocols(LL* list) { protocols = list; }
    PartnerManager* getPartnerManager() { return partnerManager; }
    UploadRequests* getUploadPool() { return uploadPool; }
    DownloadPlaces* getTransferOptions() { return transferOptions; }
    FileList* getSharedFiles() { return sharedFiles; }
    ShareDirectories* getShareDirectories() { return shareDirectories; }
    CompletedFileHasher* getHasher() { return completedHasher; }
    LL* getProtocols() { return protocols; }
    // The thread that writes the downloads' records.
    RecordSaver& getRecordSaver() { return recordSaver; }

    // Reads a ".met" record: its first byte (returned) and the file record in its
    // disk form. -1 when the bytes are not a whole record.
    static int readRecord(zq_file* in, FileMeta& record);
    // The decimal number at the start of a name; 0 when there is none or it is too large.
    static int leadingNumber(const char* name);

protected:
    // A new download, holding no reference yet; null when downloads can't be made.
    virtual Download* newDownload();

private:
    void migrateFlatRecord(const char* directory, const char* fileName, FileMeta& record);
    void loadRecordFile(const char* directory, const char* fileName, bool inSubdirectory);
    // One console line naming a download record that could not be read, with
    // what the reader found; files that are no download record are passed over.
    void reportDamagedRecord(zq_file* file, const char* path, const std::string& readerLines);
    // The listed download that is or was just made the highest one, or null.
    Download* chooseHighest();

    LLsafe downloads;
    std::atomic<uint64_t> lastSerial{0};
    int32_t saveCountdown;
    int32_t diskCheckCountdown;
    uint32_t sinceConnectStart;
    bool mayConnectFlag;
    int32_t transferringSources;

    PartnerManager* partnerManager = nullptr;
    SourceList* sourceList = nullptr;
    UploadRequests* uploadPool = nullptr;
    DownloadPlaces* transferOptions = nullptr;
    FileList* sharedFiles = nullptr;
    ShareDirectories* shareDirectories = nullptr;
    CompletedFileHasher* completedHasher = nullptr;
    LL* protocols = nullptr;
    // The downloads were told that the disk is too full; told again only
    // after the space came back.
    bool lowSpaceTold = false;
    // Last, so that it is idle before anything else of the pool goes.
    RecordSaver recordSaver;
};

extern DLPool g_dlPool;
