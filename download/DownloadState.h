#pragma once
#include <cstdint>

class Download;
class Peer;
class zq_file;

// The index of a download state's text among the numbered message texts.
enum DownloadStatus {
    DS_QUEUED = 1,
    DS_LOOKING = 2,
    DS_DOWNLOADING = 3,
    DS_PAUSED = 4,
    DS_DISK_FULL = 5,
    DS_NO_SOURCES = 6,
    DS_DONE = 7,
    DS_HASHING = 8,
    DS_ERROR_LOADING = 9,
    DS_COMPLETING = 10,
    DS_COMPLETE = 11,
    DS_CORRUPTED = 12,
    DS_ERROR_HASHING = 13,
    DS_TRANSFERRING = 14,
};

// What a download does in one state: on each pass, on the user's commands, on the
// disk check, on received data and on peer events, and the status it shows. A
// transition builds the next state and installs it with Download::setState,
// which deletes this one (its destructor may act); an operation that replaces
// the state returns at once afterwards. The download's lock is held by the
// caller.
class DownloadState {
public:
    DownloadState(Download* download, int status) : download(download), status(status) {}
    DownloadState(const DownloadState&) = delete;
    DownloadState& operator=(const DownloadState&) = delete;
    virtual ~DownloadState() {}

    int getStatus() const { return status; }

    // min(file size, 9,728,000).
    virtual uint32_t blockLimit();
    virtual uint32_t requestLimit() { return 0; }
    virtual bool isPaused() { return false; }
    virtual void tick(int elapsed) { (void)elapsed; }
    virtual void pause() {}
    virtual void resume() {}
    // The partial file's files deleted, MSG_DOWNLOAD_END, "Done".
    virtual void cancel();
    virtual void diskFull() {}
    virtual void diskOk() {}
    // The download's files could not be opened for want of file descriptors.
    virtual void descriptorsShort() {}
    virtual void hashingDone() {}
    virtual void gotData(zq_file* packet, Peer* peer) { (void)packet; (void)peer; }
    virtual bool openSlot(Peer* peer) { (void)peer; return false; }
    virtual void gotFileName(const char* name, Peer* peer) { (void)name; (void)peer; }
    // Becomes the highest download.
    virtual bool makeHighest();
    virtual void partnerAccepted(Peer* peer) { (void)peer; }
    virtual void partnerDeclined(Peer* peer) { (void)peer; }
    virtual void callbackFailed(uint32_t serverIp, uint32_t clientId) { (void)serverIp; (void)clientId; }
    virtual void connectFailed(uint32_t ip, uint16_t port) { (void)ip; (void)port; }
    // Whether a download whose data is all there may be finished in this state
    // (the pass finishes it then).
    virtual bool mayFinish() { return false; }

protected:
    // Posts a message about the download to the core thread.
    void post(int type);

    Download* download;
    int status;
};
