#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "common/thread/OnDemandThread.h"

class zq_file;

// Writes whole files on a thread of its own, so that the thread which decided
// what to save (the core thread above all) never waits on the disk: it hands
// over the file's bytes, taken in memory, and goes on. Each file is written
// through the safe save (a new temporary, synced, renamed, its directory
// synced). Of one file only the newest bytes matter: bytes handed over while an
// older copy of the same file still waits replace that copy; a file being
// written is written again afterwards. A save that fails says so through the
// report given with it, and counts among the process's failed saves.
//
// One file is never written by two threads at once: a thread that writes a
// file itself (the saves at shut-down) first calls settle for it.
class FileSaver : private OnDemandThread {
public:
    // Told the path and the cause when a save left the old file in place.
    using Report = std::function<void(const char* path, const char* reason)>;

    FileSaver() = default;
    FileSaver(const FileSaver&) = delete;
    FileSaver& operator=(const FileSaver&) = delete;
    // Waits for the save under way; what still waits (the thread could not be
    // started) is written on the calling thread.
    ~FileSaver() override;

    // Any thread; never waits on the disk. Virtual so that a caller can be
    // driven with a stand-in.
    virtual void save(const std::string& path, std::string bytes, Report report);
    // Drops the bytes of path that wait and waits until no save of path is under
    // way; the caller then writes the file itself.
    void settle(const std::string& path);
    // Waits until the bytes of path handed over so far are written (or their
    // save has failed and been reported). When no thread can take them (one
    // could not be started), they are written on the calling thread.
    void waitFor(const std::string& path);
    // Whether nothing waits and nothing is being written.
    bool idle();

    // Writes the bytes to path through the safe save, on the calling thread;
    // false (after the report) when the old file stays.
    static bool write(const std::string& path, const std::string& bytes, const Report& report);
    // The bytes that fill writes into a memory file; false when it failed or
    // raised a library error.
    static bool capture(const std::function<bool(zq_file*)>& fill, std::string& bytes);

protected:
    // Starts the saver's thread when it is not running; a stand-in can leave
    // it unstarted, as when the system can make no more threads.
    virtual void startWriter() { launch(); }

private:
    struct Pending {
        std::string path;
        std::string bytes;
        Report report;
    };

    void work() override;
    // Takes the oldest waiting save and marks its path as being written; none
    // while another write is under way.
    bool takeNext(Pending& next);
    // Writes a taken save and clears the mark; true when others still wait.
    bool writeTaken(const Pending& taken);
    bool waitingFor(const std::string& path) const;

    std::mutex mutex;
    std::condition_variable written;
    std::deque<Pending> waiting;
    // The path being written now; empty when none. One file is written at a
    // time, by the saver's thread or by a waiter that writes its own.
    std::string writing;
};
