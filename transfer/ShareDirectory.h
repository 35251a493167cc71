#pragma once
#include "common/records/FileList.h"
#include "zqmin/string/zq_str.h"

// One shared directory: its path exactly as given (a trailing separator kept)
// and the shared records found in it. The records belong to the transfer
// gateway's shared list; this list only groups them, so destroying a directory
// never deletes a record.
class ShareDirectory {
public:
    explicit ShareDirectory(const char* path);
    ShareDirectory(const ShareDirectory&) = delete;
    ShareDirectory& operator=(const ShareDirectory&) = delete;
    virtual ~ShareDirectory();

    const char* getPath() const { return path.c_str(); }
    FileList* getFiles() { return &files; }

private:
    zq_str path;
    FileList files;
};
