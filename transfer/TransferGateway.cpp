#include "transfer/TransferGateway.h"
#include "common/meta/DamagedFile.h"

#include <cstring>
#include <memory>
#include <vector>

#include "common/meta/MetaTag.h"
#include "common/meta/OneByteTags.h"
#include "common/records/FileMeta.h"
#include "common/strings/XMLStringTable.h"
#include "core/CoreOptions.h"
#include "net/CoreThread.h"
#include "core/MessageQ.h"
#include "core/NetworkGateway.h"
#include "common/output/UIGateway.h"
#include "download/peer/ClientPool.h"
#include "download/DLPool.h"
#include "download/sources/SourceList.h"
#include "download/Download.h"
#include "download/http/HttpProtocol.h"
#include "download/sources/PartnerManager.h"
#include "download/partial/PartialFile.h"
#include "download/peer/PeerDoor.h"
#include "net/ProtocolHolder.h"
#include "net/STSocketPool.h"
#include "transfer/FriendList.h"
#include "transfer/HashThread.h"
#include "transfer/MessagePool.h"
#include "transfer/TransferHandler.h"
#include "transfer/TransferOptions.h"
#include "transfer/TransferUI.h"
#include "transfer/UploadPool.h"
#include "transfer/import/ImportMaster.h"
#include "zqmin/error/zq_error.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/fs/zq_fs.h"
#include "zqmin/proxy/zq_proxy_settings.h"

PublishedPointer<TransferUI> g_transferUI;

namespace {

const char* const SENT_TAG = "# Sent";

// "# Sent" counts whole-file copies sent: (size x old + bytes) / size. A file
// of 0 bytes has no copies to count and keeps its value.
void addSentTo(FileMeta* file, uint64_t bytes) {
    uint32_t size = file->getSize();
    if (size == 0) return;
    double copies = (static_cast<double>(size) * file->getFloat(SENT_TAG) + static_cast<double>(bytes)) / size;
    float value = static_cast<float>(copies);
    file->setTag(SENT_TAG, &value, MetaTag::TYPE_FLOAT);
}

// The directory a shared record is filed under.
zq_str directoryOf(FileMeta* record) {
    if (zq_strlen(record->getPath()) == 0) return zq_str(ShareList::INCOMPLETE);
    // A local path comes from the disk: only '/' separates its parts (a file
    // named "a\\b" lies in the directory of the path, not in "a").
    const char* path = record->getPath();
    const char* slash = std::strrchr(path, '/');
    zq_str directory;
    if (slash) directory.append(path, static_cast<int>(slash - path));
    return directory;
}

}  // namespace

FileList* TransferGateway::QueueSharing::sharedFiles() { return &gateway->shared; }

bool TransferGateway::QueueSharing::hashingDone() { return g_hashThread.isDone(); }

TransferGateway::TransferGateway() : queueSharing(this) {}

TransferGateway::~TransferGateway() {
    shareList.clear();
    shared.deleteAll();
    while (void* protocol = protocols.removeAt(0)) delete static_cast<ProtocolInterface*>(protocol);
}

void TransferGateway::setUI(TransferUI* ui) {
    g_transferUI = ui;
    g_downloadEvents = ui;
}

void TransferGateway::start() {
    g_transferHandler.registerTypes(&g_messageQ);
    // Every peer event reaches the download pool first, then the upload pool.
    g_clientPool.addListener(&g_dlPool);
    g_clientPool.addListener(&g_uploadPool);
    g_clientPool.addListener(&g_friendList);
    g_clientPool.addListener(&g_messagePool);
    g_coreThread.addTask(&g_dlPool);
    g_coreThread.addTask(&g_uploadPool);
    g_importMaster.init();
    protocols.append(new HttpProtocol());

    g_dlPool.setUploadPool(&g_uploadPool);
    g_dlPool.setTransferOptions(&g_transferOptions);
    g_dlPool.setSharedFiles(&shared);
    g_dlPool.setShareDirectories(this);
    g_dlPool.setHasher(&g_hashThread);
    g_dlPool.setProtocols(&protocols);
    g_clientPool.setBrowseResults(&g_friendList);
    g_clientPool.setPrivateMessages(&g_messagePool);
    g_dlPool.setSourceList(&g_sourceList);
    g_dlPool.setPartnerManager(&g_partnerManager);
    uploadQueue.setSharing(&queueSharing);
    g_uploadPool.setQueue(&uploadQueue);
    g_uploadPool.setSaver(&saver);
}

