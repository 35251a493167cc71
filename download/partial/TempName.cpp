#include "download/partial/TempName.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/strings/XMLStringTable.h"
#include "common/text/SafeFileName.h"
#include "common/output/UIGateway.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/fs/zq_fs.h"

namespace {

constexpr int TEXT_COULD_NOT_BE_MOVED = 41;

bool exists(const char* path) {
    zq_file_status status;
    return zq_get_file_status(path, status);
}

zq_str safeName(const char* name) {
    // The name came from a record or a peer: it may name no other place.
    zq_str safe = safeFileName(name);
    if (safe.length() > TempName::MAX_NAME) safe.truncate(TempName::MAX_NAME);
    return safe;
}

// Tries the name in the directory, then its numbered forms while the name is
// taken: any other cause (no right to write there, a full disk) is the same for
// every name. A directory that was removed is made again. The cause of the last
// try (0 when take took the name), with candidate set to the name tried.
template <class Take>
int takeFreeName(const char* dir, const zq_str& safe, zq_str& candidate, Take take) {
    candidate = TempName::candidate(dir, safe.c_str(), 1);
    int cause = take(candidate.c_str());
    if (cause == ENOENT && *dir && zq_make_path(dir)) {
        // The directory made again is named on disk before anything in it.
        zq_sync_directory_of(dir);
        cause = take(candidate.c_str());
    }
    for (unsigned i = 2; cause == EEXIST && i <= TempName::MAX_NUMBERED; i++) {
        candidate = TempName::candidate(dir, safe.c_str(), i);
        cause = take(candidate.c_str());
    }
    return cause;
}

// The temporary name of a move of this process into the directory.
zq_str movingName(const char* dir, const char* tag) {
    zq_str out;
    out.format("%s%c.%s.%d%s", dir, '/', tag && *tag ? tag : "tarnwick", int(getpid()), TempName::MOVING_SUFFIX);
    return out;
}

// The process id in a temporary name of the tag, or 0 when the name is none.
long movingOwner(const char* name, const std::string& head) {
    size_t length = strlen(name);
    size_t suffix = strlen(TempName::MOVING_SUFFIX);
    if (length <= head.size() + suffix || strncmp(name, head.c_str(), head.size()) != 0 ||
        strcmp(name + length - suffix, TempName::MOVING_SUFFIX) != 0)
        return 0;
    std::string digits(name + head.size(), length - head.size() - suffix);
    if (digits.empty() || digits.size() > 10 || digits[0] < '1' || digits[0] > '9') return 0;
    for (char c : digits)
        if (c < '0' || c > '9') return 0;
    return std::stol(digits);
}

}  // namespace

bool TempName::isMovingName(const char* name) {
    if (!name || name[0] != '.') return false;
    // The tag runs to the last dot before the process id.
    const char* last = strrchr(name, '.');
    if (!last || strcmp(last, MOVING_SUFFIX) != 0 || last == name) return false;
    const char* dot = last - 1;
    while (dot > name && *dot != '.') dot--;
    if (dot <= name + 1) return false;
    return movingOwner(name, std::string(name, size_t(dot - name) + 1)) != 0;
}

TempName::TempName() : counter(0) {}

uint32_t TempName::getCounter() {
    zq_mutex_guard guard(mutex);
    return counter;
}

void TempName::allocate(const char* directory, zq_str& out, const char* extension, uint32_t* number) {
    zq_mutex_guard guard(mutex);
    if (!extension) extension = ".part";
    zq_str candidate;
    do {
        counter++;
        // 0 would read back as "no number" from the name.
        if (counter == 0) counter = 1;
        candidate.format("%s%c%u%s", directory ? directory : "", '/', counter, extension);
    } while (exists(candidate.c_str()));
    out.format("%u%s", counter, extension);
    if (number) *number = counter;
}

