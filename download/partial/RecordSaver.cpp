#include "download/partial/RecordSaver.h"

#include <utility>

#include "download/partial/PartialFile.h"

RecordSaver::~RecordSaver() { waitUntilIdle(); }

RecordSaver::Job* RecordSaver::waiting(PartialFile* file) {
    for (Job& job : jobs)
        if (job.file == file) return &job;
    return nullptr;
}

void RecordSaver::save(PartialFile* file, std::unique_ptr<RecordSnapshot> snapshot) {
    if (!file || !snapshot) return;
    {
        zq_mutex_guard guard(mutex);
        if (Job* job = waiting(file)) {
            // A removal waits already: nothing more is saved of the file.
            if (job->snapshot) {
                snapshot->takeOver(*job->snapshot);
                job->snapshot = std::move(snapshot);
            }
            return;
        }
        add(file).snapshot = std::move(snapshot);
    }
    runQueued();
}

void RecordSaver::remove(PartialFile* file, std::unique_ptr<LeftoverFiles> leftovers) {
    if (!file || !leftovers) return;
    {
        zq_mutex_guard guard(mutex);
        Job* job = waiting(file);
        if (!job) job = &add(file);
        job->snapshot.reset();
        job->leftovers = std::move(leftovers);
    }
    runQueued();
}

void RecordSaver::runQueued() {
    launch();
    // No thread could be made: the jobs are done here rather than never (the
    // saves and removals come from one thread at a time, so none of them is
    // under way elsewhere).
    if (!isBusy()) work();
}

RecordSaver::Job& RecordSaver::add(PartialFile* file) {
    // Taken as the job is queued, so that the file outlives it and a wait for
    // its jobs sees it at once.
    file->addRef();
    file->recordJobQueued();
    jobs.emplace_back();
    jobs.back().file = file;
    return jobs.back();
}

void RecordSaver::work() {
    // Each job leaves the queue before it runs, so that a newer save of the
    // same file waits behind it instead of replacing it half written.
    for (;;) {
        Job job;
        {
            zq_mutex_guard guard(mutex);
            if (jobs.empty()) return;
            job = std::move(jobs.front());
            jobs.pop_front();
        }
        if (job.snapshot) job.file->writeRecord(*job.snapshot);
        if (job.leftovers) job.leftovers->remove();
        job.file->recordJobDone();
        // May be the last reference: the file goes here, never with the mutex held.
        job.file->release();
    }
}
