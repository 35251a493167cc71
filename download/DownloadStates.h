#pragma once
#include <cstdint>

#include "download/DownloadState.h"

class FileSourceInterface;

// Waiting for the pool's connection gate.
class DLS_Queued : public DownloadState {
public:
    explicit DLS_Queued(Download* download) : DownloadState(download, DS_QUEUED) {}
    uint32_t requestLimit() override { return blockLimit(); }
    void tick(int elapsed) override;
    void pause() override;
    void diskFull() override;
    void descriptorsShort() override;
    bool mayFinish() override { return true; }
};

// Fetching data: samples the rate, lets one source connect while the gate is
// open and asks for the hash set until it is known.
class DLS_Downloading : public DownloadState {
public:
    static constexpr int RATE_SLOTS = 8;
    static constexpr int32_t RATE_INTERVAL = 2000;
    static constexpr uint32_t HASH_SET_WAIT = 60000;
    static constexpr uint32_t HASH_SET_RETRY = 50000;
    // Files up to this size ask no further source once they get 1 byte per ms.
    static constexpr uint32_t SMALL_FILE = 737280;

    explicit DLS_Downloading(Download* download);
    uint32_t requestLimit() override { return blockLimit(); }
    void tick(int elapsed) override;
    void pause() override;
    void diskFull() override;
    void descriptorsShort() override;
    void gotData(zq_file* packet, Peer* peer) override;
    bool openSlot(Peer* peer) override;
    void gotFileName(const char* name, Peer* peer) override;
    void callbackFailed(uint32_t serverIp, uint32_t clientId) override;
    void connectFailed(uint32_t ip, uint16_t port) override;
    bool mayFinish() override { return true; }

    void sampleRate(int elapsed);
    void useOwnConnections();
    void tryConnect();
    void requestHashSet(int elapsed);

private:
    uint32_t hashSetTimer = HASH_SET_WAIT;
    int32_t rateAccumulator = 0;
    double rates[RATE_SLOTS] = {0, 0, 0, 0, 0, 0, 0, 0};
    uint32_t lastTransferred;
    int ringIndex = 0;
};

// The one highest download: priority 3, and it recruits partners.
class DLS_Highest : public DLS_Downloading {
public:
    explicit DLS_Highest(Download* download);
    // Priority 2 again, and the pool chooses the next highest download.
    ~DLS_Highest() override;
    void tick(int elapsed) override;
    bool makeHighest() override;
    void partnerAccepted(Peer* peer) override;
    void partnerDeclined(Peer* peer) override;
    // The source with the best partner score above 0, or null.
    FileSourceInterface* bestPartnerCandidate();
};

class DLS_Paused : public DownloadState {
public:
    explicit DLS_Paused(Download* download);
    bool isPaused() override { return true; }
    void resume() override;
    bool makeHighest() override { return false; }
};

class DLS_DiskFull : public DownloadState {
public:
    explicit DLS_DiskFull(Download* download);
    void pause() override;
    void diskOk() override;
    bool makeHighest() override { return false; }
};

// Out of file descriptors: the download's files could not be opened. It shows
// "Queued" and looks every DESCRIPTOR_CHECK_MS whether DESCRIPTORS_TO_GO_ON
// descriptors can be opened again; then it is queued and goes on by itself.
class DLS_NoDescriptors : public DownloadState {
public:
    static constexpr int32_t DESCRIPTOR_CHECK_MS = 2000;
    // Enough for the files a download keeps open and a record save.
    static constexpr int DESCRIPTORS_TO_GO_ON = 12;

    explicit DLS_NoDescriptors(Download* download);
    void tick(int elapsed) override;
    void pause() override;
    void diskFull() override;
    bool makeHighest() override { return false; }

private:
    int32_t sinceCheck = 0;
};

// A resumed download whose data the hash thread checks.
class DLS_Hashing : public DownloadState {
public:
    explicit DLS_Hashing(Download* download);
    void cancel() override;
    void hashingDone() override;
    bool makeHighest() override { return false; }
};

// A resumed download that was paused, while its data is checked.
class DLS_PausedHashing : public DownloadState {
public:
    explicit DLS_PausedHashing(Download* download);
    bool isPaused() override { return true; }
    void cancel() override;
    void hashingDone() override;
    bool makeHighest() override { return false; }
};

// A resumed download whose data could not be opened; cancelling deletes its files.
class DLS_ErrorLoading : public DownloadState {
public:
    explicit DLS_ErrorLoading(Download* download);
    bool makeHighest() override { return false; }
};

// All data is here and right, but the finished file could not be moved to the
// incoming directory, its record complete. A full disk shows "Insufficient
// Disk Space." and a shortage of descriptors "Queued": both are tried again by
// themselves, as soon as the incoming directory has room for the file and its
// reserve (looked at every ROOM_CHECK_MS and on each disk check) or
// descriptors can be opened again. Any other cause (an errno: no right to
// write) shows "Paused" and waits for the user's resume or the next start.
//
// With a wait given, the finished file could not be checked (or joined) for a
// fault that passes (no descriptors, a read error): it shows "Queued" and the
// end is tried again by itself once the wait is over (the download makes it
// longer each time the fault stays, from END_RETRY_FIRST_MS up to
// END_RETRY_MAX_MS), or at once on the user's resume.
class DLS_Unmoved : public DownloadState {
public:
    static constexpr int32_t ROOM_CHECK_MS = 5000;
    static constexpr int32_t END_RETRY_FIRST_MS = 5000;
    static constexpr int32_t END_RETRY_MAX_MS = 300000;

    DLS_Unmoved(Download* download, int cause, int32_t retryMs = 0);
    void tick(int elapsed) override;
    void resume() override;
    void diskOk() override;
    bool makeHighest() override { return false; }

private:
    // Whether the cause of the failed move has cleared.
    bool faultCleared();

    int cause;
    int32_t retryMs;
    int32_t sinceCheck = 0;
};

// Done, completing, complete, corrupted or failed hashing: nothing more happens.
class DLS_Done : public DownloadState {
public:
    explicit DLS_Done(Download* download, int status = DS_DONE);
    void cancel() override {}
    bool makeHighest() override { return false; }
};
