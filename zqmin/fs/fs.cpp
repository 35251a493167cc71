#include "zqmin/fs/zq_fs.h"
#include "zqmin/fs/stat_status.h"

#include <fcntl.h>
#include <cerrno>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <cstring>
#include "zqmin/file/zq_file.h"

// New files and directories get every permission the umask allows, except that
// files are never executable and directories never get the special bits.
static const mode_t new_file_mode = 0666;
static const mode_t new_private_file_mode = 0600;
static const mode_t new_directory_mode = 0777;

// Reported when the free space can't be queried, so that a failed query never
// looks like a full disk.
static const uint64_t unknown_free_space = 16777215ULL * 65535ULL;

// Whether the descriptor (opened without waiting, so that a FIFO put where a
// file belongs can't hold the program up) is a regular file, its status in
// info; any other is closed, with errno telling why.
static bool keep_regular(int descriptor, struct stat& info)
{
    if (descriptor < 0)
        return false;
    if (fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
        int error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        close(descriptor);
        errno = error;
        return false;
    }
    return true;
}

// Keeps the descriptor only when it is a regular file, blocking again.
static int regular_only(int descriptor)
{
    struct stat info = {};
    if (!keep_regular(descriptor, info))
        return -1;
    int status = fcntl(descriptor, F_GETFL);
    if (status >= 0)
        fcntl(descriptor, F_SETFL, status & ~O_NONBLOCK);
    return descriptor;
}

static int access_mode(int flags)
{
    if (flags & ZQ_WRITE)
        return (flags & ZQ_READ) ? O_RDWR : O_WRONLY;
    return O_RDONLY;
}

int zq_open_descriptor(const char* path, int flags)
{
    // The path is taken as it is: ':' and '\\' are ordinary characters of a
    // name here (a working directory, a shared file, a typed path).
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    int platform = access_mode(flags) | O_NONBLOCK | O_CLOEXEC;
    if (flags & ZQ_WRITE) {
        platform |= O_CREAT;
        if (flags & ZQ_APPEND)
            platform |= O_APPEND;
        if (flags & ZQ_TRUNCATE)
            platform |= O_TRUNC;
    } else if (!(flags & ZQ_READ)) {
        platform |= O_CREAT;
    }
    if (flags & ZQ_NEW)
        platform |= O_CREAT | O_EXCL;
    // Whatever may make or write a file never goes through a link at its name
    // (with O_EXCL the system refuses one anyway).
    if (platform & O_CREAT)
        platform |= O_NOFOLLOW;
    mode_t mode = (flags & ZQ_PRIVATE) ? new_private_file_mode : new_file_mode;
    return regular_only(open(path, platform, mode));
}

zq_unix_file_class* zq_open_file(const char* path, int flags)
{
    int descriptor = zq_open_descriptor(path, flags);
    if (descriptor < 0)
        return nullptr;
    return new zq_unix_file_class(descriptor);
}

int zq_open_own_file(const char* path, int flags)
{
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    int platform = access_mode(flags) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    if ((flags & ZQ_WRITE) && (flags & ZQ_APPEND))
        platform |= O_APPEND;
    int descriptor = open(path, platform);
    if (descriptor < 0 && errno == ENOENT && (flags & ZQ_WRITE))
        return zq_open_descriptor(path, flags | ZQ_NEW);
    if (descriptor < 0)
        return -1;
    struct stat info = {};
    if (fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode) && (info.st_nlink != 1 || info.st_uid != geteuid())) {
        // Another name of the same file could be anywhere: it is not the program's own.
        close(descriptor);
        errno = EPERM;
        return -1;
    }
    descriptor = regular_only(descriptor);
    if (descriptor >= 0 && (flags & ZQ_WRITE) && (flags & ZQ_TRUNCATE) && ftruncate(descriptor, 0) != 0) {
        int error = errno;
        close(descriptor);
        errno = error;
        return -1;
    }
    return descriptor;
}

zq_str zq_open_trouble(const char* path, int error)
{
    struct stat info;
    if (path && lstat(path, &info) == 0) {
        if (S_ISLNK(info.st_mode))
            return zq_str("a symbolic link is there, which is not followed");
        if (!S_ISREG(info.st_mode) && (error == EINVAL || error == EISDIR || error == ENXIO || error == EEXIST))
            return zq_str("it is not a regular file");
        if (error == EEXIST)
            return zq_str("a file of that name is there already");
        if (error == EPERM && info.st_nlink != 1)
            return zq_str("the file there has other names (hard links)");
        if (error == EPERM && info.st_uid != geteuid())
            return zq_str("the file there belongs to another user");
    }
    return zq_error_text(error);
}

zq_read_file_class* zq_open_read_file(const char* path, zq_file_status& status)
{
    if (!path) {
        errno = EINVAL;
        return nullptr;
    }
    // Opened without waiting, and left so: a regular file's reads never wait
    // on that flag, and the read file takes it off should one ever refuse.
    // That saves two calls per file where thousands are read.
    int descriptor = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat info = {};
    if (!keep_regular(descriptor, info))
        return nullptr;
    status = zq_status_of(info);
    return new zq_read_file_class(descriptor, static_cast<int64_t>(info.st_size));
}

FILE* zq_open_text_file(const char* path)
{
    int descriptor = zq_open_descriptor(path, ZQ_READ);
    if (descriptor < 0)
        return nullptr;
    FILE* file = fdopen(descriptor, "r");
    if (!file)
        close(descriptor);
    return file;
}

bool zq_unlink(const char* path)
{
    return path && unlink(path) == 0;
}

bool zq_mkdir(const char* path)
{
    return mkdir(path, new_directory_mode) == 0;
}

bool zq_rmdir(const char* path)
{
    return rmdir(path) == 0;
}

bool zq_chdir(const char* path)
{
    return chdir(path) == 0;
}

bool zq_get_file_status(const char* path, zq_file_status& out)
{
    struct stat info;
    if (stat(path, &info) != 0) {
        out.is_directory = 0;
        return false;
    }
    out = zq_status_of(info);
    return true;
}

bool zq_get_change_stamp(const char* path, zq_change_stamp& out)
{
    struct stat info;
    if (!path || stat(path, &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    out.device = static_cast<uint64_t>(info.st_dev);
    out.inode = static_cast<uint64_t>(info.st_ino);
    out.size = static_cast<uint64_t>(info.st_size);
    out.modified_ns = int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    out.changed_ns = int64_t(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
    return true;
}

uint64_t zq_free_disk_space(const char* path)
{
    struct statfs info;
    if (statfs(path, &info) != 0)
        return unknown_free_space;
    return static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_bsize);
}

bool zq_truncate(const char* path, int64_t length)
{
    return truncate(path, static_cast<off_t>(length)) == 0;
}

void zq_sanitize_name(char* text)
{
    if (!text)
        return;
    if (strcmp(text, ".") == 0)
        strcpy(text, "_");
    else if (strcmp(text, "..") == 0)
        strcpy(text, "__");
}

zq_str zq_error_text(int error)
{
    char buffer[128];
    // The GNU form: the text may be a static string rather than the buffer.
    return zq_str(strerror_r(error, buffer, sizeof buffer));
}
