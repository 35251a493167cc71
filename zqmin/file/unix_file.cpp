/*
 * Passes byte-stream calls straight to one POSIX descriptor, with no buffer or position of its
 * own: reads, writes, seeks and size queries all share the kernel's file offset.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "zqmin/file/zq_file.h"

zq_unix_file_class::zq_unix_file_class(int descriptor) : fd(descriptor) {}

zq_unix_file_class::~zq_unix_file_class() {
    if (fd >= 0) close(fd);
}

int zq_unix_file_class::read(void* buffer, int count) {
    if (count <= 0) return 0;
    ssize_t got;
    do {
        // Only an interrupted call is retried; a short count is returned as it is, 0 means end of
        // file and -1 an error.
        got = ::read(fd, buffer, static_cast<size_t>(count));
    } while (got < 0 && errno == EINTR);
    return static_cast<int>(got);
}

// Writes the whole count unless the platform refuses: a short result then means
// the disk is full or the descriptor failed.
int zq_unix_file_class::write(const void* buffer, int count) {
    if (count <= 0) return 0;
    const char* from = static_cast<const char*>(buffer);
    int done = 0;
    while (done < count) {
        ssize_t put = ::write(fd, from + done, static_cast<size_t>(count - done));
        if (put < 0 && errno == EINTR) continue;
        // With 10 bytes asked and 4 written before a failure, the result is 4; a failure before
        // any byte gives -1.
        if (put <= 0) return done > 0 ? done : -1;
        done += static_cast<int>(put);
    }
    return done;
}

int64_t zq_unix_file_class::seek(int64_t position) {
    return lseek(fd, position, SEEK_SET);
}

int64_t zq_unix_file_class::size() {
    // Measuring moves the shared offset to the end and back, so nothing else may use the
    // descriptor meanwhile.
    off_t here = lseek(fd, 0, SEEK_CUR);
    off_t end = lseek(fd, 0, SEEK_END);
    if (here >= 0) lseek(fd, here, SEEK_SET);
    return end;
}

int64_t zq_unix_file_class::tell() {
    return lseek(fd, 0, SEEK_CUR);
}

bool zq_unix_file_class::sync() {
    return fsync(fd) == 0;
}

void zq_unix_file_class::startWriteback(int64_t offset, int64_t length) {
    // A zero length must be kept out, since the kernel takes it as everything up to the end of the
    // file.
    if (offset >= 0 && length > 0) sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}
