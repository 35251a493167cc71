#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "download/peer/PeerEventHandler.h"
#include "download/peer/BrowseResults.h"
#include "transfer/FriendCache.h"
#include "zqmin/string/zq_str.h"
#include "zqmin/threads/linux/zq_threads.h"

class FileList;
class LLsafe;
class Peer;
class UniqueID;
class UserMeta;

// The users the user chose to remember, each with its last known user record
// and connection state. It browses a friend's shared directories and their
// files (the answers are cached per friend), follows the friends' connections
// through the client pool's peer events and tells the active interface when
// friends and other peers come and go. The records are kept in "friend.met" as
// a user list in its disk form; connection states and caches are not stored.
//
// Everything runs on the core thread except save at shut-down. The list's
// lock is held while it is walked, searched or changed; a friend's cached
// directories and files take no lock (core thread only).
class FriendList : public PeerEventHandler, public BrowseResults {
public:
    FriendList();
    FriendList(const FriendList&) = delete;
    FriendList& operator=(const FriendList&) = delete;
    virtual ~FriendList();

    void peerGone(Peer* peer) override;
    void newPeer(Peer* peer) override;

    // Appends one friend per record of the file, in file order (no duplicate
    // check). A missing file adds nothing; a read error keeps the friends read
    // before it. False on a read error.
    bool load(const char* path);
    // Forgets every friend (and the pending browse request).
    void clear();
    bool save(const char* path);

    // Nothing when that user already is a friend; else a copy joins the list.
    void addFriend(UserMeta* record);
    // Friend n counted from 1; nothing when there is none. A pending browse
    // request for that friend is dropped.
    void removeFriendAt(int n);
    void removeFriend(UserMeta* record);
    // False (nothing added) for client ID 0.
    bool addFriendByAddress(uint32_t clientId, uint16_t port);
    bool isFriend(UserMeta* record) override;
    // The first friend that is the same user, or null.
    FriendCache* findFriend(UserMeta* record);
    // The record of the first friend with exactly that hash, or null; an
    // unknown (all zero) hash names nobody.
    UserMeta* findByHash(const UniqueID& hash);
    bool setBrowsable(UserMeta* record, int flag) override;
    // A new list of the friends' records (the caller deletes the list only).
    LLsafe* userList();
    int count();
    // Friend n counted from 1, or null.
    FriendCache* friendAt(int n);

    // Asks the user's client for its directory list (null directory) or the
    // files of one directory, connecting first when needed.
    void requestBrowse(UserMeta* record, const char* directory);
    void browseDirs(UserMeta* record, bool refresh);
    void browseFiles(UserMeta* record, const char* directory, bool refresh);
    // Browse answers of a peer (the names and the list are the caller's).
    void gotDirList(UserMeta* record, const std::vector<zq_str>& names) override;
    void gotFileList(UserMeta* record, const char* directory, FileList* files) override;
    // An index server could not call the user back; nothing to do.
    void callbackFailed(uint32_t clientId) { (void)clientId; }

    // The record the pending browse request is for (a friend's), or null.
    UserMeta* getPendingUser() { return pendingUser; }
    const char* getPendingDirectory() const { return hasPendingDirectory ? pendingDirectory.c_str() : nullptr; }

private:
    // The callers hold the lock.
    FriendCache* findUnlocked(UserMeta* record);
    void clearPending();
    // "Asking <name> for file list." and the request itself.
    void ask(Peer* peer);

    std::vector<std::unique_ptr<FriendCache>> friends;
    zq_mutex mutex;
    UserMeta* pendingUser = nullptr;
    zq_str pendingDirectory;
    bool hasPendingDirectory = false;
    // A damaged friend.met that could not be kept aside stays as it is: never saved over.
    bool keptInPlace = false;
};

extern FriendList g_friendList;
