#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "zqmin/file/zq_file.h"

// Interrupted reads are tried again, up to this many times in a row.
static const int max_read_tries = 16;

zq_read_file_class::zq_read_file_class(int descriptor, int64_t size) : fd(descriptor), length(size) {}

zq_read_file_class::~zq_read_file_class() {
    if (fd >= 0) close(fd);
}

int zq_read_file_class::read(void* buffer, int count) {
    if (count <= 0) return 0;
    for (int tries = 0; tries < max_read_tries; tries++) {
        ssize_t got = pread(fd, buffer, static_cast<size_t>(count), static_cast<off_t>(pos));
        if (got >= 0) {
            pos += got;
            return static_cast<int>(got);
        }
        if (errno == EINTR) continue;
        // The file was opened without waiting; a file system that takes that
        // to heart gets a blocking descriptor once, and the read is tried again.
        if (errno != EAGAIN || blocking) return -1;
        blocking = true;
        int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return -1;
    }
    return -1;
}

int64_t zq_read_file_class::seek(int64_t position) {
    if (position < 0) {
        errno = EINVAL;
        return -1;
    }
    pos = position;
    return pos;
}
