/*
 * Carries out the transfer side's queued messages by turning each message's untyped data into the
 * type its number implies and calling the pool, gateway or hash thread concerned. registerTypes
 * must have claimed a type on the queue before handle can receive it from there. Ownership of the
 * data differs by case: some payloads are deleted after the call, some pass to the callee, some
 * are tokens to be looked up, and a download comes with a counted reference. A change of temp
 * directory also moves the partial files on disk before the downloads are loaded from the new
 * place.
 */
#include "transfer/TransferHandler.h"

#include <cstring>

#include "common/records/FileMeta.h"
#include "common/records/UserMeta.h"
#include "common/output/UIGateway.h"
#include "download/peer/ClientPool.h"
#include "download/DLPool.h"
#include "download/Download.h"
#include "download/peer/Peer.h"
#include "download/partial/TempName.h"
#include "transfer/MessagePool.h"
#include "transfer/TransferGateway.h"
#include "transfer/HashThread.h"
#include "transfer/TransferMessages.h"
#include "transfer/TransferOptions.h"
#include "transfer/TransferUI.h"
#include "transfer/UploadPool.h"
#include "zqmin/fs/zq_fs.h"
#include "zqmin/proxy/zq_proxy_settings.h"

namespace {

// "met" after "part": a single-file record such as 17.part.met.
bool isRecordName(const char* name) {
    // The name is split twice: "17.part.met" gives base "17.part" and extension "met", then that
    // base gives extension "part". A plain "known.met" fails the second test, since its base
    // "known" has no extension.
    zq_str directory, base, extension;
    zq_split_path(name, directory, base, extension);
    if (zq_strcmp(extension.c_str(), "met") != 0) return false;
    zq_str innerDirectory, innerBase, innerExtension;
    zq_split_path(base.c_str(), innerDirectory, innerBase, innerExtension);
    return zq_strcmp(innerExtension.c_str(), "part") == 0;
}

// A failed rename is printed and returned as false, so the caller decides whether to go on with
// the rest of a pair.
bool moveFile(const char* from, const char* to) {
    if (zq_rename(from, to) == 0) return true;
    if (g_uiGateway) g_uiGateway->print("error attempting to copy %s to %s\n", from, to);
    return false;
}

}  // namespace

// A new case in handle needs its type in this table too. The bare 20 is claimed although it has no
// case of its own.
void TransferHandler::registerTypes(MessageQ* queue) {
    static const int types[] = {MSG_DOWNLOAD_START, MSG_DOWNLOAD_CANCEL, MSG_DOWNLOAD_END, MSG_DOWNLOAD_PAUSE,
                                MSG_DOWNLOAD_RESUME, MSG_SHARED_RESCAN,  MSG_SHARED_ADD,   MSG_CHECK_DISK,
                                MSG_SLOT_OFFER,      MSG_MESSAGE_SESSION, 20,               MSG_OPEN_DOOR,
                                MSG_TEMP_CHANGED,    MSG_SOURCE_ADD,     MSG_SOURCE_URL,   MSG_RERANK,
                                MSG_CONNECT_FAILED,  MSG_SHARED_RETIRE,  MSG_ANNOUNCE_CRUMB,
                                MSG_UPLOADS_END,     MSG_SHARED_LOADED};
    for (int type : types) queue->setHandler(this, type);
}

