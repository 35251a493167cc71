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
    int cause = zq_copy_synced(source, destination, ZQ_WRITE | ZQ_TRUNCATE);
    if (cause)
        return cause;
    zq_sync_directory_of(destination);
    zq_unlink(source);
    return 0;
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
