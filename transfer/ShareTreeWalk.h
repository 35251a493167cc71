#pragma once
#include <functional>

class ShareList;

// Shares the subdirectories below a shared directory ("a+"): depth first in
// listing order, leaving out every name that starts with '.', at any depth. A
// directory reached again (through a link) is not walked twice, so a link back
// up the tree cannot make the walk endless. Each directory is listed once: a
// subdirectory that can't be listed is said in one line and not shared.
//
// It lists folders of any size and depth, so it runs on the hash thread, never
// on the one that answers the console.
class ShareTreeWalk {
public:
    // keepGoing is asked before each directory; false abandons the walk.
    ShareTreeWalk(ShareList& shares, std::function<bool()> keepGoing);

    // Shares what lies below root (root itself is the caller's to share);
    // false when the walk was abandoned.
    bool walk(const char* root);

    // Shares one directory when it can be listed; only asked, never listed
    // here. False (with the line "directory not valid") when it can't be.
    static bool shareOne(ShareList& shares, const char* path);

private:
    ShareList& shares;
    std::function<bool()> keepGoing;
};
