/*
 * Hands each reaction of a connection to the component that does the work: the download pool, the
 * client pool, the partner manager or the network gateway. Calls about one download run between
 * findDownload and releaseDownload, while the message handler holds its reference. Several
 * components are reached through pointers that may be null; the call then does nothing or gives a
 * fixed answer. The main decision made here is in gotData, which settles whether a block reaches
 * the download.
 */
#include "download/peer/PeerMessageLinks.h"

#include "common/bits/BoolArray.h"
#include "common/records/FileList.h"
#include "common/records/FileMeta.h"
#include "core/NetworkGateway.h"
#include "download/peer/BrowseResults.h"
#include "download/peer/ClientPool.h"
#include "download/DLPool.h"
#include "download/DownloadEvents.h"
#include "download/DownloadPlaces.h"
#include "download/Download.h"
#include "download/sources/FileSourceInterface.h"
#include "download/partial/PartialFile.h"
#include "download/sources/PartnerManager.h"
#include "download/peer/PrivateMessages.h"
#include "download/peer/ShareDirectories.h"
#include "download/peer/UploadRequests.h"
#include "zqmin/file/zq_file.h"

Download* PeerMessageLinks::findDownload(const UniqueID& fileHash) { return g_dlPool.findDownload(fileHash); }

void PeerMessageLinks::releaseDownload(Download* download) {
    if (download) download->release();
}

uint32_t PeerMessageLinks::downloadSize(Download* download) { return download->getSize(); }

uint32_t PeerMessageLinks::crumbCount(Download* download) { return download->getCrumbCount(); }

bool PeerMessageLinks::verifiedMap(Download* download, bool crumbs, BoolArray& out) {
    PartialFile* partial = download->getPartialFile();
    // Without a partial file the caller's map is left as it was.
    if (!partial) return false;
    if (crumbs) {
        out = partial->verifiedCrumbMap();
        return true;
    }
    int parts = partial->getPartCount();
    // One bit for each part; a count of zero or less gives an empty map and the loop below does
    // not run.
    out = BoolArray(parts > 0 ? static_cast<uint32_t>(parts) : 0);
    for (int i = 0; i < parts; i++) out.set(static_cast<uint32_t>(i), partial->isPartVerified(i));
    return true;
}

bool PeerMessageLinks::gotData(Download* download, zq_file* in, Peer* peer) {
    int64_t at = in->tell();
    uint32_t start = in->read_32();
    uint32_t end = in->read_32();
    // The end offset is exclusive: a block from 1000 to 1500 needs exactly 500 bytes left in the
    // packet, and 499 or 501 refuse it. Testing end <= start first refuses empty ranges and keeps
    // the unsigned subtraction from wrapping.
    if (end <= start || in->size() - in->tell() != static_cast<int64_t>(end - start)) return false;
    bool asked = false;
    {
        // The lock covers the walk over the sources and is released before the data is handed on.
        // The walk stops at the first source that accepts the block, so later sources are not
        // asked about it.
        DownloadLock guard(download);
        LLNode* cursor = nullptr;
        while (void* element = LL::nextElement(download->getSources(), cursor))
            if ((asked = static_cast<FileSourceInterface*>(element)->acceptBlock(peer, start, end))) break;
    }
    if (!asked) {
        // Blocks still on their way when the download stopped taking data (it
        // is complete) were asked for: they are dropped, the peer stays.
        PartialFile* partial = download->getPartialFile();
        // True keeps the connection although nothing was written. While the state is still
        // PFS_DOWNLOADING, or without a partial file, the answer is false and the handler refuses
        // the block as unasked.
        return partial && partial->getState() != PFS_DOWNLOADING;
    }
    // The download reads the start and end offsets itself, so the reader goes back in front of
    // them.
    in->seek(at);
    download->gotData(in, peer);
    return true;
}

void PeerMessageLinks::noFile(Download* download, Peer* peer) { download->noFile(peer); }

// The handler has already brought the peer's map to one bit for each crumb, whether it came as a
// part map, a crumb map or empty for a whole file. The map is the handler's local variable and
// ends with its call.
void PeerMessageLinks::gotPartMap(Download* download, Peer* peer, BoolArray* map) { download->gotPartMap(peer, map); }

void PeerMessageLinks::gotFileName(Download* download, const char* name, Peer* peer) {
    download->gotFileName(name, peer);
}

// Here and in setHashSetEx the reader stands just behind the file hash: the handler has measured
// the answer against the packet and then moved back.
void PeerMessageLinks::setHashSet(Download* download, zq_file* in) { download->setHashSet(in); }

void PeerMessageLinks::setHashSetEx(Download* download, zq_file* in) { download->setHashSetEx(in); }

void PeerMessageLinks::partnerAccepted(Download* download, Peer* peer) { download->partnerAccepted(peer); }

void PeerMessageLinks::partnerDeclined(Download* download, Peer* peer) { download->partnerDeclined(peer); }

// The handler passes on only crumb numbers below crumbCount.
void PeerMessageLinks::newCrumb(Download* download, Peer* peer, uint32_t crumb) { download->newCrumb(peer, crumb); }