void TransferGateway::load() {
    g_transferOptions.load();
    shareList.load(g_transferOptions.getSharePath());
    loadFriends(g_transferOptions.getFriendPath());
    loadKnownFiles(&known, g_transferOptions.getKnownPath(), &knownKeptInPlace);
    loaded = true;
    g_messageQ.post(MSG_TEMP_CHANGED, new zq_str(g_transferOptions.getTempDir()));
    LL* directories = new LL();
    shareList.getDirectories(directories);
    g_hashThread.startHashing(directories);
    openDoor(g_coreOptions.getProxy(), LOAD_LISTEN_TIMEOUT);
    g_uploadPool.setQueuePath(g_transferOptions.getQueuePath());
    uploadQueue.load(g_transferOptions.getQueuePath());
}

void TransferGateway::loadFriends(const char* path) {
    try {
        g_friendList.load(path);
    } catch (zq_err&) {
        if (g_uiGateway) g_uiGateway->print("Error loading: %s", path);
        g_friendList.clear();
    }
}

void TransferGateway::loadKnownFiles(KnownFiles* list, const char* path, bool* keptInPlace) {
    bool decided = false;
    bool old = false;
    auto keep = [&](FileMeta& file) {
        // The reader trusts crumb hashes only beside part hashes that combine
        // to the file hash, as it must for a peer's answer. A record whose part
        // hashes are missing or wrong is of no use (its file is hashed again),
        // but it says nothing about the others: it must not make the list look old.
        if (!file.hasAllPartHashes()) {
            if (g_uiGateway) g_uiGateway->verbosePrint("known.met: dropped the damaged record of %s\n", file.getName());
            return false;
        }
        if (!decided && file.getSize() > OLD_KNOWN_LIMIT) {
            decided = true;
            old = !file.hasAllCrumbHashes();
        }
        return true;
    };
    // A missing file leaves the list empty without a word; a damaged one is kept
    // aside and the records read before the damage are used.
    DamagedFile::loadWith(path, [&] { return list->load(path, keep); }, keptInPlace);
    if (!old) return;
    if (g_uiGateway) {
        zq_str line = g_xmlStringTable.text("oldKnownMet", "Old known.met");
        g_uiGateway->printLine("%s", line.c_str());
    }
    list->clear();
}

void TransferGateway::save() {
    if (!loaded) return;
    g_friendList.save(g_transferOptions.getFriendPath());
    if (knownKeptInPlace) DamagedFile::reportKeptInPlace(g_transferOptions.getKnownPath());
    else known.save(g_transferOptions.getKnownPath());
    // Written here, once no save of it is under way in the background.
    saver.settle(g_transferOptions.getSharePath());
    shareList.save(g_transferOptions.getSharePath());
    g_transferOptions.save();
}

void TransferGateway::stop() {
    g_clientPool.stop();
    g_hashThread.stop();
    g_dlPool.shutdown();
    g_uploadPool.shutdown();
    save();
    // A door that never joined the socket pool is not the pool's to delete.
    if (g_peerDoor && !doorInPool) delete g_peerDoor;
}

void TransferGateway::setShareDirs(LL* paths) {
    shareList.setDirectories(paths);
    shareList.save(g_transferOptions.getSharePath(), &saver);
    requestRescan();
}

void TransferGateway::requestRescan() { g_messageQ.post(MSG_SHARED_RESCAN, nullptr); }

void TransferGateway::rescan() {
    // The directories stop pointing at the records before they are deleted.
    shareList.forgetFiles();
    shared.deleteAll();
    g_dlPool.updateSharedEntries();
    LL* directories = new LL();
    shareList.getDirectories(directories);
    g_hashThread.startHashing(directories);
}

void TransferGateway::listShareDirs(LL* out) { shareList.getDirectories(out); }

FileList* TransferGateway::getDirFiles(const char* directory) { return shareList.getFileList(directory); }