zq_str TempName::candidate(const char* directory, const char* name, unsigned number) {
    zq_str out;
    if (number <= 1) out.format("%s%c%s", directory ? directory : "", '/', name ? name : "");
    else out.format("%s%c%u_%s", directory ? directory : "", '/', number, name ? name : "");
    return out;
}

int TempName::claim(const char* path) {
    int fd = zq_open_descriptor(path, ZQ_WRITE | ZQ_NEW);
    if (fd < 0) return errno ? errno : EIO;
    close(fd);
    return 0;
}

int TempName::placeUnderFreeName(const char* from, const char* dir, const zq_str& safe, zq_str& candidate) {
    // Where the file system can, the move itself takes a free name: no empty
    // file is made first, whose replacement would make some file systems write
    // the whole file out at once.
    int cause = takeFreeName(dir, safe, candidate, [from](const char* path) { return zq_rename_exclusive(from, path); });
    if (cause != EINVAL && cause != ENOSYS && cause != EOPNOTSUPP) return cause;
    // Elsewhere a free name is claimed first; the claimed (empty) file is the
    // one the rename replaces.
    cause = takeFreeName(dir, safe, candidate, claim);
    if (cause != 0) return cause;
    cause = zq_rename(from, candidate.c_str());
    if (cause) zq_unlink(candidate.c_str());
    return cause;
}

void TempName::removeLeftovers(const char* directory, const char* tag) {
    zq_dir_listing listing;
    if (!directory || !zq_get_directory(directory, listing, false)) return;
    std::string head = std::string(".") + (tag && *tag ? tag : "tarnwick") + ".";
    for (const zq_str& name : listing.files) {
        long owner = movingOwner(name.c_str(), head);
        // A move of a process that still runs (another client sharing the
        // directory) keeps its copy; this process has no move under way here
        // when it looks.
        if (owner <= 0 || (owner != long(getpid()) && !zq_process_gone(owner))) continue;
        zq_str path;
        path.format("%s%c%s", directory, '/', name.c_str());
        zq_unlink(path.c_str());
    }
}

bool TempName::moveFile(const char* from, const char* name, const char* directory, zq_str& out, int* error,
                        const char* tag) {
    zq_str safe = safeName(name);
    const char* dir = directory ? directory : "";
    zq_str candidate;
    int cause = placeUnderFreeName(from ? from : "", dir, safe, candidate);
    if (cause == EXDEV) {
        // Onto another file system: the whole file is copied under a
        // temporary name and on disk before it takes a name of the directory;
        // the source goes only then.
        removeLeftovers(dir, tag);
        zq_str moving = movingName(dir, tag);
        cause = zq_copy_synced(from, moving.c_str(), ZQ_WRITE | ZQ_NEW);
        if (cause == ENOENT && *dir && zq_make_path(dir)) cause = zq_copy_synced(from, moving.c_str(), ZQ_WRITE | ZQ_NEW);
        if (cause == 0) cause = placeUnderFreeName(moving.c_str(), dir, safe, candidate);
        if (cause == 0) {
            zq_sync_directory_of(candidate.c_str());
            zq_unlink(from);
        } else {
            zq_unlink(moving.c_str());
        }
    }
    if (cause == 0) {
        // The new name is on disk before anything that it replaces goes.
        int synced = zq_sync_directory_of(candidate.c_str());
        if (synced && g_uiGateway) {
            zq_str reason = zq_error_text(synced);
            g_uiGateway->printLine("Warning: the directory of %s can't be forced to the disk: %s", candidate.c_str(),
                                   reason.c_str());
        }
        out = candidate;
        if (error) *error = 0;
        return true;
    }
    if (g_uiGateway) {
        zq_str reason = zq_error_text(cause);
        g_uiGateway->printLine("%s %s %s: %s", from ? from : "", g_xmlStringTable.get(TEXT_COULD_NOT_BE_MOVED),
                               candidate.c_str(), reason.c_str());
    }
    if (error) *error = cause;
    out = from ? from : "";
    return false;
}