void TransferHandler::handle(Message* message) {
    void* data = message->data;
    switch (message->type) {
    case MSG_DOWNLOAD_START: {
        FileMeta* record = static_cast<FileMeta*>(data);
        // The record is deleted right after this call, so the pool must not hold on to the
        // pointer.
        if (record) g_dlPool.startDownload(record);
        delete record;
        break;
    }
    case MSG_DOWNLOAD_END:
        // The data is a token that the pool turns back into a download, so nothing is deleted
        // here.
        g_dlPool.endDownload(g_dlPool.fromMessageToken(data));
        break;
    case MSG_DOWNLOAD_PAUSE:
    case MSG_DOWNLOAD_RESUME:
    case MSG_DOWNLOAD_CANCEL:
        changeDownload(message->type, static_cast<Download*>(data));
        break;
    case MSG_SHARED_RESCAN:
        g_transferGateway.rescan();
        break;
    case MSG_SHARED_ADD:
        // Ownership passes on: addShared either lists the record or copies it into the listed one
        // of the same hash and deletes it.
        g_transferGateway.addShared(static_cast<FileMeta*>(data));
        break;
    case MSG_SHARED_RETIRE:
        // Out of the list already; no core-thread lookup can still be using it.
        delete static_cast<FileMeta*>(data);
        break;
    case MSG_MESSAGE_SESSION: {
        UserMeta* partner = static_cast<UserMeta*>(data);
        MessageSession* session = g_messagePool.openSession(partner);
        if (session && g_transferUI) g_transferUI->sessionChanged(session);
        delete partner;
        break;
    }
    case MSG_CHECK_DISK:
        g_dlPool.checkDiskSpace();
        break;
    case MSG_SLOT_OFFER:
        // A token that no longer yields a peer drops the offer silently.
        if (Peer* peer = g_clientPool.fromMessageToken(data)) g_dlPool.openSlot(peer);
        break;
    case MSG_OPEN_DOOR: {
        zq_proxy_settings* settings = static_cast<zq_proxy_settings*>(data);
        g_transferGateway.openDoor(settings, TransferGateway::MESSAGE_LISTEN_TIMEOUT);
        delete settings;
        break;
    }
    case MSG_TEMP_CHANGED: {
        zq_str* directory = static_cast<zq_str*>(data);
        zq_str temp = g_transferOptions.getTempDir();
        // The message carries the directory to move from, while the options hold the current one.
        // At start-up the gateway posts the current directory itself, so the two match and the
        // downloads are just loaded.
        if (directory && zq_strcmp(directory->c_str(), temp.c_str()) != 0)
            moveTempFiles(directory->c_str(), temp.c_str());
        g_dlPool.loadDownloads(temp.c_str());
        delete directory;
        break;
    }
    case MSG_SOURCE_ADD: {
        SourceAddMessage* source = static_cast<SourceAddMessage*>(data);
        if (!source) break;
        if (source->user) g_dlPool.addSource(source->fileHash, source->user, nullptr);
        // The user is a separate allocation and must go before the message that holds its pointer.
        delete source->user;
        delete source;
        break;
    }
    case MSG_SOURCE_URL: {
        SourceUrlMessage* source = static_cast<SourceUrlMessage*>(data);
        if (!source) break;
        g_dlPool.addSourceUrl(source->fileHash, source->text.c_str());
        delete source;
        break;
    }
    case MSG_RERANK:
        g_dlPool.rerank();
        break;
    case MSG_UPLOADS_END:
        g_uploadPool.endOnCoreThread();
        break;
    case MSG_SHARED_LOADED:
        (data ? static_cast<HashThread*>(data) : &g_hashThread)->announceLoaded();
        break;
    case MSG_ANNOUNCE_CRUMB: {
        CrumbAnnouncement* announcement = static_cast<CrumbAnnouncement*>(data);
        if (!announcement) break;
        // An announcement may name its own receiver; null means the program's upload pool.
        UploadRequests* uploads = announcement->uploads ? announcement->uploads : &g_uploadPool;
        uploads->announceCrumb(announcement->fileHash, announcement->crumb);
        delete announcement;
        break;
    }
    case MSG_CONNECT_FAILED: {
        PeerAddress* address = static_cast<PeerAddress*>(data);
        if (address) g_clientPool.connectFailed(address->ip, address->port);
        delete address;
        break;
    }
    default:
        // Type 20 and anything else: nothing, and the data is not ours to free.
        break;
    }
}

void TransferHandler::changeDownload(int type, Download* download) {
    if (!download) return;
    // The message kept the download alive, but one that ended meanwhile has
    // left the pool and is past pausing or cancelling.
    if (g_dlPool.getDownloadList()->contains(download)) {
        if (type == MSG_DOWNLOAD_PAUSE) download->pause();
        else if (type == MSG_DOWNLOAD_RESUME) download->resume();
        else download->cancel();
    }
    // Given back even when the download had left the pool, or its reference would never be
    // returned. The pointer must not be used after this.
    download->release();
}

void TransferHandler::moveTempFiles(const char* oldDirectory, const char* newDirectory) {
    zq_dir_listing listing;
    // An empty or unreadable old directory ends the move, but handle still loads the downloads of
    // the new one.
    if (zq_strlen(oldDirectory) == 0 || !zq_get_directory(oldDirectory, listing, false)) {
        if (g_uiGateway) g_uiGateway->print("that directory %s does not exist.\n", oldDirectory ? oldDirectory : "");
        return;
    }
    for (const zq_str& name : listing.files) {
        if (!isRecordName(name.c_str())) continue;
        zq_str recordPath, dataName, dataPath;
        recordPath.format("%s%c%s", oldDirectory, '/', name.c_str());
        dataName = name;
        // "17.part.met" has 11 characters; cutting 4 leaves "17.part", the data file's name.
        dataName.truncate(dataName.length() - 4);  // without ".met"
        dataPath.format("%s%c%s", oldDirectory, '/', dataName.c_str());
        zq_file_status status;
        // A record without a data file beside it stays in the old directory.
        if (!zq_get_file_status(dataPath.c_str(), status) || status.is_directory) continue;
        // The data file gets a fresh number in the new directory; the record
        // follows under that name, which is where the download pool looks for
        // the data when it loads the record.
        zq_str newName, newData, newRecord;
        g_tempName.allocate(newDirectory, newName, nullptr);
        newData.format("%s%c%s", newDirectory, '/', newName.c_str());
        // The data goes first: if it cannot be moved, its record is left too and the pair stays
        // together in the old directory.
        if (!moveFile(dataPath.c_str(), newData.c_str())) continue;
        newRecord.format("%s.met", newData.c_str());
        // Clears any record already lying under the new name, which would describe other data.
        zq_unlink(newRecord.c_str());
        moveFile(recordPath.c_str(), newRecord.c_str());
    }
}
