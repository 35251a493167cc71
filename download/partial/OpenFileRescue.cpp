/*
 * Detects an open disk file whose last name is gone and copies its bytes to a new file through the
 * descriptors. The copy is all or nothing: it is handed over only once the source's end is
 * reached.
 */
#include "download/partial/OpenFileRescue.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "zqmin/file/zq_file.h"
#include "zqmin/fs/zq_fs.h"

namespace {

// Copied in pieces of this size.
constexpr size_t COPY_PIECE = 1 << 20;

// The directory part of a path, with its last '/'; empty when there is none.
std::string directoryOf(const char* path) {
    std::string whole(path);
    size_t slash = whole.find_last_of('/');
    return slash == std::string::npos ? std::string() : whole.substr(0, slash + 1);
}

}  // namespace

// A link count of zero on an open descriptor means no directory entry is left. Null or another
// kind of stream gives false through the cast.
bool hasNoName(zq_file* file) {
    zq_unix_file_class* disk = dynamic_cast<zq_unix_file_class*>(file);
    struct stat status;
    return disk && fstat(disk->descriptor(), &status) == 0 && status.st_nlink == 0;
}

zq_unix_file_class* copyUnderName(zq_file* file, const char* path) {
    zq_unix_file_class* from = dynamic_cast<zq_unix_file_class*>(file);
    if (!from || !path || !*path) {
        errno = EINVAL;
        return nullptr;
    }
    std::string directory = directoryOf(path);
    if (!directory.empty() && !zq_make_path(directory.c_str())) return nullptr;
    // Truncates whatever path names, so the open file must no longer be the one found there.
    std::unique_ptr<zq_unix_file_class> to(zq_open_file(path, ZQ_READ | ZQ_WRITE | ZQ_TRUNCATE));
    if (!to) return nullptr;
    std::vector<char> piece(COPY_PIECE);
    off_t at = 0;
    for (;;) {
        // pread takes its own offset, so the source's file position stays put.
        ssize_t got = pread(from->descriptor(), piece.data(), piece.size(), at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        if (got == 0) return to.release();
        ssize_t put = 0;
        while (put < got) {
            ssize_t n = pwrite(to->descriptor(), piece.data() + put, size_t(got - put), at + put);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            put += n;
        }
        if (put < got) break;
        at += got;
    }
    // Saved first, because closing and unlinking may change errno; EIO covers a write that stopped
    // without a cause.
    int cause = errno ? errno : EIO;
    to.reset();
    zq_unlink(path);
    errno = cause;
    return nullptr;
}
