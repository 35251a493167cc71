#include "core/WorkDirLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

WorkDirLock::~WorkDirLock() {
    // The file stays: removing it would let a third process lock a new file
    // while a second one still waits on the old one.
    if (fd >= 0) close(fd);
}

WorkDirLock::Result WorkDirLock::acquire(const char* directory) {
    lockPath = std::string(directory ? directory : ".") + "/" + LOCK_NAME;
    if (fd >= 0) return HELD;
    int opened = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (opened < 0) opened = open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (opened < 0) {
        cause = strerror(errno);
        return UNAVAILABLE;
    }
    while (flock(opened, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        int error = errno;
        close(opened);
        if (error == EWOULDBLOCK) return IN_USE;
        cause = strerror(error);
        return UNAVAILABLE;
    }
    fd = opened;
    return HELD;
}
