// Crash-safe saving: the new contents go to "<path>.tmp-<process id>" and
// replace the file only once they are whole and on disk. The temporary name is
// one no user would give a backup, and tells which process wrote it.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <exception>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zqmin/file/zq_file.h"
#include "zqmin/fs/zq_fs.h"
#include "zqmin/memory/zq_memory.h"
#include "zqmin/string/zq_str.h"

// Passes everything to the temporary file and remembers any write or seek that
// did not fully succeed.
class zq_safe_file::checked_file : public zq_file {
public:
    explicit checked_file(zq_unix_file_class* file) : inner(file) {}
    ~checked_file() override { delete inner; }

    void flush() override { inner->flush(); }
    int read(void* buffer, int count) override { return inner->read(buffer, count); }
    int write(const void* buffer, int count) override {
        errno = 0;
        int written = inner->write(buffer, count);
        // A write that stores less without an error of its own: the disk is full.
        if (written != count && count > 0) fail(written >= 0 && errno == 0 ? ENOSPC : errno);
        return written;
    }
    int64_t seek(int64_t position) override {
        int64_t reached = inner->seek(position);
        if (reached != position) fail(errno);
        return reached;
    }
    int64_t size() override { return inner->size(); }
    int64_t tell() override { return inner->tell(); }

    // Flushes and forces the data to disk; false when anything went wrong.
    bool finish() {
        inner->flush();
        if (!inner->sync()) fail(errno);
        return !failed;
    }

    // The first failure is the one that tells why.
    void fail(int error) {
        if (!failed) cause = error;
        failed = true;
    }

    bool failed = false;
    int cause = 0;

private:
    zq_unix_file_class* inner;
};

int zq_sync_directory(const char* directory) {
    int fd = open(directory && *directory ? directory : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno ? errno : EIO;
    int cause = fsync(fd) == 0 ? 0 : (errno ? errno : EIO);
    close(fd);
    return cause;
}

// Makes the rename itself durable: without syncing the directory, a crash right
// after a save could bring back the old name's entry.
int zq_sync_directory_of(const char* path) {
    std::string directory(path ? path : "");
    size_t slash = directory.find_last_of('/');
    directory = slash == std::string::npos ? std::string(".") : directory.substr(0, slash + 1);
    return zq_sync_directory(directory.c_str());
}

int zq_sync_file(const char* path) {
    int fd = zq_open_descriptor(path, ZQ_READ);
    if (fd < 0) return errno ? errno : EIO;
    int cause = fsync(fd) == 0 ? 0 : (errno ? errno : EIO);
    close(fd);
    return cause;
}

bool zq_process_gone(long pid) {
    return pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

static const char* const temp_marker = ".tmp-";

// Saves of this process that did not replace their file.
static std::atomic<unsigned> failed_saves{0};

unsigned zq_safe_file::failed_count() { return failed_saves.load(); }

void zq_safe_file::count_failure() { failed_saves.fetch_add(1); }

std::string zq_safe_file::temp_path_for(const char* target) {
    return std::string(target ? target : "") + temp_marker + std::to_string(getpid());
}

// The process id a temporary name of the target carries, or 0 when the name is
// no such temporary name.
static long temp_owner(const std::string& base, const char* name) {
    size_t length = base.size() + std::strlen(temp_marker);
    if (std::strncmp(name, base.c_str(), base.size()) != 0 ||
        std::strncmp(name + base.size(), temp_marker, std::strlen(temp_marker)) != 0)
        return 0;
    const char* digits = name + length;
    if (*digits < '1' || *digits > '9' || std::strlen(digits) > 10) return 0;
    char* end = nullptr;
    long owner = std::strtol(digits, &end, 10);
    return *end == 0 ? owner : 0;
}

void zq_safe_file::remove_stale_temps(const char* target) {
    if (!target || !*target) return;
    std::string whole(target);
    size_t slash = whole.find_last_of('/');
    std::string directory = slash == std::string::npos ? std::string(".") : whole.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? whole : whole.substr(slash + 1);
    if (base.empty()) return;
    DIR* listing = opendir(directory.c_str());
    if (!listing) return;
    std::string prefix = slash == std::string::npos ? std::string() : directory;
    while (dirent* entry = readdir(listing)) {
        long owner = temp_owner(base, entry->d_name);
        // Left by a save that never ended: its process is gone. A save that is
        // running in another process keeps its file.
        if (owner <= 0 || owner == getpid() || !zq_process_gone(owner)) continue;
        unlink((prefix + entry->d_name).c_str());
    }
    closedir(listing);
}

zq_safe_file::zq_safe_file(const char* target, int open_flags)
    : path(nullptr), temp_path(nullptr), file(nullptr), plain(nullptr),
      uncaught_at_start(std::uncaught_exceptions()), writing((open_flags & ZQ_WRITE) != 0), committed(false),
      error(0) {
    if (!target) {
        error = EINVAL;
        return;
    }
    path = zq_strdup(target);
    if (!(open_flags & ZQ_WRITE)) {
        // Reading only: the file stays where it is.
        plain = zq_open_file(path, open_flags);
        if (!plain) error = errno;
        return;
    }
    remove_stale_temps(target);
    temp_path = zq_strdup(temp_path_for(target).c_str());
    // A plain file under this process's own temporary name was left by an
    // earlier process that had the same id; anything else there (a link above
    // all) is no file of ours and is left alone.
    struct stat left;
    if (lstat(temp_path, &left) == 0 && S_ISREG(left.st_mode)) unlink(temp_path);
    // The temporary file is always made new, never through a link or over
    // another file: a save writes the whole contents.
    zq_unix_file_class* opened = zq_open_file(temp_path, (open_flags & ~ZQ_TRUNCATE) | ZQ_WRITE | ZQ_NEW);
    if (opened) {
        file = new checked_file(opened);
        return;
    }
    error = errno ? errno : EIO;
    struct stat there;
    // What stands in the way is named, not just the system's words for it.
    if (lstat(temp_path, &there) == 0)
        trouble = std::string(temp_path) + ": " + zq_open_trouble(temp_path, error).c_str();
}

zq_safe_file::~zq_safe_file() {
    if (!commit() && writing) count_failure();
    delete plain;
    zq_free(path);
    zq_free(temp_path);
}

bool zq_safe_file::commit() {
    if (!file) return committed;
    bool whole = file->finish() && std::uncaught_exceptions() <= uncaught_at_start;
    if (!whole && !error) error = file->cause;
    delete file;
    file = nullptr;
    if (whole) {
        int cause = zq_rename(temp_path, path);
        committed = cause == 0;
        if (!committed) error = cause;
    }
    if (!committed) zq_unlink(temp_path);
    else zq_sync_directory_of(path);
    return committed;
}

zq_file* zq_safe_file::getFile() {
    if (file) return file;
    return plain;
}

void zq_safe_file::abandon() {
    if (file) file->failed = true;
}

int zq_safe_file::cause() const {
    if (!error && file && file->failed) return file->cause;
    return error;
}

const char* zq_safe_file::reason() const {
    if (!trouble.empty()) return trouble.c_str();
    if (int failure = cause()) return strerror(failure);
    // Given up by the writer itself: what it had to write could not be put together.
    return "not written whole";
}

bool zq_safe_file::ok() const {
    if (file) return !file->failed;
    return plain != nullptr;
}
