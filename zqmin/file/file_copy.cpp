// Whole-file copies used to join and split the parts of a download.
#include <memory>
#include <sys/stat.h>

#include "zqmin/file/zq_file.h"
#include "zqmin/fs/zq_fs.h"
#include "zqmin/string/zq_str.h"

static const int k_copy_piece = 40960;

// Copies up to count bytes (all when count is negative) from the source's
// position to the destination's. True when count bytes (or, for all, everything
// up to the end) arrived.
static bool copy_bytes(zq_file* source, zq_file* destination, int64_t count) {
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

bool zq_append_file(const char* destination, const char* source) {
    std::unique_ptr<zq_file> from(zq_open_file(source, ZQ_READ));
    if (!from) return false;
    std::unique_ptr<zq_file> to(zq_open_file(destination, ZQ_WRITE));
    if (!to) return false;
    int64_t end = to->size();
    if (end < 0 || to->seek(end) != end) return false;
    return copy_bytes(from.get(), to.get(), -1);
}

static bool same_file(const char* a, const char* b) {
    if (zq_strcmp(a, b) == 0) return true;
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool zq_move_file_tail(const char* source, const char* destination, int64_t count) {
    std::unique_ptr<zq_file> from(zq_open_file(source, ZQ_READ | ZQ_WRITE));
    if (!from) return false;
    int64_t size = from->size();
    if (count < 0 || size < 0 || count > size) return false;
    // Moving a whole file onto itself leaves it as it is; opening it as the
    // destination would truncate it.
    if (same_file(source, destination)) return count == size;
    // The destination is truncated first so that no old tail survives behind the
    // copied bytes.
    std::unique_ptr<zq_file> to(zq_open_file(destination, ZQ_WRITE | ZQ_TRUNCATE));
    if (!to) return false;
    if (count == size) {
        from.reset();
        to.reset();
        return zq_rename(source, destination) == 0;
    }
    if (from->seek(size - count) != size - count) return false;
    bool whole = copy_bytes(from.get(), to.get(), count);
    from.reset();
    to.reset();
    return whole && zq_truncate(source, size - count);
}
