#pragma once
#include <cstdarg>
#include <cstdint>
#include <string>

// The one byte-stream abstraction: disk files, memory buffers, the console and
// sockets. Integers are little-endian. Positions and sizes are 64-bit so that no
// size arithmetic wraps near 4 GiB; read and write counts are ints.
class zq_file {
public:
    virtual ~zq_file() {}
    virtual void flush() {}
    virtual int read(void* buffer, int count) = 0;
    virtual int write(const void* buffer, int count) = 0;
    virtual int64_t seek(int64_t position) = 0;
    virtual int64_t size() = 0;
    virtual int64_t tell() = 0;
    virtual int fill(int byte, int64_t count);
    virtual void* data_pointer(int64_t offset) { (void)offset; return nullptr; }
    virtual bool has_data_pointer() { return false; }

    int write_8(uint8_t value);
    int write_16(uint16_t value);
    int write_32(uint32_t value);
    int write_64(uint64_t value);
    int write_float(float value);
    uint8_t read_8();
    uint16_t read_16();
    uint32_t read_32();
    uint64_t read_64();
    float read_float();
    void readAll(void* buffer, int count);

    // The library's own formatting engine writing to this file.
    int vprintf(const char* format, va_list args);
    int printf(const char* format, ...);
};

// A memory file over a buffer it does not own. With a grow step the buffer is
// reallocated (zq_realloc) as needed; whoever takes the buffer frees it (zq_free).
class zq_ram_file_class : public zq_file {
public:
    zq_ram_file_class(void* buffer, int size, int grow_step);
    void reset(void* buffer, int size, int grow_step);
    char* buffer() { return buf; }
    int get_capacity() const { return capacity; }
    // Gives back the capacity beyond the data written (a growing file takes whole
    // steps); the buffer may move.
    void fit();
    virtual zq_ram_file_class* clone();

    int read(void* buffer, int count) override;
    int write(const void* buffer, int count) override;
    int64_t seek(int64_t position) override;
    int64_t size() override { return data_size; }
    int64_t tell() override { return position; }
    void* data_pointer(int64_t offset) override { return buf + offset; }
    bool has_data_pointer() override { return true; }

private:
    bool grow_to(int64_t needed);
    char* buf;
    int capacity;
    int position;
    int grow;
    int data_size;
};

// One POSIX descriptor; closed by the destructor.
class zq_unix_file_class : public zq_file {
public:
    explicit zq_unix_file_class(int descriptor);
    ~zq_unix_file_class() override;
    int descriptor() const { return fd; }
    int read(void* buffer, int count) override;
    int write(const void* buffer, int count) override;
    int64_t seek(int64_t position) override;
    int64_t size() override;
    int64_t tell() override;
    bool sync();                    // fsync
    // Starts writing [offset, offset + length) to the disk without waiting
    // for it, so that a sync later has less to wait for; only a hint.
    void startWriteback(int64_t offset, int64_t length);

private:
    int fd;
};

// A regular file opened for reading alone (zq_open_read_file), read at a
// position of its own (pread), so that going back to its start, as each media
// importer does, costs no system call. Its size is the one its status gave at
// the open. Writing fails.
class zq_read_file_class : public zq_file {
public:
    zq_read_file_class(int descriptor, int64_t size);
    ~zq_read_file_class() override;
    zq_read_file_class(const zq_read_file_class&) = delete;
    zq_read_file_class& operator=(const zq_read_file_class&) = delete;
    int descriptor() const { return fd; }
    int read(void* buffer, int count) override;
    int write(const void*, int) override { return -1; }
    int64_t seek(int64_t position) override;
    int64_t size() override { return length; }
    int64_t tell() override { return pos; }

private:
    int fd;
    int64_t length;
    int64_t pos = 0;
    bool blocking = false;
};

// The console: reads standard input, writes standard output (flushing stdio first
// so that output stays in order).
class zq_debug_file_class : public zq_file {
public:
    int read(void* buffer, int count) override;
    int write(const void* buffer, int count) override;
    int64_t seek(int64_t) override { return 0; }
    int64_t size() override { return 0; }
    int64_t tell() override { return 0; }
};
extern zq_file* zq_debug_output;

