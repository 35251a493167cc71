#pragma once
#include <cstdint>
#include <vector>
#include "zqmin/string/zq_str.h"

class zq_unix_file_class;

// Open flags, a bit set.
enum zq_open_flags { ZQ_READ = 1, ZQ_WRITE = 2, ZQ_APPEND = 4, ZQ_TRUNCATE = 8 };

struct zq_file_status {
    uint32_t modified = 0;
    uint32_t accessed = 0;
    uint32_t changed = 0;
    uint32_t is_directory = 0;
    uint64_t size = 0;
};

// What changes whenever a file's bytes do: which file it is, its size and the
// times of its last data and status change, to the nanosecond. The status
// change time can't be set back, so equal stamps mean an unwritten file.
struct zq_change_stamp {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t modified_ns = 0;
    int64_t changed_ns = 0;
    bool operator==(const zq_change_stamp& other) const = default;
};

struct zq_dir_listing {
    zq_dir_listing();
    std::vector<zq_str> files;
    std::vector<zq_str> directories;
    std::vector<zq_file_status> status;   // parallel to files
};

// For the program's own fixed path pieces only (see paths.cpp); every other
// wrapper takes its path as it is.
char* zq_translate_path(const char* path, char* out, int size);
zq_unix_file_class* zq_open_file(const char* path, int flags);
bool zq_get_change_stamp(const char* path, zq_change_stamp& out);
bool zq_unlink(const char* path);
bool zq_mkdir(const char* path);
bool zq_rmdir(const char* path);
bool zq_chdir(const char* path);
int zq_get_cwd(zq_str& out);
int zq_full_path(const char* path, zq_str& out);
bool zq_get_file_status(const char* path, zq_file_status& out);
bool zq_get_directory(const char* path, zq_dir_listing& listing, bool with_status);
void zq_sort_directory(zq_dir_listing& listing, int key);
bool zq_make_path(const char* path);
int zq_split_path(const char* path, zq_str& directory, zq_str& base, zq_str& extension);
void zq_relative_path(const char* path, zq_str& out);
uint64_t zq_free_disk_space(const char* path);
// Renames source to destination, replacing it, also across file systems (by a
// copy; one that falls short leaves the source and no destination): 0, or the
// errno of the failure.
int zq_rename(const char* source, const char* destination);
// Renames source to destination only if destination does not exist, in one
// step: 0, or the errno (EEXIST when the name is taken). EXDEV, EINVAL, ENOSYS
// or EOPNOTSUPP: the file system can't do that (the caller claims the name and
// moves some other way).
int zq_rename_exclusive(const char* source, const char* destination);
bool zq_truncate(const char* path, int64_t length);
// The system's own words for an errno value ("No space left on device").
zq_str zq_error_text(int error);
void zq_sanitize_name(char* text);
