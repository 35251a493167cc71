#include "common/thread/OnDemandThread.h"

OnDemandThread::~OnDemandThread() { waitUntilIdle(); }

void OnDemandThread::launch() {
    {
        zq_mutex_guard guard(launchMutex);
        pending = true;
        // A run under way takes the request before it leaves.
        if (running.load()) return;
        running.store(true);
    }
    start();
    // A thread that could not be made never runs its exit.
    if (getState() == NOT_RUNNING) {
        zq_mutex_guard guard(launchMutex);
        if (pending) {
            pending = false;
            running.store(false);
        }
    }
}

void OnDemandThread::runOnce() {
    {
        zq_mutex_guard guard(launchMutex);
        pending = false;
    }
    work();
    zq_mutex_guard guard(launchMutex);
    // One run per launch; the thread then ends.
    if (!pending) requestStop();
}

void OnDemandThread::onExit() {
    bool again;
    {
        zq_mutex_guard guard(launchMutex);
        again = pending;
        if (!again) running.store(false);
    }
    // A launch that came after the last run gets a new thread.
    if (again) start();
    // Nothing touches this object past here: the owner may go.
}

void OnDemandThread::waitUntilIdle() {
    for (;;) {
        {
            // Taken so that the exit has let go of the mutex before this returns.
            zq_mutex_guard guard(launchMutex);
            if (!running.load()) return;
        }
        zq_sleep_ms(1);
    }
}
