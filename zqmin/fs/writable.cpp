#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "zqmin/fs/zq_fs.h"

int zq_make_writable_directory(const char* path) {
    if (!path || !*path) return ENOENT;
    errno = 0;
    if (!zq_make_path(path)) return errno ? errno : EIO;
    struct stat info;
    if (stat(path, &info) != 0) return errno;
    if (!S_ISDIR(info.st_mode)) return ENOTDIR;
    // Permissions tell too little (a read-only mount, a full quota of inodes,
    // root's rights): a file of our own is made there and taken away again.
    std::string probe = path;
    if (probe.back() != '/') probe += '/';
    probe += ".write-check-XXXXXX";
    int fd = mkstemp(probe.data());
    if (fd < 0) return errno;
    close(fd);
    unlink(probe.c_str());
    return 0;
}
