/*
 * Supplies defaults that concrete download states inherit, all working through the download they
 * belong to.
 */
#include "download/DownloadState.h"

#include "core/MessageQ.h"
#include "download/Download.h"
#include "download/DownloadStates.h"
#include "download/partial/PartialFile.h"

uint32_t DownloadState::blockLimit() {
    uint32_t size = download->getSize();
    return size < DLProgress::PART_SIZE ? size : DLProgress::PART_SIZE;
}

void DownloadState::post(int type) {
    // Only the end message carries the download's token.
    g_messageQ.post(type, type == MSG_DOWNLOAD_END ? download->messageToken() : nullptr);
}

void DownloadState::cancel() {
    if (PartialFile* partial = download->getPartialFile()) partial->cancel();
    post(MSG_DOWNLOAD_END);
    // Comes last because setState deletes this object, and post still reads its download field.
    download->setState(new DLS_Done(download, DS_DONE));
}

bool DownloadState::makeHighest() {
    download->setState(new DLS_Highest(download));
    return true;
}