void PeerMessageLinks::addSource(const UniqueID& fileHash, UserMeta* user, Peer* peer) {
    g_dlPool.addSource(fileHash, user, peer);
}

void PeerMessageLinks::openSlot(Peer* peer) { g_dlPool.openSlot(peer); }

void PeerMessageLinks::noSlot(Peer* peer) { g_dlPool.noSlot(peer); }

void PeerMessageLinks::queueRank(Peer* peer, int rank) { g_dlPool.queueRank(peer, rank); }

// The handler has checked that the 40 bytes of the request are there but has read none of them, so
// the reader is still at the file hash.
void PeerMessageLinks::requestParts(zq_file* in, Peer* peer) {
    if (UploadRequests* uploads = g_dlPool.getUploadPool()) uploads->requestParts(in, peer);
}

void PeerMessageLinks::queueRequest(Peer* peer, const UniqueID& fileHash) {
    if (UploadRequests* uploads = g_dlPool.getUploadPool()) uploads->queueRequest(peer, fileHash);
}

void PeerMessageLinks::dropConnection(Peer* peer) {
    if (UploadRequests* uploads = g_dlPool.getUploadPool()) uploads->dropConnection(peer);
}

FileMeta* PeerMessageLinks::findShared(const UniqueID& fileHash) {
    FileList* shared = g_dlPool.getSharedFiles();
    return shared ? shared->findByHash(fileHash) : nullptr;
}

int PeerMessageLinks::browsePermission() {
    DownloadPlaces* options = g_dlPool.getTransferOptions();
    return options ? options->getFrAllow() : 0;
}

bool PeerMessageLinks::isFriend(UserMeta* user) {
    BrowseResults* friends = g_clientPool.getBrowseResults();
    return friends && friends->isFriend(user);
}

void PeerMessageLinks::shareDirs(std::vector<zq_str>& out) {
    LL paths;
    if (ShareDirectories* directories = g_dlPool.getShareDirectories()) directories->listShareDirs(&paths);
    // Taking from the front keeps the share-list order, and the loop ends when removeAt gives
    // null. The strings taken out belong to this function, which deletes each after copying it.
    while (zq_str* path = static_cast<zq_str*>(paths.removeAt(0))) {
        out.push_back(*path);
        delete path;
    }
    // Added even when there are no share directories, so the answer always has at least this
    // entry.
    out.push_back(zq_str(ShareDirectories::INCOMPLETE));
}

bool PeerMessageLinks::dirFiles(const char* directory, FileList& out) {
    ShareDirectories* directories = g_dlPool.getShareDirectories();
    FileList* files = directories ? directories->getDirFiles(directory) : nullptr;
    if (!files) return false;
    // The caller gets its own copies and can use them apart from the directory's list; for an
    // unknown directory its list stays untouched.
    out.copyFrom(files);
    return true;
}

// Browsing results go to the friend list, private messages to the message pool.
void PeerMessageLinks::setBrowsable(UserMeta* user, int browsable) {
    if (BrowseResults* friends = g_clientPool.getBrowseResults()) friends->setBrowsable(user, browsable);
}

void PeerMessageLinks::gotDirList(UserMeta* user, std::vector<zq_str>& names) {
    if (BrowseResults* friends = g_clientPool.getBrowseResults()) friends->gotDirList(user, names);
}

void PeerMessageLinks::gotFileList(UserMeta* user, const char* directory, FileList* list) {
    BrowseResults* friends = g_clientPool.getBrowseResults();
    // The handler has given up the list by now, so one side must take it: the friend list when
    // there is one, otherwise the branch below frees the records and then the list.
    if (friends) {
        friends->gotFileList(user, directory, list);
    } else if (list) {
        list->deleteAll();
        delete list;
    }
}

// Unlike the other browse answers, this one goes to the download events, not to the friend list.
void PeerMessageLinks::sharesNothing(UserMeta* user) {
    if (g_downloadEvents) g_downloadEvents->peerSharesNothing(user);
}

bool PeerMessageLinks::gotMessage(UserMeta* user, const char* text) {
    PrivateMessages* messages = g_clientPool.getPrivateMessages();
    // Without a message pool the answer is false, and the handler tells the sender that the
    // message was refused.
    return messages && messages->gotMessage(user, text);
}

void PeerMessageLinks::messageRefused(UserMeta* user) {
    if (PrivateMessages* messages = g_clientPool.getPrivateMessages()) messages->refusedCall(user);
}

bool PeerMessageLinks::acceptPartner(Peer* peer, const UniqueID& fileHash) {
    // The handler has called addSource for this peer and file just before, and sends the result
    // back as accepted or refused.
    return g_partnerManager.acceptRequest(peer, fileHash);
}

void PeerMessageLinks::connectTo(UserMeta* user) {
    Peer* out = nullptr;
    g_clientPool.connectToUser(user, &out, true);
}

bool PeerMessageLinks::isDialing(uint32_t ip, uint16_t port) { return g_clientPool.isDialing(ip, port); }

void PeerMessageLinks::gatewaySignal() {
    if (g_networkGateway) g_networkGateway->gatewaySignal(0);
}

void PeerMessageLinks::idMismatch() {
    if (g_networkGateway) g_networkGateway->idMismatch();
}
