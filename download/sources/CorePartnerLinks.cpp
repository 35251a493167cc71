/*
 * Connects the partner code to the download pool and to single downloads, keeping no state of its
 * own. A search goes to g_dlPool, and the other calls go to the download they are given or to the
 * pool's upload side. A null download is accepted and gives false, null or no action.
 */
#include "download/sources/PartnerManager.h"

#include "common/digest/UniqueID.h"
#include "download/DLPool.h"
#include "download/Download.h"
#include "download/peer/UploadRequests.h"

Download* CorePartnerLinks::findDownload(const UniqueID& fileHash) { return g_dlPool.findDownload(fileHash); }

void CorePartnerLinks::releaseDownload(Download* download) {
    if (download) download->release();
}

bool CorePartnerLinks::isFileOf(Download* download, const UniqueID& fileHash) {
    return download && download->getFileHash() == fileHash;
}

void CorePartnerLinks::partnerRequested(Download* download, Peer* peer) {
    if (download) download->partnerRequested(peer);
}

const char* CorePartnerLinks::downloadName(Download* download) { return download ? download->getName() : nullptr; }

void CorePartnerLinks::dropFrontUser(UserMeta* user) {
    // Without an upload side the request is dropped.
    if (UploadRequests* uploads = g_dlPool.getUploadPool()) uploads->dropFrontUser(user);
}

void CorePartnerLinks::lockDownload(Download* download) {
    if (download) download->lock();
}

void CorePartnerLinks::unlockDownload(Download* download) {
    if (download) download->unlock();
}
