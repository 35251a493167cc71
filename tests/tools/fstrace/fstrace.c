/* A test tool, preloaded into the client (LD_PRELOAD): it records, in order,
 * what the client does to the files below a chosen directory (opens, writes,
 * copies, truncations, syncs, renames, unlinks, directories made and removed),
 * so that a test can replay the record against a model of which writes a power
 * cut would keep; it can fail opens and reads of a chosen file for a while
 * (EMFILE, EIO), and stop the client for good at a chosen step so that the
 * test can kill it there.
 *
 * Set by the environment (read once, at load):
 *   FSTRACE_ROOT   only paths below these directories count (required; a
 *                  colon between two);
 *   FSTRACE_LOG    the record, one line per event (appended);
 *   FSTRACE_COPY   a rename onto a name ending so keeps a copy of the file's
 *                  bytes in FSTRACE_LOG.<event number> (the records saved);
 *   FSTRACE_ARM    "<op>:<text>[:<n>]": faults and the stop count only after
 *                  the n-th (1st) event of that op whose path holds the text;
 *   FSTRACE_FAIL   "<ops>:<errno>:<ms>:<text>": opens and/or reads ("open",
 *                  "read", comma separated) of paths holding the text fail
 *                  with that errno (a number) for ms milliseconds from the
 *                  first one that would;
 *   FSTRACE_STOP   "<before|after>:<op>:<text>[:<n>]": the n-th (1st) such
 *                  event writes its line to FSTRACE_STOPPED and the calling
 *                  thread waits there (up to ten minutes) to be killed.
 *
 * Line forms (paths absolute, "-" for none; ino is "device:inode"):
 *   <n> open <fd> <ino> <created> <truncated> <dir> <size before> <path>
 *   <n> write <ino> <offset> <length>
 *   <n> copy <ino> <offset> <length>           (into the file, from another)
 *   <n> trunc <ino> <length>
 *   <n> fsync <ino> <dir> <path>
 *   <n> rename <ino> <from> <to>
 *   <n> unlink <ino> <path>
 *   <n> mkdir <path>  /  <n> rmdir <path>
 *   <n> fail <op> <errno> <path>
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

/* A descriptor at or above this number still works for the client but is not tracked, so its
   writes and syncs go unrecorded. */
#define MAX_FDS 65536
#define MAX_LINE 8192
#define STOP_WAIT_SECONDS 600

/* One open descriptor. A null path marks a free slot. Both texts are fixed at open: after a rename
   the path is still the old one, while ino goes on naming the same file. */
struct tracked {
    char* path;
    char ino[48];
    int dir;
};

/* Guards the table, the counters and the order of the log. It is not recursive, so code holding it
   must use the real_ pointers: a call to one of the wrappers below could wait for itself. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static struct tracked fds[MAX_FDS];
/* Number of the last event. It advances only in emit, with the lock held, which lets a rename know
   its own number beforehand. */
static unsigned long long seq;
static int log_fd = -1;
#define MAX_ROOTS 4
static char roots[MAX_ROOTS][PATH_MAX];
static int root_count;
static char log_path[PATH_MAX];
static const char* copy_suffix;
static char arm_op[32], arm_text[PATH_MAX];
/* Starts armed, so without FSTRACE_ARM faults and stops count from the first event. */
static int armed = 1, arm_nth, arm_seen;
static char fail_ops[64], fail_text[PATH_MAX];
static int fail_errno, fail_ms;
/* Set by the first operation that is made to fail and never cleared, so there is one failure
   window per process. */
static int fail_started;
static struct timespec fail_start;
static char stop_when[16], stop_op[32], stop_text[PATH_MAX];
static int stop_nth, stop_seen;
static const char* stopped_path;

static int (*real_open)(const char*, int, ...);
static int (*real_openat)(int, const char*, int, ...);
static ssize_t (*real_read)(int, void*, size_t);
static ssize_t (*real_pread)(int, void*, size_t, off_t);
static ssize_t (*real_write)(int, const void*, size_t);
static ssize_t (*real_pwrite)(int, const void*, size_t, off_t);
static ssize_t (*real_copy_file_range)(int, off_t*, int, off_t*, size_t, unsigned int);
static int (*real_ftruncate)(int, off_t);
static int (*real_truncate)(const char*, off_t);
static int (*real_fsync)(int);
static int (*real_fdatasync)(int);
static int (*real_rename)(const char*, const char*);
static int (*real_renameat2)(int, const char*, int, const char*, unsigned int);
static int (*real_unlink)(const char*);
static int (*real_mkdir)(const char*, mode_t);
static int (*real_rmdir)(const char*);
static int (*real_close)(int);

