/*
 * Keeps the friends, loads and saves their user records, and runs the browsing of their shared
 * directories. A browse prints from the cache when it can; otherwise requestBrowse notes what is
 * wanted and asks over an open connection or starts one. When the friend connects, newPeer sends
 * the noted request, and the answers come in through gotDirList and gotFileList, which fill the
 * cache and tell the UI. There is one pending request, so a new one replaces the last. The friends
 * vector is used under the mutex, which is released before the UI is called.
 */
#include "transfer/FriendList.h"

#include "common/list/LL.h"
#include "common/meta/DamagedFile.h"
#include "common/records/FileList.h"
#include "common/records/UserList.h"
#include "common/records/UserMeta.h"
#include "common/strings/XMLStringTable.h"
#include "common/text/TextUtil.h"
#include "common/output/UIGateway.h"
#include "download/peer/ClientPool.h"
#include "download/peer/Peer.h"
#include "transfer/TransferUI.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/fs/zq_fs.h"

namespace {

// Numbered message texts of browsing.
constexpr int TEXT_ASKING = 30;
constexpr int TEXT_FOR_FILE_LIST = 31;
constexpr int TEXT_WAITING_CONNECTION = 32;
constexpr int TEXT_CANT_CONNECT_USER = 33;

void printNumbered(int index) {
    const char* text = g_xmlStringTable.get(index);
    if (g_uiGateway && text) g_uiGateway->printLine("%s", text);
}

void printKeyed(const char* key, const char* english) {
    if (!g_uiGateway) return;
    zq_str text = g_xmlStringTable.text(key, english);
    g_uiGateway->printLine("%s", text.c_str());
}

}  // namespace

FriendList::FriendList() {}

FriendList::~FriendList() {}

// The caller must already hold the mutex. The pointer returned belongs to the list and ends when
// that friend is removed.
FriendCache* FriendList::findUnlocked(UserMeta* record) {
    if (!record) return nullptr;
    for (auto& entry : friends)
        if (entry->getUser()->isSameUser(record)) return entry.get();
    return nullptr;
}

// Resets the three pending fields together, since they describe one request. Callers hold the
// mutex.
void FriendList::clearPending() {
    pendingUser = nullptr;
    pendingDirectory = zq_str();
    hasPendingDirectory = false;
}

// Friends read are appended to those already held, so the list has to be cleared first if it is to
// be replaced.
bool FriendList::load(const char* path) {
    // No file yet: no friends yet. A damaged file is kept aside before the list
    // is ever saved over it; the friends read before the damage are used.
    UserList read;
    bool whole = DamagedFile::loadList(read, path, &keptInPlace);
    {
        zq_mutex_guard guard(mutex);
        LLsafe::Guard records(read.getList());
        for (LLNode* n = nullptr; void* element = records.next(n);)
            friends.push_back(std::make_unique<FriendCache>(static_cast<UserMeta*>(static_cast<Meta*>(element))));
    }
    // Each FriendCache took its own copy of the record, so the ones read from the file are freed
    // here.
    read.deleteAll();
    return whole;
}

void FriendList::clear() {
    zq_mutex_guard guard(mutex);
    // The entries belong to nobody else: they go with the list.
    friends.clear();
    clearPending();
}

bool FriendList::save(const char* path) {
    // Set by load when a damaged file could not be moved aside. Saving now would overwrite it, so
    // the save is refused and reported.
    if (keptInPlace) {
        DamagedFile::reportKeptInPlace(path);
        return false;
    }
    UserList records;
    zq_mutex_guard guard(mutex);
    // The temporary list borrows pointers to the friends' own records; nothing is copied.
    for (auto& entry : friends) records.add(entry->getUser());
    bool saved = records.save(path, true);
    // The records stay the friends'.
    records.forgetAll();
    return saved;
}

void FriendList::addFriend(UserMeta* record) {
    if (!record) return;
    {
        zq_mutex_guard guard(mutex);
        // A user who is already a friend is left as is, and the UI is not told because nothing
        // changed.
        if (findUnlocked(record)) return;
        friends.push_back(std::make_unique<FriendCache>(record));
    }
    if (g_transferUI) g_transferUI->friendsChanged();
}

void FriendList::removeFriendAt(int n) {
    zq_mutex_guard guard(mutex);
    if (n < 1 || n > static_cast<int>(friends.size())) return;
    auto at = friends.begin() + (n - 1);
    // pendingUser points into the entry about to be destroyed, so the request has to be dropped
    // before the erase.
    if (pendingUser == (*at)->getUser()) clearPending();
    friends.erase(at);
}