// A write-back buffer in front of another file, which it owns.
class zq_buffered_file_class : public zq_file {
public:
    zq_buffered_file_class(zq_file* inner, int buffer_size, int64_t start_position);
    ~zq_buffered_file_class() override;
    void flush() override;
    int read(void* buffer, int count) override;
    int write(const void* buffer, int count) override;
    int64_t seek(int64_t position) override { pos = position; return pos; }
    int64_t size() override;
    int64_t tell() override { return pos; }
    void* data_pointer(int64_t offset) override;
    bool has_data_pointer() override { return inner->has_data_pointer(); }

private:
    bool write_window();
    zq_file* inner;
    char* buf;
    int buf_size;
    int64_t win_start;
    int64_t win_end;
    int64_t pos;
    bool dirty;
};

// True when no process of that id runs, so that a temporary file named after it
// is a leftover of a process that ended before it could finish.
bool zq_process_gone(long pid);

// Makes a new, renamed or removed entry of the directory that holds path
// durable (fsync of the directory): 0, or the errno of what failed.
int zq_sync_directory_of(const char* path);
// The same for the entries of the directory itself.
int zq_sync_directory(const char* directory);
// Forces the bytes of the regular file at path to the disk (fsync through a
// descriptor of its own): 0, or the errno of what failed.
int zq_sync_file(const char* path);

// Crash-safe rewrite of a file. Opened for writing, the data goes to a temporary
// name beside the file ("<path>.tmp-<process id>"; temporary files of the same
// path left by processes that are gone are removed first); the destructor
// flushes and fsyncs it and renames it over the real name only when every write
// succeeded, so a failed or interrupted save leaves the previous file whole. Opened for reading only, the
// file is opened in place and never moved.
class zq_safe_file {
public:
    zq_safe_file(const char* path, int open_flags);
    virtual ~zq_safe_file();
    zq_file* getFile();
    // Gives up the save: the temporary file is removed and the old file stays.
    void abandon();
    // True while every write so far succeeded.
    bool ok() const;
    // Ends a save now: flush, fsync, rename over the real name. True only when the
    // new contents replaced the file; false leaves the old file whole. The
    // destructor does the same for a save not committed explicitly.
    bool commit();
    // Why the file could not be opened or the save failed, as the system words
    // it ("Permission denied", "No space left on device", ...).
    const char* reason() const;
    // The same as an errno value; 0 when no system call failed.
    int cause() const;

    // How many saves of this process so far did not replace their file (the
    // save was opened for writing and never committed), with those counted by
    // count_failure: a program tells from it whether a save failed while it
    // stopped.
    static unsigned failed_count();
    // Counts a save that was refused before anything was written.
    static void count_failure();

    // The temporary name this process writes a save of the path under.
    static std::string temp_path_for(const char* path);
    // Removes the temporary files of the path that processes now gone left.
    static void remove_stale_temps(const char* path);

private:
    class checked_file;
    char* path;
    char* temp_path;
    checked_file* file;
    zq_file* plain;
    int uncaught_at_start;
    bool writing;
    bool committed;
    int error;
    std::string trouble;
};

// Copies count bytes (every byte to the end when negative) from the source's
// position to the destination's, inside the kernel where it can, else through a
// buffer; both positions advance. True when all of them arrived.
bool zq_copy_file_data(zq_unix_file_class* source, zq_unix_file_class* destination, int64_t count);
bool zq_append_file(const char* destination, const char* source);
// Moves the last count bytes of source into destination (made or truncated),
// cutting them off the source only once the destination has them on disk.
bool zq_move_file_tail(const char* source, const char* destination, int64_t count);
// Copies the whole source into destination, opened with the flags (ZQ_WRITE
// and ZQ_TRUNCATE to replace what stands there, or ZQ_WRITE and ZQ_NEW when
// nothing may), and forces the copy to disk: 0, or the errno of what failed; a
// copy that fails leaves no destination of its own behind.
int zq_copy_synced(const char* source, const char* destination, int flags);
