#include "zqmin/fs/zq_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <cstring>
#include "zqmin/file/zq_file.h"

// New files and directories get every permission the umask allows, except that
// files are never executable and directories never get the special bits.
static const mode_t new_file_mode = 0666;
static const mode_t new_directory_mode = 0777;

// Reported when the free space can't be queried, so that a failed query never
// looks like a full disk.
static const uint64_t unknown_free_space = 16777215ULL * 65535ULL;

zq_unix_file_class* zq_open_file(const char* path, int flags)
{
    int platform = O_CREAT;
    if (flags & ZQ_APPEND)
        platform |= O_APPEND;
    if (flags & ZQ_TRUNCATE)
        platform |= O_TRUNC;
    if (flags & ZQ_WRITE)
        platform |= (flags & ZQ_READ) ? O_RDWR : O_WRONLY;
    else if (flags & ZQ_READ)
        platform = O_RDONLY;
    else
        platform = O_RDONLY | O_CREAT;

    // The path is taken as it is: ':' and '\\' are ordinary characters of a
    // name here (a working directory, a shared file, a typed path).
    if (!path)
        return nullptr;
    int descriptor = open(path, platform, new_file_mode);
    if (descriptor < 0)
        return nullptr;
    return new zq_unix_file_class(descriptor);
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
    out.modified = static_cast<uint32_t>(info.st_mtime);
    out.accessed = static_cast<uint32_t>(info.st_atime);
    out.changed = static_cast<uint32_t>(info.st_ctime);
    out.is_directory = S_ISDIR(info.st_mode) ? 1 : 0;
    out.size = static_cast<uint64_t>(info.st_size);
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
