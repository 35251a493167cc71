#include "core/WorkDirLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "zqmin/fs/zq_fs.h"

WorkDirLock::~WorkDirLock() {
    // The file stays: removing it would let a third process lock a new file
    // while a second one still waits on the old one.
    if (fd >= 0) close(fd);
}

WorkDirLock::Result WorkDirLock::acquire(const char* directory) {
    lockPath = std::string(directory ? directory : ".") + "/" + LOCK_NAME;
    if (fd >= 0) return HELD;
    // The lock file is the program's own: one that is there is reused only as a
    // plain file, never through a link; a missing one is made new.
    int opened = zq_open_own_file(lockPath.c_str(), ZQ_READ | ZQ_WRITE);
    int error = errno;
    // A file that can't be written is locked all the same (flock needs no write).
    if (opened < 0 && (error == EACCES || error == EROFS)) opened = zq_open_own_file(lockPath.c_str(), ZQ_READ);
    if (opened < 0) {
        // The first attempt tells why (a read-only directory: it could not be made).
        cause = zq_open_trouble(lockPath.c_str(), error).c_str();
        return UNAVAILABLE;
    }
    while (flock(opened, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        int failure = errno;
        close(opened);
        if (failure == EWOULDBLOCK) return IN_USE;
        cause = strerror(failure);
        return UNAVAILABLE;
    }
    fd = opened;
    return HELD;
}
