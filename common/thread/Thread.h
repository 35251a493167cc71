#pragma once
#include "common/list/LL.h"
#include "zqmin/threads/linux/zq_threads.h"

// A thread of the program: a loop that calls one step of work until stopped.
class Thread {
public:
    Thread();
    virtual void onStart() {}
    virtual ~Thread();
    virtual void start();
    virtual void onExit() {}
    virtual void runOnce() = 0;

    void requestStop();
    // Requests a stop from another thread and waits until the body has left its loop.
    void stop();
    void setPriority(int level);
    int getState();

    enum { RUNNING = 0, STOP_REQUESTED = 1, NOT_RUNNING = 2 };

private:
    static void body(void* self);
    void run();
    zq_mutex stateMutex;
    int state;
    zq_thread_id handle;
    bool stoppedFromOutside;
};

// One periodic job of the core thread.
class TimeSliceTask {
public:
    // Called with the milliseconds since the previous pass; true when work was done.
    virtual bool run(int elapsed) = 0;

protected:
    ~TimeSliceTask() {}
};

// A thread that runs a list of TimeSliceTasks in passes.
class TaskThread : public Thread {
public:
    TaskThread();
    void onStart() override;
    ~TaskThread() override;
    void start() override;
    void runOnce() override;

    void addTask(TimeSliceTask* task);      // any thread
    void removeTask(TimeSliceTask* task);   // core thread only

protected:
    // Ends each pass: sleeps 5 ms after work, else 50 ms. A thread whose first
    // task waits for work itself (the core's socket pool) needs no sleep here.
    virtual void afterPass(bool worked);

private:
    bool runTask(TimeSliceTask* task, int elapsed);

    zq_mutex addMutex;
    zq_mutex listMutex;
    LL tasks;
    LL addQueue;
    LL removeQueue;
    zq_time lastTick;
};