/* RTLD_NEXT finds the definition that follows this library in the search order. A plain call by
   name would come back to the wrapper here. */
static void* next_symbol(const char* name) { return dlsym(RTLD_NEXT, name); }

static void resolve(void) {
    /* real_close is assigned last, so once it is set the others have been looked up too. Each
       wrapper calls this first, because other libraries may open files before the constructor
       below has run. */
    if (real_close) return;
    real_open = next_symbol("open");
    real_openat = next_symbol("openat");
    real_read = next_symbol("read");
    real_pread = next_symbol("pread");
    real_write = next_symbol("write");
    real_pwrite = next_symbol("pwrite");
    real_copy_file_range = next_symbol("copy_file_range");
    real_ftruncate = next_symbol("ftruncate");
    real_truncate = next_symbol("truncate");
    real_fsync = next_symbol("fsync");
    real_fdatasync = next_symbol("fdatasync");
    real_rename = next_symbol("rename");
    real_renameat2 = next_symbol("renameat2");
    real_unlink = next_symbol("unlink");
    real_mkdir = next_symbol("mkdir");
    real_rmdir = next_symbol("rmdir");
    real_close = next_symbol("close");
}

static void copy_field(char* to, size_t size, const char* from, size_t length) {
    /* Text that does not fit is cut to size - 1 characters and is still terminated: a 16-byte
       field keeps 15. The size must not be 0. */
    if (length >= size) length = size - 1;
    memcpy(to, from, length);
    to[length] = 0;
}

/* "a:b:c..." split into up to count fields (the last one takes the rest). */
static int split(const char* text, char* fields[], size_t sizes[], int count) {
    int n = 0;
    while (n < count && text) {
        /* The last field looks for no colon, so a path text may contain some: "open:5:200:/a:b" in
           four fields ends with "/a:b". Fields that are absent keep what the caller put there,
           such as a default count of "1". */
        const char* colon = n + 1 < count ? strchr(text, ':') : NULL;
        size_t length = colon ? (size_t)(colon - text) : strlen(text);
        copy_field(fields[n], sizes[n], text, length);
        n++;
        text = colon ? colon + 1 : NULL;
    }
    return n;
}

