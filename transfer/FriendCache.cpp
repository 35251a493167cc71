/*
 * Keeps a friend's user record and the directories cached for that friend. Directories are reached
 * by exact name or by the number that printDirs shows.
 */
#include "transfer/FriendCache.h"

#include "common/text/TextUtil.h"
#include "common/output/UIGateway.h"

FriendCache::FriendCache(UserMeta* record) { user.assign(record); }

FriendCache::~FriendCache() {}

FriendCacheDir* FriendCache::findDir(const char* name) {
    if (!name) return nullptr;
    for (auto& directory : directories)
        if (zq_strcmp(directory->getName(), name) == 0) return directory.get();
    return nullptr;
}

void FriendCache::setDirs(const std::vector<zq_str>& names) {
    // Destroys the old directories along with their cached files, so pointers got earlier from
    // findDir, addDir or dirAt are dead after this.
    directories.clear();
    for (const zq_str& name : names) addDir(name.c_str());
}

FriendCacheDir* FriendCache::addDir(const char* name) {
    directories.push_back(std::make_unique<FriendCacheDir>(name));
    return directories.back().get();
}

FriendCacheDir* FriendCache::dirAt(int n) {
    // The count from 1 matches printDirs: with three directories 1 to 3 are valid, and 3 reads
    // index 2.
    if (n < 1 || n > dirCount()) return nullptr;
    return directories[static_cast<size_t>(n - 1)].get();
}

void FriendCache::printDirs() {
    if (!g_uiGateway) return;
    g_uiGateway->printLine("%d directories:", dirCount());
    int number = 1;
    // The names are the friend's: shown with control characters as '?'.
    for (auto& directory : directories)
        g_uiGateway->printLine("%d) %s", number++, consoleText(directory->getName()).c_str());
}
