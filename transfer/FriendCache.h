#pragma once
#include <memory>
#include <vector>

#include "common/records/UserMeta.h"
#include "transfer/FriendCacheDir.h"
#include "zqmin/string/zq_str.h"

// One friend: a copy of the friend's user record (its friend state holds the
// connection state), the friend's shared directories as last received, and
// whether the friend gives out its file lists. Only the user record is saved.
// The directories are touched on the core thread only and take no lock.
class FriendCache {
public:
    // The friend's connection state, kept in the record's friend state.
    enum ConnectionState { NOT_CONNECTED = 0, CONNECTING = 1, CONNECTED = 2, CANNOT_CONNECT = 3 };

    explicit FriendCache(UserMeta* record);
    FriendCache(const FriendCache&) = delete;
    FriendCache& operator=(const FriendCache&) = delete;
    virtual ~FriendCache();

    // The cached directory of exactly that name (case counts), or null.
    FriendCacheDir* findDir(const char* name);
    // Replaces the directories by new empty ones of those names, in order.
    void setDirs(const std::vector<zq_str>& names);
    // Appends a new empty directory of that name.
    FriendCacheDir* addDir(const char* name);
    // "%d directories:", then "%d) %s" per directory from 1.
    void printDirs();

    UserMeta* getUser() { return &user; }
    int dirCount() const { return static_cast<int>(directories.size()); }
    // Directory n counted from 1, or null.
    FriendCacheDir* dirAt(int n);
    bool isBrowsable() const { return browsable != 0; }
    void setBrowsable(bool flag) { browsable = flag ? 1 : 0; }
    int getState() const { return user.friendState; }
    void setState(int state) { user.friendState = state; }

private:
    UserMeta user;
    std::vector<std::unique_ptr<FriendCacheDir>> directories;
    unsigned char browsable = 1;
};
