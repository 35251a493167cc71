#pragma once
#include <vector>

#include "zqmin/string/zq_str.h"

class FileList;
class UserMeta;

// Where what a peer tells about its shares goes, and who counts as a friend
// when a peer asks to browse ours.
class BrowseResults {
public:
    virtual bool isFriend(UserMeta* record) = 0;
    virtual bool setBrowsable(UserMeta* record, int flag) = 0;
    virtual void gotDirList(UserMeta* record, const std::vector<zq_str>& names) = 0;
    // The list becomes the receiver's.
    virtual void gotFileList(UserMeta* record, const char* directory, FileList* files) = 0;

protected:
    ~BrowseResults() {}
};
