#pragma once
#include "common/records/FileList.h"
#include "zqmin/string/zq_str.h"

// One shared directory of a friend as it was last received: its name and the
// records of its files (owned; an empty list until the files are fetched).
class FriendCacheDir {
public:
    explicit FriendCacheDir(const char* directoryName);
    FriendCacheDir(const FriendCacheDir&) = delete;
    FriendCacheDir& operator=(const FriendCacheDir&) = delete;
    virtual ~FriendCacheDir();

    // Replaces the cached files by copies of the given records.
    void setFiles(FileList* received);
    // "%d files:", then the records as the console lists them.
    void printFiles();

    const char* getName() const { return name.c_str(); }
    FileList* getFiles() { return &files; }

private:
    zq_str name;
    FileList files;
};