__attribute__((constructor)) static void start(void) {
    resolve();
    const char* r = getenv("FSTRACE_ROOT");
    while (r && *r && root_count < MAX_ROOTS) {
        const char* colon = strchr(r, ':');
        char one[PATH_MAX];
        copy_field(one, sizeof one, r, colon ? (size_t)(colon - r) : strlen(r));
        /* A directory that cannot be resolved is not counted, and the next one takes its slot. The
           stored form has no symbolic links, to match what absolute produces. */
        if (realpath(one, roots[root_count])) root_count++;
        r = colon ? colon + 1 : NULL;
    }
    /* With no root, absolute turns down every path, and the wrappers then just pass calls on. */
    if (!root_count) return;
    const char* l = getenv("FSTRACE_LOG");
    if (l) {
        copy_field(log_path, sizeof log_path, l, strlen(l));
        /* Opened through the real call so that the log never enters the table of tracked files.
           Append mode puts each line at the end even when several processes share the log. */
        log_fd = real_open(l, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    copy_suffix = getenv("FSTRACE_COPY");
    const char* a = getenv("FSTRACE_ARM");
    if (a) {
        char nth[16] = "1";
        char* fields[] = {arm_op, arm_text, nth};
        size_t sizes[] = {sizeof arm_op, sizeof arm_text, sizeof nth};
        /* The operation and the text are required, the count is not. A count of 0 or one that is
           no number also means the first event. Only a usable setting disarms. */
        if (split(a, fields, sizes, 3) >= 2) {
            armed = 0;
            arm_nth = atoi(nth) > 0 ? atoi(nth) : 1;
        }
    }
    const char* f = getenv("FSTRACE_FAIL");
    if (f) {
        char number[16], ms[16];
        char* fields[] = {fail_ops, number, ms, fail_text};
        size_t sizes[] = {sizeof fail_ops, sizeof number, sizeof ms, sizeof fail_text};
        if (split(f, fields, sizes, 4) == 4) {
            fail_errno = atoi(number);
            fail_ms = atoi(ms);
        } else {
            /* split may have filled this field before running out of text; fault takes an empty
               one to mean that no failures are wanted. */
            fail_ops[0] = 0;
        }
    }
    const char* s = getenv("FSTRACE_STOP");
    stopped_path = getenv("FSTRACE_STOPPED");
    if (s) {
        char nth[16] = "1";
        char* fields[] = {stop_when, stop_op, stop_text, nth};
        size_t sizes[] = {sizeof stop_when, sizeof stop_op, sizeof stop_text, sizeof nth};
        /* With too few fields stop_nth stays 0, which the counter in stop_here never equals
           because it is raised before the comparison. */
        if (split(s, fields, sizes, 4) >= 3) stop_nth = atoi(nth) > 0 ? atoi(nth) : 1;
    }
}

/* The absolute form of a path (its directory resolved, the name kept), or
 * nothing when it lies outside the root. */
static int absolute(int dirfd, const char* path, char* out) {
    /* Only the directory part is resolved: the last name may not exist yet, or may be a link that
       unlink or rename acts on itself. With the root /data, "/data/x/../f" becomes "/data/f". The
       caller's buffer must hold PATH_MAX bytes. */
    char joined[PATH_MAX * 2];
    if (!path || !root_count) return 0;
    if (path[0] == '/') {
        snprintf(joined, sizeof joined, "%s", path);
    } else {
        char base[PATH_MAX];
        if (dirfd == AT_FDCWD) {
            if (!getcwd(base, sizeof base)) return 0;
        } else {
            char link[64];
            /* A path relative to a descriptor starts at that directory, whose name the kernel
               shows through this link. readlink adds no terminator, hence the byte kept free for
               it. */
            snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
            ssize_t n = readlink(link, base, sizeof base - 1);
            if (n < 0) return 0;
            base[n] = 0;
        }
        snprintf(joined, sizeof joined, "%s/%s", base, path);
    }
    size_t length = strlen(joined);
    while (length > 1 && joined[length - 1] == '/') joined[--length] = 0;
    char* slash = strrchr(joined, '/');
    char directory[PATH_MAX * 2];
    const char* name = slash + 1;
    /* The only slash is the leading one, as in "/f". Cutting there would leave an empty directory
       name. */
    if (slash == joined) {
        strcpy(directory, "/");
    } else {
        *slash = 0;
        /* If the directory does not exist, its name is kept as written and the real call is left
           to report the error. */
        if (!realpath(joined, directory)) memcpy(directory, joined, strlen(joined) + 1);
    }
    size_t head = strlen(directory), tail = strlen(name);
    int separate = strcmp(directory, "/") != 0;
    /* Leaves room for the terminator that is copied along with the name. */
    if (head + (size_t)separate + tail >= PATH_MAX) return 0;
    memcpy(out, directory, head);
    if (separate) out[head++] = '/';
    memcpy(out + head, name, tail + 1);
    for (int i = 0; i < root_count; i++) {
        size_t length = strlen(roots[i]);
        /* The character after the root must end the path or be a slash, so /data covers /data/f
           but not /database. */
        if (strncmp(out, roots[i], length) == 0 && (out[length] == 0 || out[length] == '/')) return 1;
    }
    return 0;
}

static void ino_of(const struct stat* st, char* out) {
    /* Two numbers of up to 20 digits, the colon and the terminator take 42 bytes, so the 48 in
       each caller's buffer are enough. */
    snprintf(out, 48, "%llu:%llu", (unsigned long long)st->st_dev, (unsigned long long)st->st_ino);
}

static int ino_of_path(const char* path, char* out) {
    struct stat st;
    /* lstat describes a link itself and not its target, as fits names that are renamed or
       unlinked. */
    if (lstat(path, &st) != 0) {
        snprintf(out, 48, "-");
        return 0;
    }
    ino_of(&st, out);
    return 1;
}

/* Takes any descriptor, negative ones included. Without the lock the answer is only a hint, since
   another thread may close the file right after. */
static struct tracked* tracked_fd(int fd) {
    return fd >= 0 && fd < MAX_FDS && fds[fd].path ? &fds[fd] : NULL;
}

/* The lock held: one event line. */
static unsigned long long emit(const char* format, ...) {
    char line[MAX_LINE];
    /* The number is used up even when no log is open. */
    unsigned long long n = ++seq;
    int used = snprintf(line, sizeof line, "%llu ", n);
    va_list args;
    va_start(args, format);
    used += vsnprintf(line + used, sizeof line - (size_t)used, format, args);
    va_end(args);
    /* vsnprintf returns the length it wanted, which may exceed the buffer. An event too long is
       cut so that the newline lands at index 8190 and 8191 bytes are written, keeping one event to
       a line. */
    if (used >= (int)sizeof line - 1) used = (int)sizeof line - 2;
    line[used++] = '\n';
    if (log_fd >= 0) real_write(log_fd, line, (size_t)used);
    return n;
}

static int matches(const char* op, const char* path, const char* want_op, const char* want_text) {
    /* An empty wanted operation means the setting is absent and matches nothing. The text may
       stand anywhere in the path, and an empty text matches every path. */
    return want_op[0] && strcmp(op, want_op) == 0 && path && strstr(path, want_text);
}

/* The lock held: the arming and the stop, for an event of op on path. */
static void after_event(const char* op, const char* path) {
    /* Matching events are counted only while unarmed, and nothing disarms again afterwards. */
    if (!armed && matches(op, path, arm_op, arm_text) && ++arm_seen == arm_nth) armed = 1;
}

static void stop_here(const char* when, const char* op, const char* path) {
    if (!armed || strcmp(when, stop_when) != 0 || !matches(op, path, stop_op, stop_text)) return;
    /* Only the n-th match stops; earlier and later ones pass. */
    if (++stop_seen != stop_nth) return;
    if (stopped_path) {
        int fd = real_open(stopped_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            char line[PATH_MAX + 64];
            int n = snprintf(line, sizeof line, "%s %s %s\n", when, op, path);
            real_write(fd, line, (size_t)n);
            real_close(fd);
        }
    }
    /* Other threads go on working and being recorded while this one stands still, so the caller
       must not rely on table entries it read before. */
    pthread_mutex_unlock(&lock);
    /* Bounded: the test kills the client long before. */
    for (int i = 0; i < STOP_WAIT_SECONDS * 10; i++) {
        /* 600 * 10 turns of a tenth of a second make the ten minutes. A signal can cut one nap
           short, but not the whole wait. */
        struct timespec tenth = {0, 100000000};
        nanosleep(&tenth, NULL);
    }
    /* The callers unlock after this returns, so the lock must be held again. */
    pthread_mutex_lock(&lock);
}

/* The lock held: whether a fault is injected into this op on path now. */
static int fault(const char* op, const char* path) {
    /* The operation is looked for inside the whole list, so "open,read" covers both without being
       split. */
    if (!armed || !fail_ops[0] || !path || !strstr(path, fail_text) || !strstr(fail_ops, op)) return 0;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (!fail_started) {
        fail_started = 1;
        fail_start = now;
    }
    /* The nanosecond part may be negative and corrects the seconds: from 10.9 s to 12.1 s is 2000
       - 800 = 1200 ms. With a window of 1000 ms that call succeeds again. */
    long long ms = (now.tv_sec - fail_start.tv_sec) * 1000LL + (now.tv_nsec - fail_start.tv_nsec) / 1000000;
    if (ms >= fail_ms) return 0;
    emit("fail %s %d %s", op, fail_errno, path);
    return 1;
}

static int opened(int dirfd, const char* path, int flags, mode_t mode, int at) {
    resolve();
    char full[PATH_MAX];
    if (!absolute(dirfd, path, full)) {
        if (at) return real_openat(dirfd, path, flags, mode);
        return real_open(path, flags, mode);
    }
    /* Held across the real open so that the log shows events in the order in which they took
       effect. */
    pthread_mutex_lock(&lock);
    if (fault("open", full)) {
        pthread_mutex_unlock(&lock);
        errno = fail_errno;
        return -1;
    }
    struct stat before;
    /* Has to come before the open, which may create the file or empty it. */
    int existed = lstat(full, &before) == 0;
    int fd = at ? real_openat(dirfd, path, flags, mode) : real_open(path, flags, mode);
    int saved = errno;
    if (fd >= 0 && fd < MAX_FDS) {
        struct stat st;
        /* The number may still carry a path if its last close did not pass through the wrapper
           below. Freeing null does nothing. */
        free(fds[fd].path);
        fds[fd].path = strdup(full);
        fds[fd].dir = 0;
        snprintf(fds[fd].ino, sizeof fds[fd].ino, "-");
        if (fstat(fd, &st) == 0) {
            ino_of(&st, fds[fd].ino);
            fds[fd].dir = S_ISDIR(st.st_mode);
        }
        /* A 100-byte file opened with O_TRUNC is logged with size 0 and the truncated mark 1;
           without the flag it is logged with 100. */
        long long size = existed && !(flags & O_TRUNC) ? (long long)before.st_size : 0;
        emit("open %d %s %d %d %d %lld %s", fd, fds[fd].ino, !existed && (flags & O_CREAT), (flags & O_TRUNC) != 0,
             fds[fd].dir, size, full);
        after_event("open", full);
    }
    pthread_mutex_unlock(&lock);
    errno = saved;
    return fd;
}

static mode_t mode_of(int flags, va_list args) {
    /* The caller passes a mode only with these flags, and reading an argument that was not passed
       is undefined. O_TMPFILE consists of several bits, hence the comparison with the whole mask. */
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
}

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_of(flags, args);
    va_end(args);
    return opened(AT_FDCWD, path, flags, mode, 0);
}
/* The large-file names are symbols of their own; calls made through them would go unrecorded
   without these aliases. */
int open64(const char* path, int flags, ...) __attribute__((alias("open")));
/* The C library's checked form of open, used when no mode is given. */
int __open_2(const char* path, int flags) { return opened(AT_FDCWD, path, flags, 0, 0); }
int __open64_2(const char* path, int flags) __attribute__((alias("__open_2")));

int openat(int dirfd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_of(flags, args);
    va_end(args);
    return opened(dirfd, path, flags, mode, 1);
}
int openat64(int dirfd, const char* path, int flags, ...) __attribute__((alias("openat")));

/* Reads: only a fault to inject, nothing recorded. */
static int read_fault(int fd) {
    struct tracked* t = tracked_fd(fd);
    if (!t) return 0;
    pthread_mutex_lock(&lock);
    /* Looked up again under the lock, since another thread may have closed the file after the
       first look, which merely spares untracked reads the lock. */
    int failing = tracked_fd(fd) && fault("read", fds[fd].path);
    pthread_mutex_unlock(&lock);
    return failing;
}

ssize_t read(int fd, void* buffer, size_t count) {
    resolve();
    if (read_fault(fd)) {
        errno = fail_errno;
        return -1;
    }
    return real_read(fd, buffer, count);
}
ssize_t __read_chk(int fd, void* buffer, size_t count, size_t size) {
    (void)size;
    return read(fd, buffer, count);
}
ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
    resolve();
    if (read_fault(fd)) {
        errno = fail_errno;
        return -1;
    }
    return real_pread(fd, buffer, count, offset);
}
ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) __attribute__((alias("pread")));

