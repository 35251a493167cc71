#include "download/partial/LeftoverFiles.h"

#include <cstring>

#include "zqmin/fs/zq_fs.h"

namespace {

// A part file name of the number: "<number>.<k>.part" with k all digits.
bool isPartOf(const char* name, const zq_str& prefix) {
    size_t length = strlen(name);
    size_t lead = size_t(prefix.length());
    if (strncmp(name, prefix.c_str(), lead) != 0 || length < lead + 6 || strcmp(name + length - 5, ".part") != 0)
        return false;
    for (const char* p = name + lead; p < name + length - 5; p++)
        if (*p < '0' || *p > '9') return false;
    return true;
}

}  // namespace

void LeftoverFiles::remove() {
    for (const zq_str& path : files) zq_unlink(path.c_str());
    if (directory.is_empty()) return;
    zq_dir_listing listing;
    if (number > 0 && zq_get_directory(directory.c_str(), listing, false)) {
        zq_str prefix;
        prefix.format("%d.", number);
        for (const zq_str& name : listing.files) {
            if (!isPartOf(name.c_str(), prefix)) continue;
            zq_str path;
            path.format("%s%s", directory.c_str(), name.c_str());
            zq_unlink(path.c_str());
        }
    }
    // Only an empty directory goes: anything else put in it stays.
    zq_rmdir(directory.c_str());
}