void TransferGateway::addShared(FileMeta* record) {
    if (!record) return;
    {
        LLsafe::Guard guard(shared.getList());
        if (FileMeta* listed = shared.findByHashLocked(record->getFileHash())) {
            listed->copyFrom(record);
            delete record;
            return;
        }
    }
    if (!record->findTag(SENT_TAG)) {
        float none = 0;
        record->setTag(SENT_TAG, &none, MetaTag::TYPE_FLOAT);
    }
    if (!record->getSpecialTagValue(ST_PRIORITY)) {
        uint32_t none = 0;
        record->setSpecialTag(ST_PRIORITY, &none);
    }
    uploadQueue.setFilePriority(record->getFileHash(), static_cast<int>(record->getSpecialInt(ST_PRIORITY)));
    shared.add(record);
    if (g_transferUI) g_transferUI->sharedFileChanged(record);
    shareList.addFile(directoryOf(record).c_str(), record);
    FileMeta published(*record);
    published.stripLocalTags();
    if (g_networkGateway) g_networkGateway->fileShared(&published);
}

void TransferGateway::removeShared(FileMeta* record) {
    if (!record) return;
    FileMeta* listed = nullptr;
    {
        LLsafe::Guard guard(shared.getList());
        listed = shared.findByHashLocked(record->getFileHash());
        if (!listed) return;
        guard.remove(listed);
    }
    if (g_transferUI) g_transferUI->sharedFileRemoved(record);
    zq_str directory = directoryOf(listed);
    shareList.removeFile(zq_strlen(listed->getPath()) ? directory.c_str() : nullptr, listed);
    delete listed;
}

void TransferGateway::sharedFileChanged(const UniqueID& fileHash, const char* path) {
    if (!path || !*path) return;
    FileMeta* listed = nullptr;
    {
        LLsafe::Guard guard(shared.getList());
        // Another file of the old content may be shared beside it; and a
        // second upload of the changed file finds it gone already.
        std::vector<FileMeta*> sameContent;
        shared.collectByHashLocked(fileHash, sameContent);
        for (FileMeta* file : sameContent)
            if (file->getPath() && strcmp(file->getPath(), path) == 0) listed = file;
        if (!listed) return;
    }
    if (g_uiGateway) g_uiGateway->printLine("Shared file changed on disk: %s. Hashing it again.", path);
    removeShared(listed);
    g_hashThread.hashAgain(path);
}

void TransferGateway::setPriority(const UniqueID& fileHash, int priority) {
    uint32_t value = static_cast<uint32_t>(priority);
    // Files of the same content have a known record each; all of them change.
    known.changeEach(fileHash, [&](FileMeta& file) { file.setSpecialTag(ST_PRIORITY, &value); });
    {
        LLsafe::Guard guard(shared.getList());
        if (FileMeta* file = shared.findByHashLocked(fileHash)) file->setSpecialTag(ST_PRIORITY, &value);
    }
    if (Download* download = g_dlPool.findDownload(fileHash)) {
        {
            // The download's record is read as one under both locks.
            DownloadLock lock(download);
            if (PartialFile* partial = download->getPartialFile()) partial->setRecordSpecialTag(ST_PRIORITY, &value);
        }
        download->release();
    }
    uploadQueue.setFilePriority(fileHash, priority);
}

void TransferGateway::addSent(const UniqueID& fileHash, uint64_t bytes) {
    known.changeEach(fileHash, [&](FileMeta& file) { addSentTo(&file, bytes); });
    FileMeta* changed = nullptr;
    {
        LLsafe::Guard guard(shared.getList());
        changed = shared.findByHashLocked(fileHash);
        if (changed) addSentTo(changed, bytes);
    }
    if (changed && g_transferUI) g_transferUI->sharedFileChanged(changed);
}

void TransferGateway::openDoor(const zq_proxy_settings* settings, int timeout) {
    bool installed = g_coreOptions.setProxy(settings);
    if (installed) g_protocolHolder.install(g_coreOptions.getProxy());
    // No door is opened through a proxy.
    if (installed && settings && settings->type != ZQ_PROXY_NONE) return;
    if (g_peerDoor) return;
    PeerDoor* door = new PeerDoor(g_transferOptions.getPort());
    STSocketPool* pool = g_coreThread.getSocketPool();
    doorInPool = pool && door->listen(timeout);
    if (doorInPool) pool->add(door);
    else if (g_transferUI) g_transferUI->doorFailed();
}

void TransferGateway::closeDoor() {
    PeerDoor* door = g_peerDoor;
    if (!door) return;
    g_peerDoor = nullptr;
    STSocketPool* pool = g_coreThread.getSocketPool();
    if (doorInPool && pool) pool->remove(door);
    else delete door;
    doorInPool = false;
}