static void wrote(int fd, long long offset, ssize_t written) {
    /* Failed and empty writes leave no event. A short write is logged with the bytes it really
       wrote. */
    if (written <= 0) return;
    pthread_mutex_lock(&lock);
    struct tracked* t = tracked_fd(fd);
    if (t && !t->dir) emit("write %s %lld %lld", t->ino, offset, (long long)written);
    pthread_mutex_unlock(&lock);
}

static long long position(int fd) {
    int flags = fcntl(fd, F_GETFL);
    /* In append mode the kernel writes at the end whatever the current offset is: for a 100-byte
       file at offset 0 the answer is 100. */
    if (flags >= 0 && (flags & O_APPEND)) {
        struct stat st;
        return fstat(fd, &st) == 0 ? (long long)st.st_size : -1;
    }
    return (long long)lseek(fd, 0, SEEK_CUR);
}

ssize_t write(int fd, const void* buffer, size_t count) {
    resolve();
    if (fd == log_fd || !tracked_fd(fd)) return real_write(fd, buffer, count);
    /* Asked before the write, which moves the offset: 20 bytes written at 100 must be logged as
       "100 20". */
    long long at = position(fd);
    ssize_t n = real_write(fd, buffer, count);
    int saved = errno;
    wrote(fd, at, n);
    errno = saved;
    return n;
}
ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
    resolve();
    ssize_t n = real_pwrite(fd, buffer, count, offset);
    int saved = errno;
    wrote(fd, (long long)offset, n);
    errno = saved;
    return n;
}
ssize_t pwrite64(int fd, const void* buffer, size_t count, off_t offset) __attribute__((alias("pwrite")));

