#pragma once
#include <deque>
#include <memory>

#include "common/thread/OnDemandThread.h"
#include "download/partial/LeftoverFiles.h"
#include "download/partial/RecordSnapshot.h"
#include "zqmin/threads/linux/zq_threads.h"

class PartialFile;

// The thread that writes the downloads' records, so that no wait on the disk
// (forcing a download's data and then its record to the disk) falls on the
// core thread. Saves are written in the order they were asked for; a save of a
// file that has not begun is replaced by a newer one of the same file, which
// takes over what it still had to put on disk, so that the queue holds at most
// one waiting save per download. A cancelled download's files are deleted here
// too, after its saves.
//
// Each queued job holds a reference on its partial file until it is done, so a
// download may end meanwhile; a job touches nothing of the download but its
// partial file. The queue's mutex is taken alone: nothing else is locked while
// it is held (the partial file's lock is taken by the job without it). Jobs
// are queued by one thread at a time (the core thread, or the main thread at
// the shut-down once the core thread has stopped).
class RecordSaver : public OnDemandThread {
public:
    RecordSaver() = default;
    ~RecordSaver() override;
    RecordSaver(const RecordSaver&) = delete;
    RecordSaver& operator=(const RecordSaver&) = delete;

    void save(PartialFile* file, std::unique_ptr<RecordSnapshot> snapshot);
    // A waiting save of the file is dropped: the files are going.
    void remove(PartialFile* file, std::unique_ptr<LeftoverFiles> leftovers);

protected:
    void work() override;

private:
    struct Job {
        PartialFile* file = nullptr;
        std::unique_ptr<RecordSnapshot> snapshot;
        std::unique_ptr<LeftoverFiles> leftovers;
    };
    // The waiting job of the file, or null (the mutex held).
    Job* waiting(PartialFile* file);
    // A new job of the file at the end of the queue (the mutex held).
    Job& add(PartialFile* file);
    // Starts the thread for the jobs queued.
    void runQueued();

    zq_mutex mutex;
    std::deque<Job> jobs;
};
