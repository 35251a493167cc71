#include "download/partial/TempName.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/strings/XMLStringTable.h"
#include "common/text/SafeFileName.h"
#include "common/output/UIGateway.h"
#include "zqmin/fs/zq_fs.h"

namespace {

constexpr int TEXT_COULD_NOT_BE_MOVED = 41;

bool exists(const char* path) {
    zq_file_status status;
    return zq_get_file_status(path, status);
}

// Tries the name in the directory, then its numbered forms while the name is
// taken: any other cause (no right to write there, a full disk) is the same for
// every name. A directory that was removed is made again. The cause of the last
// try (0 when take took the name), with candidate set to the name tried.
template <class Take>
int takeFreeName(const char* dir, const zq_str& safe, zq_str& candidate, Take take) {
    candidate.format("%s%c%s", dir, '/', safe.c_str());
    int cause = take(candidate.c_str());
    if (cause == ENOENT && *dir && zq_make_path(dir)) cause = take(candidate.c_str());
    for (unsigned i = 2; cause == EEXIST && i <= TempName::MAX_NUMBERED; i++) {
        candidate.format("%s%c%u_%s", dir, '/', i, safe.c_str());
        cause = take(candidate.c_str());
    }
    return cause;
}

}  // namespace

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

int TempName::claim(const char* path) {
    int fd = zq_open_descriptor(path, ZQ_WRITE | ZQ_NEW);
    if (fd < 0) return errno ? errno : EIO;
    close(fd);
    return 0;
}

bool TempName::moveFile(const char* from, const char* name, const char* directory, zq_str& out, int* error) {
    // The name came from a record or a peer: it may name no other place.
    zq_str safe = safeFileName(name);
    if (safe.length() > MAX_NAME) safe.truncate(MAX_NAME);
    const char* dir = directory ? directory : "";

    zq_str candidate;
    // Where the file system can, the move itself takes a free name: no empty
    // file is made first, whose replacement would make some file systems write
    // the whole file out at once.
    int cause = takeFreeName(dir, safe, candidate, [from](const char* path) { return zq_rename_exclusive(from, path); });
    bool moved = cause == 0;
    if (cause == EXDEV || cause == EINVAL || cause == ENOSYS || cause == EOPNOTSUPP) {
        // Elsewhere a free name is claimed first; the claimed (empty) file is the
        // one the move replaces.
        cause = takeFreeName(dir, safe, candidate, claim);
        if (cause == 0) {
            cause = zq_rename(from, candidate.c_str());
            moved = cause == 0;
            if (!moved) zq_unlink(candidate.c_str());
        }
    }
    if (moved) {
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