ssize_t copy_file_range(int in, off_t* in_offset, int out, off_t* out_offset, size_t count, unsigned int flags) {
    resolve();
    struct tracked* t = tracked_fd(out);
    if (!t) return real_copy_file_range(in, in_offset, out, out_offset, count, flags);
    /* The call advances the offset it is given, so the start is read first. Without a pointer the
       copy goes to the file's own position. */
    long long at = out_offset ? (long long)*out_offset : position(out);
    pthread_mutex_lock(&lock);
    stop_here("before", "copy", t->path);
    pthread_mutex_unlock(&lock);
    ssize_t n = real_copy_file_range(in, in_offset, out, out_offset, count, flags);
    int saved = errno;
    if (n > 0) {
        pthread_mutex_lock(&lock);
        /* The lock was free during the copy, so the entry may have gone meanwhile. */
        if ((t = tracked_fd(out))) {
            emit("copy %s %lld %lld", t->ino, at, (long long)n);
            /* Arming comes before the stop check, so one and the same event can arm and also be
               the first that counts for the stop. */
            after_event("copy", t->path);
            stop_here("after", "copy", t->path);
        }
        pthread_mutex_unlock(&lock);
    }
    errno = saved;
    return n;
}

int ftruncate(int fd, off_t length) {
    resolve();
    int r = real_ftruncate(fd, length);
    int saved = errno;
    pthread_mutex_lock(&lock);
    struct tracked* t = tracked_fd(fd);
    if (r == 0 && t) emit("trunc %s %lld", t->ino, (long long)length);
    pthread_mutex_unlock(&lock);
    errno = saved;
    return r;
}

