#include "download/DownloadStates.h"

#include <cerrno>

#include "common/strings/XMLStringTable.h"
#include "core/MessageQ.h"
#include "common/output/UIGateway.h"
#include "download/DLPool.h"
#include "download/Download.h"
#include "download/PartialFile.h"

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

}  // namespace

// DLS_Queued

void DLS_Queued::tick(int elapsed) {
    (void)elapsed;
    if (poolMayConnect(download)) download->setState(new DLS_Downloading(download));
}

void DLS_Queued::pause() { download->setState(new DLS_Paused(download)); }

void DLS_Queued::diskFull() { download->setState(new DLS_DiskFull(download)); }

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

// Only a full disk shows as one; any other cause (no right to write in the
// incoming directory) waits for the user like a paused download.
DLS_Unmoved::DLS_Unmoved(Download* download, int cause)
    : DownloadState(download, cause == 0 || cause == ENOSPC || cause == EDQUOT ? DS_DISK_FULL : DS_PAUSED) {
    download->setRate(0);
}

// This state is gone once the retry has begun.
void DLS_Unmoved::resume() { download->retryCompletion(); }

// DLS_Done

DLS_Done::DLS_Done(Download* download, int status) : DownloadState(download, status) { download->setRate(0); }
