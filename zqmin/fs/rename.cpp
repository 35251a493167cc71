#include "zqmin/fs/zq_fs.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include "zqmin/file/zq_file.h"

// The errno of a call that failed, never 0.
static int failure_cause()
{
    return errno ? errno : EIO;
}

// Moves a file onto another file system: copy into a truncated destination, then
// drop the source once the copy is on disk (a crash between the two must not
// leave neither). A copy that falls short, or can't be synced, removes the
// partial destination and leaves the source as it was.
static int copy_across_file_systems(const char* source, const char* destination)
{
    bool whole = false;
    errno = 0;
    {
        std::unique_ptr<zq_unix_file_class> in(zq_open_file(source, ZQ_READ));
        if (!in)
            return failure_cause();
        std::unique_ptr<zq_unix_file_class> out(zq_open_file(destination, ZQ_WRITE | ZQ_TRUNCATE));
        if (!out)
            return failure_cause();
        whole = zq_copy_file_data(in.get(), out.get(), -1) && out->size() == in->size() && out->sync();
    }
    if (whole) {
        zq_sync_directory_of(destination);
        zq_unlink(source);
        return 0;
    }
    int cause = failure_cause();
    zq_unlink(destination);
    return cause;
}

int zq_rename(const char* source, const char* destination)
{
    if (rename(source, destination) == 0)
        return 0;
    if (errno != EXDEV)
        return failure_cause();
    return copy_across_file_systems(source, destination);
}

int zq_rename_exclusive(const char* source, const char* destination)
{
    if (renameat2(AT_FDCWD, source, AT_FDCWD, destination, RENAME_NOREPLACE) == 0)
        return 0;
    return failure_cause();
}