int truncate(const char* path, off_t length) {
    resolve();
    char full[PATH_MAX];
    if (!absolute(AT_FDCWD, path, full)) return real_truncate(path, length);
    int r = real_truncate(path, length);
    int saved = errno;
    if (r == 0) {
        char ino[48];
        pthread_mutex_lock(&lock);
        ino_of_path(full, ino);
        emit("trunc %s %lld", ino, (long long)length);
        pthread_mutex_unlock(&lock);
    }
    errno = saved;
    return r;
}

static int synced(int fd, int data_only) {
    resolve();
    struct tracked* t = tracked_fd(fd);
    if (t) {
        pthread_mutex_lock(&lock);
        stop_here("before", "fsync", fds[fd].path);
        pthread_mutex_unlock(&lock);
    }
    /* Both kinds of sync are recorded under the name "fsync", so arming and stopping on that name
       cover fdatasync as well. */
    int r = data_only ? real_fdatasync(fd) : real_fsync(fd);
    int saved = errno;
    /* A failed sync is left out of the record, because it gives no promise that the data was kept. */
    if (r == 0 && t) {
        pthread_mutex_lock(&lock);
        if ((t = tracked_fd(fd))) {
            emit("fsync %s %d %s", t->ino, t->dir, t->path);
            after_event("fsync", t->path);
            stop_here("after", "fsync", t->path);
        }
        pthread_mutex_unlock(&lock);
    }
    errno = saved;
    return r;
}
int fsync(int fd) { return synced(fd, 0); }
int fdatasync(int fd) { return synced(fd, 1); }

