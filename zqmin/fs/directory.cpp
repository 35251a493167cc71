#include "zqmin/fs/zq_fs.h"
#include "zqmin/fs/stat_status.h"

#include <dirent.h>
#include <fcntl.h>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <memory>
#include <numeric>

static const size_t listing_reserve = 256;

zq_dir_listing::zq_dir_listing()
{
    files.reserve(listing_reserve);
    directories.reserve(listing_reserve);
    status.reserve(listing_reserve);
    regular.reserve(listing_reserve);
}

namespace {

struct directory_closer {
    void operator()(DIR* directory) const { closedir(directory); }
};
using directory_handle = std::unique_ptr<DIR, directory_closer>;

} // namespace

namespace {

// Opens the directory when it can be listed: it opens and may be searched.
directory_handle open_listable(const char* path)
{
    if (!path)
        return nullptr;
    directory_handle directory(opendir(path));
    if (directory && faccessat(dirfd(directory.get()), ".", X_OK, AT_EACCESS) != 0) {
        int error = errno;
        directory.reset();
        errno = error;
    }
    return directory;
}

} // namespace

bool zq_can_list_directory(const char* path)
{
    return open_listable(path) != nullptr;
}

// Lists the entries relative to the directory's own descriptor: the process's
// working directory, which other threads rely on, is never changed. The
// directory tells the kind of most entries itself; only a link (followed, as
// every open follows it) or an entry of unknown kind costs a status call, and
// every entry does when the status is asked for. An entry whose status can't be
// read (it vanished, or is a dangling link) is left out.
bool zq_get_directory(const char* path, zq_dir_listing& listing, bool with_status)
{
    directory_handle directory = open_listable(path);
    if (!directory)
        return false;
    int descriptor = dirfd(directory.get());

    while (dirent* entry = readdir(directory.get())) {
        unsigned char kind = entry->d_type;
        bool known_kind = kind != DT_UNKNOWN && kind != DT_LNK;
        struct stat info;
        if (with_status || !known_kind) {
            if (fstatat(descriptor, entry->d_name, &info, 0) != 0)
                continue;
            kind = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (kind == DT_DIR) {
            listing.directories.push_back(zq_str(entry->d_name));
            continue;
        }
        listing.files.push_back(zq_str(entry->d_name));
        listing.regular.push_back(kind == DT_REG ? 1 : 0);
        if (with_status)
            listing.status.push_back(zq_status_of(info));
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
    bool with_kinds = listing.regular.size() == count;
    std::vector<zq_str> files;
    std::vector<zq_file_status> status;
    std::vector<uint8_t> regular;
    files.reserve(count);
    status.reserve(count);
    regular.reserve(with_kinds ? count : 0);
    for (size_t index : order) {
        files.push_back(std::move(listing.files[index]));
        status.push_back(listing.status[index]);
        if (with_kinds)
            regular.push_back(listing.regular[index]);
    }
    listing.files = std::move(files);
    listing.status = std::move(status);
    if (with_kinds)
        listing.regular = std::move(regular);
}
