/*
 * Turns a stat record into the library's own status: times become 32-bit whole seconds, and a
 * FIFO, socket or device leaves both type flags 0.
 */
#pragma once
#include <sys/stat.h>

#include "zqmin/fs/zq_fs.h"

// The library's view of a status the platform returned.
inline zq_file_status zq_status_of(const struct stat& info)
{
    zq_file_status status;
    status.modified = static_cast<uint32_t>(info.st_mtime);
    status.accessed = static_cast<uint32_t>(info.st_atime);
    status.changed = static_cast<uint32_t>(info.st_ctime);
    status.is_directory = S_ISDIR(info.st_mode) ? 1 : 0;
    status.is_regular = S_ISREG(info.st_mode) ? 1 : 0;
    status.size = static_cast<uint64_t>(info.st_size);
    return status;
}
