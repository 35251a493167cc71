// Crash-safe saving: the new contents go to "<path>.bak" and replace the file
// only once they are whole and on disk.
#include <string>
#include <exception>

#include <fcntl.h>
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
        int written = inner->write(buffer, count);
        if (written != count && count > 0) failed = true;
        return written;
    }
    int64_t seek(int64_t position) override {
        int64_t reached = inner->seek(position);
        if (reached != position) failed = true;
        return reached;
    }
    int64_t size() override { return inner->size(); }
    int64_t tell() override { return inner->tell(); }

    // Flushes and forces the data to disk; false when anything went wrong.
    bool finish() {
        inner->flush();
        if (!inner->sync()) failed = true;
        return !failed;
    }

    bool failed = false;

private:
    zq_unix_file_class* inner;
};

// Makes the rename itself durable: without syncing the directory, a crash right
// after a save could bring back the old name's entry.
static void sync_directory_of(const char* path) {
    std::string directory(path);
    size_t slash = directory.find_last_of('/');
    directory = slash == std::string::npos ? std::string(".") : directory.substr(0, slash + 1);
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

zq_safe_file::zq_safe_file(const char* target, int open_flags)
    : path(nullptr), temp_path(nullptr), file(nullptr), plain(nullptr),
      uncaught_at_start(std::uncaught_exceptions()), committed(false) {
    if (!target) return;
    // Opening translates path forms but renaming does not, so work on the
    // platform form throughout.
    char translated[4096];
    zq_translate_path(target, translated, sizeof translated);
    target = translated;
    path = zq_strdup(target);
    if (!(open_flags & ZQ_WRITE)) {
        // Reading only: the file stays where it is.
        plain = zq_open_file(path, open_flags);
        return;
    }
    zq_str temp(target);
    temp.append(".bak");
    temp_path = zq_strdup(temp.c_str());
    // The temporary file always starts empty: a save writes the whole contents.
    zq_unix_file_class* opened = zq_open_file(temp_path, open_flags | ZQ_WRITE | ZQ_TRUNCATE);
    if (opened) file = new checked_file(opened);
}

zq_safe_file::~zq_safe_file() {
    commit();
    delete plain;
    zq_free(path);
    zq_free(temp_path);
}

bool zq_safe_file::commit() {
    if (!file) return committed;
    bool whole = file->finish() && std::uncaught_exceptions() <= uncaught_at_start;
    delete file;
    file = nullptr;
    committed = whole && zq_rename(temp_path, path) == 0;
    if (!committed) zq_unlink(temp_path);
    else sync_directory_of(path);
    return committed;
}

zq_file* zq_safe_file::getFile() {
    if (file) return file;
    return plain;
}

void zq_safe_file::abandon() {
    if (file) file->failed = true;
}

bool zq_safe_file::ok() const {
    if (file) return !file->failed;
    return plain != nullptr;
}