void FriendList::removeFriend(UserMeta* record) {
    zq_mutex_guard guard(mutex);
    for (auto at = friends.begin(); at != friends.end(); ++at) {
        // Compares by isSameUser, so the caller's record need not be the one stored here. Only the
        // first match is removed, which also keeps the loop from using an iterator after the
        // erase.
        if (!(*at)->getUser()->isSameUser(record)) continue;
        if (pendingUser == (*at)->getUser()) clearPending();
        friends.erase(at);
        return;
    }
}

// Client id 0 is refused. True means the address was accepted, also when that user was a friend
// before.
bool FriendList::addFriendByAddress(uint32_t clientId, uint16_t port) {
    if (clientId == 0) return false;
    UserMeta record;
    record.clientId = clientId;
    record.port = port;
    addFriend(&record);
    return true;
}

bool FriendList::isFriend(UserMeta* record) { return findFriend(record) != nullptr; }

FriendCache* FriendList::findFriend(UserMeta* record) {
    zq_mutex_guard guard(mutex);
    return findUnlocked(record);
}

UserMeta* FriendList::findByHash(const UniqueID& hash) {
    // Friends added by address have no hash yet; a peer that sends none must
    // not pass for them.
    if (hash.isZero()) return nullptr;
    zq_mutex_guard guard(mutex);
    for (auto& entry : friends)
        if (entry->getUser()->userHash == hash) return entry->getUser();
    return nullptr;
}

bool FriendList::setBrowsable(UserMeta* record, int flag) {
    zq_mutex_guard guard(mutex);
    FriendCache* entry = findUnlocked(record);
    if (!entry) return false;
    entry->setBrowsable(flag != 0);
    return true;
}

// Returns a new list that the caller must delete. Its elements are the friends' own records, so
// they must not be deleted with it and are valid only while those friends remain.
LLsafe* FriendList::userList() {
    LLsafe* out = new LLsafe();
    zq_mutex_guard guard(mutex);
    for (auto& entry : friends) out->append(entry->getUser());
    return out;
}

int FriendList::count() {
    zq_mutex_guard guard(mutex);
    return static_cast<int>(friends.size());
}

FriendCache* FriendList::friendAt(int n) {
    zq_mutex_guard guard(mutex);
    if (n < 1 || n > static_cast<int>(friends.size())) return nullptr;
    return friends[static_cast<size_t>(n - 1)].get();
}

void FriendList::ask(Peer* peer) {
    zq_str name;
    peer->displayName(name);
    if (g_uiGateway) {
        const char* asking = g_xmlStringTable.get(TEXT_ASKING);
        const char* forList = g_xmlStringTable.get(TEXT_FOR_FILE_LIST);
        g_uiGateway->printLine("%s %s %s", asking ? asking : "", name.c_str(), forList ? forList : "");
    }
    // Sends the directory of the pending request, so the pending fields must still be set at this
    // point; newPeer clears them only after calling here.
    peer->sendAskSharedDirs(getPendingDirectory());
}

// Notes the request first and connects second, so that the request is already in place when
// newPeer reports the connection. A null directory asks for the directory list, a name for the
// files in it.
void FriendList::requestBrowse(UserMeta* record, const char* directory) {
    FriendCache* entry = nullptr;
    {
        zq_mutex_guard guard(mutex);
        entry = findUnlocked(record);
        // Only a friend's connection can serve the request later, so only a
        // friend's record is remembered.
        pendingUser = entry ? entry->getUser() : nullptr;
        // The flag is kept beside the text because an empty name and no name at all would
        // otherwise look alike.
        hasPendingDirectory = directory != nullptr;
        pendingDirectory = directory ? zq_str(directory) : zq_str();
    }
    // A null record matches no friend, so by now it has also wiped any earlier pending user.
    if (!record) return;
    if (record->clientId == 0) {
        if (g_uiGateway) g_uiGateway->printLine("Need to look for user. Not yet implemented.");
        return;
    }
    Peer* connection = nullptr;
    ConnectResult result = g_clientPool.connectToUser(record, &connection, false);
    // An open connection is asked at once. With CONNECT_STARTED the request waits for newPeer, and
    // with CONNECT_BOTH_LOW the friend is marked as unreachable. Other results print nothing here.
    if (result == CONNECT_ALREADY) {
        if (connection) ask(connection);
    } else if (result == CONNECT_STARTED) {
        if (entry) entry->setState(FriendCache::CONNECTING);
        printNumbered(TEXT_WAITING_CONNECTION);
    } else if (result == CONNECT_BOTH_LOW) {
        if (entry) entry->setState(FriendCache::CANNOT_CONNECT);
        printNumbered(TEXT_CANT_CONNECT_USER);
    }
}

