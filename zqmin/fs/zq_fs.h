#pragma once
#include <cstdint>
#include <cstdio>
#include <vector>
#include "zqmin/string/zq_str.h"

class zq_unix_file_class;

// Open flags, a bit set. ZQ_NEW: the file is made new, and the open fails when
// anything (a file, a link, even a dangling one) has the name already.
// ZQ_PRIVATE: a file made by the open is readable and writable by its owner
// only (for files that hold a secret).
enum zq_open_flags { ZQ_READ = 1, ZQ_WRITE = 2, ZQ_APPEND = 4, ZQ_TRUNCATE = 8, ZQ_NEW = 16, ZQ_PRIVATE = 32 };

struct zq_file_status {
    uint32_t modified = 0;
    uint32_t accessed = 0;
    uint32_t changed = 0;
    uint32_t is_directory = 0;
    uint32_t is_regular = 0;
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
    // Parallel to files: 1 when the entry is known to be a regular file (from
    // the directory itself or from its status), 0 when it may be anything else.
    std::vector<uint8_t> regular;
};

// For the program's own fixed path pieces only (see paths.cpp); every other
// wrapper takes its path as it is.
char* zq_translate_path(const char* path, char* out, int size);
// The one rule for every file the program opens or makes:
// - it opens regular files only (a FIFO, a device or a directory is refused
//   without waiting on it: errno EINVAL, EISDIR for a directory);
// - writing never goes through a symbolic link at the name (errno ELOOP), and a
//   file it makes is new, with the mode ZQ_PRIVATE asks for.
// Null (and errno) when it can't.
zq_unix_file_class* zq_open_file(const char* path, int flags);
// The same, as a descriptor (-1 and errno), for callers that need one.
int zq_open_descriptor(const char* path, int flags);
// A file of the program's own that it writes again and again (its lock file,
// its log): an existing one is taken only when it is a regular file that is not
// a symbolic link, has this one name and belongs to this user; a missing one is
// made new (ZQ_NEW). -1 and errno otherwise.
int zq_open_own_file(const char* path, int flags);
// Why a file could not be opened or made at path, in words for a line: what
// stands there when that is the cause ("is a symbolic link; it is not
// followed", "is not a regular file", ...), else the system's words for error.
zq_str zq_open_trouble(const char* path, int error);
// A regular file opened for reading alone by the same rule, with its status
// (size and times) read once from the open descriptor; null and errno when it
// can't be. See zq_read_file_class.
class zq_read_file_class;
zq_read_file_class* zq_open_read_file(const char* path, zq_file_status& status);
// A text file opened for reading by the same rule (null and errno).
FILE* zq_open_text_file(const char* path);
bool zq_get_change_stamp(const char* path, zq_change_stamp& out);
bool zq_unlink(const char* path);
bool zq_mkdir(const char* path);
bool zq_rmdir(const char* path);
bool zq_chdir(const char* path);
// The working directory (at most 4096 bytes): 1, or 0 with out empty and errno
// set when it can't be named (it was removed, or a directory above it can't be
// read).
int zq_get_cwd(zq_str& out);
// The directory the program keeps its files in: the working directory without
// a trailing '/' (so the root gives ""). When the working directory can't be
// named it is ".", so that every path made from it still lies inside it
// (where nothing can be made once it is gone) and never in the root.
void zq_get_base_dir(zq_str& out);
int zq_full_path(const char* path, zq_str& out);
bool zq_get_file_status(const char* path, zq_file_status& out);
// False (errno telling why) when the directory can't be opened or searched.
bool zq_get_directory(const char* path, zq_dir_listing& listing, bool with_status);
// Whether zq_get_directory would list the directory, found without reading a
// single entry of it (so it costs the same for a folder of any size).
bool zq_can_list_directory(const char* path);
void zq_sort_directory(zq_dir_listing& listing, int key);
bool zq_make_path(const char* path);
// Makes the directory (and its parents) when missing and checks that a file
// can be made in it: 0, or the errno of what failed.
int zq_make_writable_directory(const char* path);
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
