/*
 * Finds free numbered names for new files, and moves a file into a directory without replacing one
 * that is already there. Numbering relies on a counter under the mutex. Moving takes no lock and
 * lets the file system decide instead: claim creates an empty file under the wanted name, and the
 * rename then replaces it.
 */
#include "download/TempName.h"

#include <fcntl.h>
#include <unistd.h>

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
    // The counter moves on before each test: from 7, with 8.part already on disk, the result is
    // 9.part. The directory serves only the test and is not part of out.
    do {
        counter++;
        // 0 would read back as "no number" from the name.
        if (counter == 0) counter = 1;
        candidate.format("%s%c%u%s", directory ? directory : "", '/', counter, extension);
    } while (exists(candidate.c_str()));
    out.format("%u%s", counter, extension);
    if (number) *number = counter;
}

bool TempName::claim(const char* path) {
    // O_EXCL makes the call fail when the name exists, so testing and taking the name are one
    // step.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    close(fd);
    return true;
}

bool TempName::moveFile(const char* from, const char* name, const char* directory, zq_str& out) {
    // The name came from a record or a peer: it may name no other place.
    zq_str safe = safeFileName(name);
    if (safe.length() > MAX_NAME) safe.truncate(MAX_NAME);
    const char* dir = directory ? directory : "";

    zq_str candidate;
    candidate.format("%s%c%s", dir, '/', safe.c_str());
    bool claimed = claim(candidate.c_str());
    for (unsigned i = 2; !claimed && i <= MAX_NUMBERED; i++) {
        candidate.format("%s%c%u_%s", dir, '/', i, safe.c_str());
        claimed = claim(candidate.c_str());
    }
    // The claimed (empty) file is the one the move replaces.
    if (claimed && zq_rename(from, candidate.c_str()) == 0) {
        out = candidate;
        return true;
    }
    // The placeholder must go when the rename fails, or an empty file would keep the name taken.
    if (claimed) zq_unlink(candidate.c_str());
    if (g_uiGateway)
        g_uiGateway->printLine("%s %s %s", from ? from : "", g_xmlStringTable.get(TEXT_COULD_NOT_BE_MOVED),
                               candidate.c_str());
    // After a failure out holds the old path, where the file still is.
    out = from ? from : "";
    return false;
}