void FriendList::browseDirs(UserMeta* record, bool refresh) {
    FriendCache* entry = findFriend(record);
    // An empty cache counts as not fetched yet, so a friend who shares no directories is asked
    // again each time.
    if (entry && entry->dirCount() > 0 && !refresh) {
        entry->printDirs();
        return;
    }
    requestBrowse(record, nullptr);
    printKeyed("fetchingDirs", "fetching requested dirs...");
}

void FriendList::browseFiles(UserMeta* record, const char* directory, bool refresh) {
    FriendCache* entry = findFriend(record);
    // Files are cached inside directories, so without any directory the directory list is fetched
    // instead and the user has to repeat the command afterwards.
    if (!entry || entry->dirCount() == 0) {
        requestBrowse(record, nullptr);
        printKeyed("noFetchNoDir", "can't fetch files without dirs!\nfetching requested dirs...");
        return;
    }
    FriendCacheDir* cached = entry->findDir(directory);
    if (!cached) {
        zq_str invalid = g_xmlStringTable.text("invalidDir", "invalid directory name!");
        // The name did not match any cached directory, so it is made printable before it reaches
        // the console.
        if (g_uiGateway) g_uiGateway->printLine("%s (%s)", invalid.c_str(), consoleText(directory).c_str());
        return;
    }
    if (cached->getFiles()->count() > 0 && !refresh) {
        cached->printFiles();
        return;
    }
    requestBrowse(record, cached->getName());
    printKeyed("fetchingFiles", "fetching requested files...");
}

void FriendList::gotDirList(UserMeta* record, const std::vector<zq_str>& names) {
    if (!record) return;
    {
        zq_mutex_guard guard(mutex);
        FriendCache* entry = findUnlocked(record);
        if (!entry) {
            // Only the answer to a browse this client started gets here (the
            // connection drops the others): its user becomes a friend again.
            friends.push_back(std::make_unique<FriendCache>(record));
                entry = friends.back().get();
        }
        // All directories are replaced by empty ones. File lists cached earlier are lost even for
        // names that appear again, and are fetched anew when browsed.
        entry->setDirs(names);
    }
    if (g_transferUI) g_transferUI->friendDirsArrived(record);
}

// Takes ownership of files and frees the list on every path, also when the sender is not a friend.
// The cache keeps copies.
void FriendList::gotFileList(UserMeta* record, const char* directory, FileList* files) {
    bool cached = false;
    {
        zq_mutex_guard guard(mutex);
        FriendCache* entry = findUnlocked(record);
        if (entry && files) {
            FriendCacheDir* target = entry->findDir(directory);
            // A directory missing from the cache is added, so an answer is kept even if the
            // directory list was replaced in the meantime.
            if (!target) target = entry->addDir(directory);
            target->setFiles(files);
            cached = true;
        }
    }
    if (files) {
        // The records are freed first, then the list object that held them.
        files->deleteAll();
        delete files;
    }
    // The UI hears only of files that were really stored.
    if (cached && g_transferUI) g_transferUI->friendFilesArrived(record, directory);
}

void FriendList::newPeer(Peer* peer) {
    bool known = false;
    {
        zq_mutex_guard guard(mutex);
        for (auto& entry : friends) {
            // The peer itself decides whether it is this friend; the first match ends the search.
            if (!peer->isUser(entry->getUser())) continue;
            known = true;
            // The fresh address, port and tags of the friend.
            entry->getUser()->assign(peer->getUser());
            // Comes after assign, so that the state stands whatever the copied record held.
            entry->setState(FriendCache::CONNECTED);
            // Compares addresses, not users: requestBrowse stored the entry's own record. Entries
            // are held by unique_ptr, so that address stays the same when the vector grows.
            if (pendingUser == entry->getUser()) {
                peer->addRef("FriendList::newPeer");
                ask(peer);
                clearPending();
            }
            break;
        }
    }
    if (!g_transferUI) return;
    if (known)
        g_transferUI->friendsChanged();
    else
        g_transferUI->peerConnected(peer->getUser());
}

// Marks the friend as not connected but leaves the cached directories, which can still be browsed.
// A peer who is not a friend is reported with its byte totals instead.
void FriendList::peerGone(Peer* peer) {
    bool known = false;
    {
        zq_mutex_guard guard(mutex);
        for (auto& entry : friends) {
            if (!peer->isUser(entry->getUser())) continue;
            known = true;
            entry->setState(FriendCache::NOT_CONNECTED);
            break;
        }
    }
    if (!g_transferUI) return;
    if (known)
        g_transferUI->friendsChanged();
    else
        g_transferUI->peerDisconnected(peer->getUser(), peer->getTotalReceived(), peer->getTotalSent());
}
