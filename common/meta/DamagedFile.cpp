/*
 * Runs a reader on a file and, when it fails, moves the file to a free name beside it so that a
 * later save can't overwrite the damaged data. loadWith checks the path, captures the reader's
 * output and calls keepAside on failure; loadList is the same path for a MetaList. When the move
 * fails, the file stays put and keptInPlace tells the caller.
 */
#include "common/meta/DamagedFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/meta/MetaList.h"
#include "common/meta/MetaOutput.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/fs/zq_fs.h"

bool DamagedFile::exists(const char* path) {
    struct stat status;
    // Any stat failure counts as absent. A symbolic link to a regular file passes, since stat
    // follows links.
    if (!path || !*path || stat(path, &status) != 0) return false;
    if (S_ISREG(status.st_mode)) return true;
    notRegular(path);
    return false;
}

void DamagedFile::notRegular(const char* path) {
    metaPrintLine("ERROR: %s is not a regular file; it is not read", path ? path : "");
}

void DamagedFile::reportKeptInPlace(const char* path) {
    zq_safe_file::count_failure();
    reportSaveFailure(path, "it can't be read whole and, with no kept-aside name for it, is kept as it is");
}

zq_str DamagedFile::keepAside(const char* path, const char* note) {
    zq_str target;
    std::string tail = note && *note ? std::string("; ") + note : std::string();
    if (!path || !*path) return target;
    for (int i = 1; i <= MAX_KEPT_ASIDE; i++) {
        // For a path "list" the names tried are list.damaged, list.damaged2, list.damaged3 and so
        // on.
        zq_str candidate;
        if (i == 1) candidate.format("%s.damaged", path);
        else candidate.format("%s.damaged%d", path, i);
        struct stat status;
        // lstat also sees a dangling link, so that name counts as taken.
        if (lstat(candidate.c_str(), &status) == 0) continue;
        // A hard link never replaces an existing name; the damaged name then goes.
        if (link(path, candidate.c_str()) == 0) {
            unlink(path);
            target = candidate;
        } else if (errno == EEXIST) {
            // The name was taken after the lstat; rename would replace it, so the next number is
            // tried.
            continue;
        } else if (rename(path, candidate.c_str()) == 0) {
            // A file system without hard links.
            target = candidate;
        } else {
            metaPrintLine("ERROR: %s can't be read whole and couldn't be kept aside as %s: %s; it is kept as it is "
                          "and not saved over%s",
                          path, candidate.c_str(), strerror(errno), tail.c_str());
            return zq_str();
        }
        metaPrintLine("ERROR: %s can't be read whole; kept aside as %s%s", path, target.c_str(), tail.c_str());
        return target;
    }
    metaPrintLine("ERROR: %s can't be read whole and couldn't be kept aside: %d kept-aside copies exist; it is "
                  "kept as it is and not saved over%s",
                  path, MAX_KEPT_ASIDE, tail.c_str());
    return target;
}

bool DamagedFile::loadList(MetaList& list, const char* path, bool* keptInPlace) {
    return loadWith(path, [&] { return list.load(path); }, keptInPlace);
}

bool DamagedFile::loadWith(const char* path, const std::function<bool()>& load, bool* keptInPlace) {
    // With no regular file to read, the reader never runs and the load counts as whole.
    if (!exists(path)) return true;
    bool whole;
    {
        // The reader's own lines name no file: the one line below does.
        MetaOutputCapture capture;
        whole = load();
    }
    // The flag is only ever set to true, so the caller must clear it first. A null flag doesn't
    // stop keepAside from running.
    if (!whole && keepAside(path).is_empty() && keptInPlace) *keptInPlace = true;
    return whole;
}
