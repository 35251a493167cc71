#include "common/thread/Thread.h"

#include <cxxabi.h>

#include <exception>

#include "common/output/UIGateway.h"
#include "zqmin/error/zq_error.h"

Thread::Thread() : state(NOT_RUNNING), handle(), stoppedFromOutside(false) {}

Thread::~Thread() {}

int Thread::getState() {
    zq_mutex_guard g(stateMutex);
    return state;
}

void Thread::start() {
    zq_mutex_guard g(stateMutex);
    if (state == NOT_RUNNING) {
        state = RUNNING;
        stoppedFromOutside = false;
        if (zq_add_thread(&Thread::body, 51200, this) != 0) state = NOT_RUNNING;
    } else if (state == STOP_REQUESTED) {
        // The body has not left its loop yet: cancel the pending stop.
        state = RUNNING;
        stoppedFromOutside = false;
    }
}

void Thread::requestStop() {
    zq_mutex_guard g(stateMutex);
    if (state == RUNNING) state = STOP_REQUESTED;
}

void Thread::stop() {
    {
        zq_mutex_guard g(stateMutex);
        if (state != RUNNING) return;
        stoppedFromOutside = true;
        state = STOP_REQUESTED;
    }
    while (getState() != NOT_RUNNING) zq_sleep_ms(200);
}

void Thread::setPriority(int level) {
    // The handle is written by the new thread itself, which may not have run yet.
    zq_thread_id thread;
    {
        zq_mutex_guard g(stateMutex);
        thread = handle;
    }
    zq_set_thread_priority(thread, level);
}

void Thread::body(void* self) { static_cast<Thread*>(self)->run(); }

void Thread::run() {
    {
        zq_mutex_guard g(stateMutex);
        handle = zq_thread_self();
    }
    onStart();
    bool fromOutside;
    for (;;) {
        runOnce();
        // Deciding to leave and marking the thread not running are one step: a
        // start() in between would otherwise cancel a stop that is already taken
        // and return without a thread, leaving the work it was given undone.
        zq_mutex_guard g(stateMutex);
        if (state != RUNNING) {
            fromOutside = stoppedFromOutside;
            state = NOT_RUNNING;
            break;
        }
    }
    // After stop() returns the owner may delete this object, so only a thread that
    // asked for its own end touches it again.
    if (!fromOutside) onExit();
}

// TaskThread

TaskThread::TaskThread() {}

TaskThread::~TaskThread() {}

void TaskThread::onStart() { zq_seed_random(); }

void TaskThread::start() {
    lastTick.now();
    Thread::start();
}

void TaskThread::addTask(TimeSliceTask* task) {
    zq_mutex_guard g(addMutex);
    addQueue.addUnique(task);
}

void TaskThread::removeTask(TimeSliceTask* task) { removeQueue.addUnique(task); }

// An error escaping one task costs only that task's pass: the other tasks and
// the thread go on.
bool TaskThread::runTask(TimeSliceTask* task, int elapsed) {
    try {
        return task->run(elapsed);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const zq_err& error) {
        if (g_uiGateway) g_uiGateway->verbosePrint("Exception in task: %s\n", error.message());
    } catch (const std::exception& error) {
        if (g_uiGateway) g_uiGateway->verbosePrint("Exception in task: %s\n", error.what());
    } catch (...) {
        if (g_uiGateway) g_uiGateway->verbosePrint("Exception in task\n");
    }
    return false;
}

void TaskThread::runOnce() {
    {
        zq_mutex_guard g(addMutex);
        for (LLNode* n = nullptr; void* t = LL::nextElement(&addQueue, n);) tasks.addUnique(t);
        addQueue.clear();
    }
    bool worked = false;
    {
        zq_mutex_guard g(listMutex);
        for (LLNode* n = nullptr; void* t = LL::nextElement(&removeQueue, n);) tasks.remove(t);
        removeQueue.clear();

        zq_time now;
        int elapsed = static_cast<int>(zq_time::ms_since(now, lastTick));
        // The fraction of a millisecond stays for the next pass: passes shorter
        // than a millisecond must not lose time for the tasks' timers.
        lastTick.add_ms(elapsed);
        for (LLNode* n = nullptr; void* t = LL::nextElement(&tasks, n);)
            if (runTask(static_cast<TimeSliceTask*>(t), elapsed)) worked = true;
    }
    afterPass(worked);
}

void TaskThread::afterPass(bool worked) { zq_sleep_ms(worked ? 5 : 50); }
