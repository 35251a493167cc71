#pragma once
#include <atomic>

#include "common/thread/Thread.h"
#include "zqmin/threads/linux/zq_threads.h"

class Download;

// The thread that completes a finished download: one step (verify the whole file
// and move it into the incoming directory, then set the download's state), after
// which the thread ends. It lives inside its download and is started again by
// the next finish; a finish that comes while a run is still leaving gets one
// more step. The download is not destroyed while a run is under way: its
// destructor waits until the thread has left for good.
class CompleteFileThread : public Thread {
public:
    explicit CompleteFileThread(Download* download) : download(download) {}
    ~CompleteFileThread() override;

    // Asks for one completion step.
    void launch();
    void runOnce() override;
    void onExit() override;
    // A run was launched and its thread has not left yet.
    bool isBusy() const { return running.load(); }
    // Waits until no run is under way (never call it from the thread itself).
    void waitUntilIdle();

private:
    Download* download;
    zq_mutex launchMutex;
    bool pending = false;
    std::atomic<bool> running{false};
};
