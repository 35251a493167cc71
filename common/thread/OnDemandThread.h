#pragma once
#include <atomic>

#include "common/thread/Thread.h"
#include "zqmin/threads/linux/zq_threads.h"

// A thread that runs only while it has work: launch() asks for one run of
// work(), starting the thread when it is not running; the thread ends after a
// run unless another launch came meanwhile, which gets one more run. The owner
// must not be destroyed while a run is under way: its destructor (or the
// owner's) waits until the thread has left for good.
class OnDemandThread : public Thread {
public:
    ~OnDemandThread() override;

    // Asks for one more run of work().
    void launch();
    void runOnce() override;
    void onExit() override;
    // A run was launched and its thread has not left yet.
    bool isBusy() const { return running.load(); }
    // Waits until no run is under way (never call it from the thread itself).
    void waitUntilIdle();

protected:
    virtual void work() = 0;

private:
    zq_mutex launchMutex;
    bool pending = false;
    std::atomic<bool> running{false};
};
