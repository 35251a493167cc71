#include "zqmin/fs/zq_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <memory>
#include <numeric>
#include <string>

static const size_t listing_reserve = 256;

zq_dir_listing::zq_dir_listing()
{
    files.reserve(listing_reserve);
    directories.reserve(listing_reserve);
    status.reserve(listing_reserve);
}

namespace {

struct directory_closer {
    void operator()(DIR* directory) const { closedir(directory); }
};
using directory_handle = std::unique_ptr<DIR, directory_closer>;

} // namespace

// Lists the entries relative to the directory's own descriptor: the process's
// working directory, which other threads rely on, is never changed. An entry
// whose status can't be read (it vanished, or is a dangling link) is left out.
bool zq_get_directory(const char* path, zq_dir_listing& listing, bool with_status)
{
    if (!path)
        return false;
    directory_handle directory(opendir(path));
    if (!directory)
        return false;
    int descriptor = dirfd(directory.get());
    if (faccessat(descriptor, ".", X_OK, AT_EACCESS) != 0)
        return false;

    std::vector<std::string> names;
    names.reserve(listing_reserve);
    while (dirent* entry = readdir(directory.get()))
        names.push_back(entry->d_name);

    for (const std::string& name : names) {
        struct stat info;
        if (fstatat(descriptor, name.c_str(), &info, 0) != 0)
            continue;
        if (S_ISDIR(info.st_mode)) {
            listing.directories.push_back(zq_str(name.c_str()));
            continue;
        }
        listing.files.push_back(zq_str(name.c_str()));
        if (with_status) {
            zq_file_status entry_status;
            entry_status.modified = static_cast<uint32_t>(info.st_mtime);
            entry_status.accessed = static_cast<uint32_t>(info.st_atime);
            entry_status.changed = static_cast<uint32_t>(info.st_ctime);
            entry_status.is_directory = 0;
            entry_status.size = static_cast<uint64_t>(info.st_size);
            listing.status.push_back(entry_status);
        }
    }
    return true;
}

static uint64_t sort_value(const zq_file_status& status, int key)
{
    switch (key) {
    case 0: return status.modified;
    case 1: return status.accessed;
    case 2: return status.changed;
    default: return status.size;
    }
}

void zq_sort_directory(zq_dir_listing& listing, int key)
{
    size_t count = listing.files.size();
    if (count < 2 || listing.status.size() != count || key < 0 || key > 3)
        return;
    std::vector<size_t> order(count);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return sort_value(listing.status[a], key) < sort_value(listing.status[b], key);
    });
    std::vector<zq_str> files;
    std::vector<zq_file_status> status;
    files.reserve(count);
    status.reserve(count);
    for (size_t index : order) {
        files.push_back(std::move(listing.files[index]));
        status.push_back(listing.status[index]);
    }
    listing.files = std::move(files);
    listing.status = std::move(status);
}
