// Whole-file copies used to join and split the parts of a download.
#include <cerrno>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "zqmin/file/zq_file.h"
#include "zqmin/fs/zq_fs.h"
#include "zqmin/string/zq_str.h"

// Where the kernel can't copy between the two files, the bytes pass through a
// buffer of this size.
static const int k_copy_piece = 1 << 20;
// The most one kernel copy call is asked for.
static const int64_t k_kernel_copy_limit = int64_t(1) << 30;

// Through a buffer: copies up to count bytes (all when negative).
static bool copy_through_buffer(zq_file* source, zq_file* destination, int64_t count) {
    std::unique_ptr<char[]> piece(new char[k_copy_piece]);
    int64_t left = count;
    while (count < 0 || left > 0) {
        int want = (count < 0 || left > k_copy_piece) ? k_copy_piece : static_cast<int>(left);
        int got = source->read(piece.get(), want);
        if (got < 0) return false;
        if (got == 0) return count < 0;
        if (destination->write(piece.get(), got) != got) return false;
        left -= got;
    }
    return true;
}

bool zq_copy_file_data(zq_unix_file_class* source, zq_unix_file_class* destination, int64_t count) {
    if (!source || !destination) return false;
    int64_t left = count;
    while (count < 0 || left > 0) {
        size_t want = size_t(count < 0 || left > k_kernel_copy_limit ? k_kernel_copy_limit : left);
        ssize_t copied = copy_file_range(source->descriptor(), nullptr, destination->descriptor(), nullptr, want, 0);
        if (copied < 0) {
            if (errno == EINTR) continue;
            // Files the kernel can't copy between (other file systems, an old
            // kernel): both positions are where the copy stopped.
            if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF)
                return copy_through_buffer(source, destination, count < 0 ? -1 : left);
            return false;
        }
        if (copied == 0) return count < 0;
        left -= copied;
    }
    return true;
}

bool zq_append_file(const char* destination, const char* source) {
    std::unique_ptr<zq_unix_file_class> from(zq_open_file(source, ZQ_READ));
    if (!from) return false;
    std::unique_ptr<zq_unix_file_class> to(zq_open_file(destination, ZQ_WRITE));
    if (!to) return false;
    int64_t end = to->size();
    if (end < 0 || to->seek(end) != end) return false;
    return zq_copy_file_data(from.get(), to.get(), -1);
}

static bool same_file(const char* a, const char* b) {
    if (zq_strcmp(a, b) == 0) return true;
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool zq_move_file_tail(const char* source, const char* destination, int64_t count) {
    std::unique_ptr<zq_unix_file_class> from(zq_open_file(source, ZQ_READ | ZQ_WRITE));
    if (!from) return false;
    int64_t size = from->size();
    if (count < 0 || size < 0 || count > size) return false;
    // Moving a whole file onto itself leaves it as it is; opening it as the
    // destination would truncate it.
    if (same_file(source, destination)) return count == size;
    // The destination is truncated first so that no old tail survives behind the
    // copied bytes.
    std::unique_ptr<zq_unix_file_class> to(zq_open_file(destination, ZQ_WRITE | ZQ_TRUNCATE));
    if (!to) return false;
    if (count == size) {
        from.reset();
        to.reset();
        return zq_rename(source, destination) == 0;
    }
    if (from->seek(size - count) != size - count) return false;
    // The tail leaves the source only once the destination holds it on disk: a
    // crash (or a power cut) in between leaves the bytes in one place at least.
    bool whole = zq_copy_file_data(from.get(), to.get(), count) && to->sync();
    from.reset();
    to.reset();
    return whole && zq_sync_directory_of(destination) == 0 && zq_truncate(source, size - count);
}

int zq_copy_synced(const char* source, const char* destination, int flags) {
    errno = 0;
    std::unique_ptr<zq_unix_file_class> in(zq_open_file(source, ZQ_READ));
    if (!in) return errno ? errno : EIO;
    std::unique_ptr<zq_unix_file_class> out(zq_open_file(destination, flags | ZQ_WRITE));
    if (!out) return errno ? errno : EIO;
    errno = 0;
    bool whole = zq_copy_file_data(in.get(), out.get(), -1);
    // A copy that stopped without an error of its own: the disk is full.
    int cause = whole ? 0 : (errno ? errno : ENOSPC);
    if (!cause && out->size() != in->size()) cause = EIO;
    if (!cause && !out->sync()) cause = errno ? errno : EIO;
    out.reset();
    if (cause) zq_unlink(destination);
    return cause;
}