static int renamed(int olddir, const char* from, int newdir, const char* to, unsigned int flags, int plain) {
    resolve();
    char a[PATH_MAX], b[PATH_MAX];
    /* The single bar makes both calls run, as both names are needed; a double bar would skip the
       second. One name inside is enough, so moves into and out of the roots are recorded too. */
    int inside = absolute(olddir, from, a) | absolute(newdir, to, b);
    if (!inside) return plain ? real_rename(from, to) : real_renameat2(olddir, from, newdir, to, flags);
    char ino[48];
    pthread_mutex_lock(&lock);
    stop_here("before", "rename", b);
    /* Read under the old name while it still exists. */
    ino_of_path(a, ino);
    if (copy_suffix && strlen(b) >= strlen(copy_suffix) && strcmp(b + strlen(b) - strlen(copy_suffix), copy_suffix) == 0) {
        /* The record about to be saved: its bytes, named after this event. */
        char copy[PATH_MAX + 32];
        /* No event can come between here and the rename's own line while the lock is held, so with
           seq at 41 the copy ends in ".42" and the rename is event 42. */
        snprintf(copy, sizeof copy, "%s.%llu", log_path, seq + 1);
        int in = real_open(a, O_RDONLY | O_CLOEXEC), out = real_open(copy, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        char buffer[65536];
        ssize_t n;
        while (in >= 0 && out >= 0 && (n = real_read(in, buffer, sizeof buffer)) > 0) real_write(out, buffer, (size_t)n);
        if (in >= 0) real_close(in);
        if (out >= 0) real_close(out);
    }
    int r = plain ? real_rename(from, to) : real_renameat2(olddir, from, newdir, to, flags);
    int saved = errno;
    if (r == 0) {
        emit("rename %s %s %s", ino, a, b);
        after_event("rename", b);
        stop_here("after", "rename", b);
    }
    pthread_mutex_unlock(&lock);
    errno = saved;
    return r;
}
int rename(const char* from, const char* to) { return renamed(AT_FDCWD, from, AT_FDCWD, to, 0, 1); }
int renameat2(int olddir, const char* from, int newdir, const char* to, unsigned int flags) {
    return renamed(olddir, from, newdir, to, flags, 0);
}

int unlink(const char* path) {
    resolve();
    char full[PATH_MAX];
    if (!absolute(AT_FDCWD, path, full)) return real_unlink(path);
    char ino[48];
    pthread_mutex_lock(&lock);
    stop_here("before", "unlink", full);
    /* Must precede the unlink, after which the name leads to no inode. */
    ino_of_path(full, ino);
    int r = real_unlink(path);
    int saved = errno;
    if (r == 0) {
        emit("unlink %s %s", ino, full);
        after_event("unlink", full);
        stop_here("after", "unlink", full);
    }
    pthread_mutex_unlock(&lock);
    errno = saved;
    return r;
}

/* A directory made (make set) or removed. */
static int directory_changed(const char* path, mode_t mode, int make) {
    resolve();
    char full[PATH_MAX];
    int inside = absolute(AT_FDCWD, path, full);
    if (inside) pthread_mutex_lock(&lock);
    int r = make ? real_mkdir(path, mode) : real_rmdir(path);
    int saved = errno;
    if (inside) {
        /* Directory events neither arm nor stop, so "mkdir" and "rmdir" have no effect in those
           settings. */
        if (r == 0) emit("%s %s", make ? "mkdir" : "rmdir", full);
        pthread_mutex_unlock(&lock);
    }
    errno = saved;
    return r;
}
int mkdir(const char* path, mode_t mode) { return directory_changed(path, mode, 1); }
int rmdir(const char* path) { return directory_changed(path, 0, 0); }

int close(int fd) {
    resolve();
    if (fd >= 0 && fd < MAX_FDS && fds[fd].path) {
        pthread_mutex_lock(&lock);
        /* The slot is cleared before the real close: once the number is free, another thread's
           open may receive it, and clearing later would wipe the new entry. No event is recorded
           for a close. */
        free(fds[fd].path);
        fds[fd].path = NULL;
        pthread_mutex_unlock(&lock);
    }
    return real_close(fd);
}
