#include "download/DownloadStates.h"

#include <cerrno>

#include "common/strings/XMLStringTable.h"
#include "core/MessageQ.h"
#include "common/output/UIGateway.h"
#include "download/DLPool.h"
#include "download/Download.h"
#include "download/DownloadPlaces.h"
#include "download/partial/PartialFile.h"
#include "download/partial/StoreFaults.h"
#include "zqmin/file/zq_descriptors.h"
#include "zqmin/fs/zq_fs.h"

namespace {

constexpr int TEXT_CANT_CANCEL_HASHING = 19;

bool poolMayConnect(Download* download) {
    DLPool* pool = download->getPool();
    return pool && pool->mayConnect();
}

// Hashing can't be interrupted: the user is told and the download stays
// (the change is reported once the download's lock, held here, is given back).
void refuseCancelWhileHashing(Download* download) {
    if (g_uiGateway) g_uiGateway->printLine("%s", g_xmlStringTable.get(TEXT_CANT_CANCEL_HASHING));
    download->noteChanged();
}

// A move that failed for want of room shows so; for want of descriptors it
// waits its turn; any other cause waits for the user like a paused download.
int unmovedStatus(int cause) {
    if (cause == 0 || isDiskFull(cause)) return DS_DISK_FULL;
    return isDescriptorShortage(cause) ? DS_QUEUED : DS_PAUSED;
}

}  // namespace

// DLS_Queued

void DLS_Queued::tick(int elapsed) {
    (void)elapsed;
    if (poolMayConnect(download)) download->setState(new DLS_Downloading(download));
}

void DLS_Queued::pause() { download->setState(new DLS_Paused(download)); }

void DLS_Queued::diskFull() { download->setState(new DLS_DiskFull(download)); }

void DLS_Queued::descriptorsShort() { download->setState(new DLS_NoDescriptors(download)); }

// DLS_Paused

DLS_Paused::DLS_Paused(Download* download) : DownloadState(download, DS_PAUSED) { download->setRate(0); }

void DLS_Paused::resume() {
    // Posted before the state goes: this object is deleted by setState.
    post(MSG_CHECK_DISK);
    download->setState(new DLS_Queued(download));
}

// DLS_DiskFull

DLS_DiskFull::DLS_DiskFull(Download* download) : DownloadState(download, DS_DISK_FULL) { download->setRate(0); }

void DLS_DiskFull::pause() { download->setState(new DLS_Paused(download)); }

void DLS_DiskFull::diskOk() { download->setState(new DLS_Queued(download)); }

// DLS_NoDescriptors

DLS_NoDescriptors::DLS_NoDescriptors(Download* download) : DownloadState(download, DS_QUEUED) {
    download->setRate(0);
}

void DLS_NoDescriptors::tick(int elapsed) {
    sinceCheck += elapsed > 0 ? elapsed : 0;
    if (sinceCheck < DESCRIPTOR_CHECK_MS) return;
    sinceCheck = 0;
    if (!zq_descriptors_available(DESCRIPTORS_TO_GO_ON)) return;
    // A failure from now on is new, and the record that could not be saved
    // is saved by the next pass.
    if (PartialFile* partial = download->getPartialFile()) partial->forgetStoreProblem();
    download->setState(new DLS_Queued(download));
}

void DLS_NoDescriptors::pause() { download->setState(new DLS_Paused(download)); }

void DLS_NoDescriptors::diskFull() { download->setState(new DLS_DiskFull(download)); }

// DLS_Hashing

DLS_Hashing::DLS_Hashing(Download* download) : DownloadState(download, DS_HASHING) { download->setRate(0); }

void DLS_Hashing::cancel() { refuseCancelWhileHashing(download); }

// Called on the hash thread (with the download's lock). A download whose data is
// all there is finished by the core thread's next pass, which decides that from
// the gap list (finishing reaches the sources and the uploads); so no state
// that a rerank, a pause or the disk check installs meanwhile can lose it.
void DLS_Hashing::hashingDone() {
    post(MSG_CHECK_DISK);
    download->setState(new DLS_Queued(download));
}

// DLS_PausedHashing

DLS_PausedHashing::DLS_PausedHashing(Download* download) : DownloadState(download, DS_HASHING) {
    download->setRate(0);
}

void DLS_PausedHashing::cancel() { refuseCancelWhileHashing(download); }

void DLS_PausedHashing::hashingDone() { download->setState(new DLS_Paused(download)); }

// DLS_ErrorLoading

DLS_ErrorLoading::DLS_ErrorLoading(Download* download) : DownloadState(download, DS_ERROR_LOADING) {
    download->setRate(0);
}

// DLS_Unmoved

DLS_Unmoved::DLS_Unmoved(Download* download, int cause, int32_t retryMs)
    : DownloadState(download, retryMs > 0 ? DS_QUEUED : unmovedStatus(cause)), cause(cause), retryMs(retryMs) {
    download->setRate(0);
}

bool DLS_Unmoved::faultCleared() {
    if (isDescriptorShortage(cause)) return zq_descriptors_available(DLS_NoDescriptors::DESCRIPTORS_TO_GO_ON);
    if (status != DS_DISK_FULL) return false;
    // Room for the whole file, and the reserve kept: a move tried with less
    // would copy most of the file only to fail again.
    DLPool* pool = download->getPool();
    DownloadPlaces* places = pool ? pool->getTransferOptions() : nullptr;
    if (!places) return false;
    uint64_t free = zq_free_disk_space(places->getIncomingDir().c_str());
    return free >= uint64_t(download->getSize()) + places->getReserve();
}

// Each of these is gone once the retry has begun.
void DLS_Unmoved::tick(int elapsed) {
    sinceCheck += elapsed > 0 ? elapsed : 0;
    if (retryMs > 0) {
        if (sinceCheck >= retryMs) download->retryCompletion();
        return;
    }
    if (sinceCheck < ROOM_CHECK_MS) return;
    sinceCheck = 0;
    if (faultCleared()) download->retryCompletion();
}

void DLS_Unmoved::diskOk() {
    if (retryMs == 0 && faultCleared()) download->retryCompletion();
}

void DLS_Unmoved::resume() { download->retryCompletion(); }

// DLS_Done

DLS_Done::DLS_Done(Download* download, int status) : DownloadState(download, status) { download->setRate(0); }
