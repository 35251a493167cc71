#pragma once
#include <cstdint>

#include "common/bits/RefCounter.h"
#include "download/DownloadInterface.h"

class FileMeta;
class PartialFile;
class Peer;
class UniqueID;
class UserMeta;

// One file being downloaded: its state, sources, progress and partial file.
//
// Declaration only: these are the operations the download pool calls. The
// download object itself (states, sources, completion thread) is not built yet;
// until it is, the pool is given its downloads by DLPool::newDownload. Every
// operation that forwards to the state or the sources takes the download's own
// lock; the pool calls them with its list lock held (list lock first).
class Download : public DownloadInterface, public RefCounter {
public:
    enum Priority { PRIORITY_LOW = 0, PRIORITY_NORMAL = 1, PRIORITY_HIGH = 2, PRIORITY_HIGHEST = 3 };
    // The status of a download that is looking for data (queued ones show 1).
    static constexpr int STATUS_LOOKING = 2;

    // A new download from a file record: makes and records its partial file.
    // False (with the failure printed) when the partial file can't be made.
    virtual bool create(FileMeta* record) = 0;
    // A download from a loaded record; number 0 is the single-file layout, else
    // the directory layout. Ends in an error state when the data can't be opened.
    virtual void load(FileMeta* record, int number) = 0;
    // Shut-down: sources stopped, data closed, record written.
    virtual void save() = 0;

    virtual void tick(int elapsed) = 0;
    // Bytes per millisecond received over the last samples.
    virtual double getRate() = 0;
    virtual int getPriority() = 0;
    virtual void setPriority(int priority) = 0;
    // The state's text index; 0 when the lock was busy.
    virtual int getStatus() = 0;
    virtual const UniqueID& getFileHash() = 0;
    // The partial file, or null when there is none.
    virtual PartialFile* getPartialFile() = 0;

    // True when the download is (or became) the one highest download.
    virtual bool makeHighest() = 0;
    // Takes the highest state away: a new downloading state (Download::setState
    // with DLS_Downloading), whose old state's end lowers the priority to 2.
    virtual void setDownloadingState() = 0;

    virtual void diskFull() = 0;
    virtual void diskOk() = 0;

    // A peer granted an upload slot; true when one of the sources took it.
    virtual bool openSlot(Peer* peer) = 0;
    // The peer has no slot for us; true when a source handled it.
    virtual bool queued(Peer* peer) = 0;
    virtual void placeInQueue(Peer* peer, int rank) = 0;
    virtual void newPeer(Peer* peer) = 0;
    virtual void peerGone(Peer* peer) = 0;
    virtual void connectFailed(uint32_t ip, uint16_t port) = 0;
    virtual void callbackFailed(uint32_t serverIp, uint32_t clientId) = 0;
    // A source of that user (reached on the connection when it is not null).
    virtual void addSource(UserMeta* user, Peer* peer) = 0;
};
