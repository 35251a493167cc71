#pragma once
#include <string>

// An advisory lock on the working directory, held for the life of the
// process: a second client started in the same directory would overwrite the
// first one's files at its end. The lock is an flock on LOCK_NAME in the
// directory; the kernel releases it when the process ends, however it ends,
// so a crash never leaves the directory locked.
class WorkDirLock {
public:
    static constexpr const char* LOCK_NAME = "tarnwick.lock";

    enum Result { HELD, IN_USE, UNAVAILABLE };

    WorkDirLock() = default;
    WorkDirLock(const WorkDirLock&) = delete;
    WorkDirLock& operator=(const WorkDirLock&) = delete;
    ~WorkDirLock();

    // Takes the lock in the directory. IN_USE: another process holds it.
    // UNAVAILABLE: the lock file can't be made (a read-only directory); the
    // reason is in reason().
    Result acquire(const char* directory);
    const std::string& path() const { return lockPath; }
    const std::string& reason() const { return cause; }

private:
    int fd = -1;
    std::string lockPath;
    std::string cause;
};
