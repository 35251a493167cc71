#include "transfer/ShareTreeWalk.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/output/UIGateway.h"
#include "transfer/ShareList.h"
#include "zqmin/fs/zq_fs.h"
#include "zqmin/string/zq_str.h"

namespace {

void refuse(const char* path) {
    if (g_uiGateway) g_uiGateway->print("directory not valid: %s\n", path);
}

// The resolved form of a path: one directory reached by two ways has one.
std::string realPath(const char* path) {
    zq_str real;
    zq_full_path(path, real);
    return real.c_str() ? real.c_str() : "";
}

// A directory of the walk with the subdirectories it still has to visit.
struct Level {
    zq_str path;
    std::vector<zq_str> children;
    size_t next = 0;
};

// The level of a directory, listed; false when it can't be listed.
bool enter(const char* path, Level& level) {
    zq_dir_listing listing;
    if (!zq_get_directory(path, listing, false)) return false;
    level.path = path;
    level.children = std::move(listing.directories);
    return true;
}

}  // namespace

ShareTreeWalk::ShareTreeWalk(ShareList& list, std::function<bool()> goOn) : shares(list), keepGoing(std::move(goOn)) {}

bool ShareTreeWalk::shareOne(ShareList& shares, const char* path) {
    if (!zq_can_list_directory(path)) {
        refuse(path);
        return false;
    }
    shares.addDirectory(path, true);
    return true;
}

bool ShareTreeWalk::walk(const char* root) {
    std::set<std::string> walked{realPath(root)};
    // Kept on the heap, level by level: a deep tree needs no deep stack.
    std::vector<Level> levels(1);
    if (!enter(root, levels.back())) return true;
    while (!levels.empty()) {
        if (keepGoing && !keepGoing()) return false;
        Level& level = levels.back();
        if (level.next >= level.children.size()) {
            levels.pop_back();
            continue;
        }
        const zq_str& name = level.children[level.next++];
        if (name.is_empty() || name.c_str()[0] == '.') continue;
        zq_str child;
        child.format("%s/%s", level.path.c_str(), name.c_str());
        if (!walked.insert(realPath(child.c_str())).second) continue;
        Level below;
        if (!enter(child.c_str(), below)) {
            refuse(child.c_str());
            continue;
        }
        shares.addDirectory(child.c_str(), true);
        levels.push_back(std::move(below));
    }
    return true;
}
