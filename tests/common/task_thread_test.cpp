#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "common/thread/Thread.h"
#include "zqmin/error/zq_error.h"

namespace {

struct CountingTask : TimeSliceTask {
    std::atomic<int> runs{0};
    std::atomic<int> lastElapsed{-1};
    TaskThread* owner = nullptr;
    bool removeSelf = false;
    bool run(int elapsed) override {
        ++runs;
        lastElapsed = elapsed;
        if (removeSelf && owner) owner->removeTask(this);
        return false;
    }
};

struct OrderTask : TimeSliceTask {
    std::vector<int>* log;
    int id;
    OrderTask(std::vector<int>* l, int i) : log(l), id(i) {}
    bool run(int) override {
        log->push_back(id);
        return false;
    }
};

// Throws what it is given on every pass.
struct ThrowingTask : TimeSliceTask {
    int kind;
    explicit ThrowingTask(int k) : kind(k) {}
    bool run(int) override {
        if (kind == 0) throw zq_err(zq_str("broken"));
        if (kind == 1) throw std::runtime_error("broken");
        throw "broken";
    }
};

struct SelfStopping : Thread {
    std::atomic<int> steps{0};
    std::atomic<bool> exited{false};
    void runOnce() override {
        if (++steps == 3) requestStop();
    }
    void onExit() override { exited = true; }
};

// Does the work it is given, one item per step, and stops itself when none is
// left; finding no work and asking to stop are one step under the work lock, as
// the program's own workers do.
struct Worker : Thread {
    zq_mutex workMutex;
    int given = 0;
    std::atomic<int> done{0};
    void give(int total) {
        {
            zq_mutex_guard g(workMutex);
            given = total;
        }
        start();
    }
    void runOnce() override {
        zq_mutex_guard g(workMutex);
        if (done < given) ++done;
        else requestStop();
    }
};

struct Spinning : Thread {
    std::atomic<bool> exited{false};
    void runOnce() override { zq_sleep_ms(1); }
    void onExit() override { exited = true; }
};

}  // namespace

TEST(TaskThread, PassesRunEachTaskOnceInOrderOfAddition) {
    TaskThread core;
    std::vector<int> log;
    OrderTask a(&log, 1), b(&log, 2);
    core.addTask(&a);
    core.addTask(&b);
    core.addTask(&a);   // queued twice: still runs once per pass
    core.runOnce();
    EXPECT_EQ(log, (std::vector<int>{1, 2}));
    core.addTask(&b);   // already in the list
    core.runOnce();
    EXPECT_EQ(log, (std::vector<int>{1, 2, 1, 2}));
}

TEST(TaskThread, RemovalTakesEffectAtTheNextPass) {
    TaskThread core;
    CountingTask first, second;
    first.owner = &core;
    first.removeSelf = true;
    core.addTask(&first);
    core.addTask(&second);
    core.runOnce();
    core.runOnce();
    core.runOnce();
    EXPECT_EQ(first.runs, 1);
    EXPECT_EQ(second.runs, 3);
}

TEST(TaskThread, AnErrorInOneTaskCostsOnlyThatTasksPass) {
    for (int kind = 0; kind < 3; kind++) {
        TaskThread core;
        ThrowingTask broken(kind);
        CountingTask after;
        core.addTask(&broken);
        core.addTask(&after);
        core.runOnce();
        core.runOnce();
        EXPECT_EQ(after.runs, 2) << "kind " << kind;
    }
}

TEST(TaskThread, RunsOnItsOwnThreadUntilStopped) {
    TaskThread core;
    CountingTask task;
    core.addTask(&task);
    core.start();
    for (int i = 0; i < 3000 && task.runs < 3; ++i) zq_sleep_ms(10);  // up to 30 s on a loaded machine
    core.stop();
    EXPECT_EQ(core.getState(), Thread::NOT_RUNNING);
    int after = task.runs;
    EXPECT_GE(after, 3);
    EXPECT_GE(task.lastElapsed, 0);
    zq_sleep_ms(150);
    EXPECT_EQ(task.runs, after);   // no task runs after stop()
}

TEST(Thread, OwnStopCallsOnExitButOutsideStopDoesNot) {
    SelfStopping own;
    own.start();
    for (int i = 0; i < 6000 && own.getState() != Thread::NOT_RUNNING; ++i) zq_sleep_ms(5);
    zq_wait_all_threads();
    EXPECT_EQ(own.steps, 3);
    EXPECT_TRUE(own.exited);

    Spinning outside;
    outside.start();
    zq_sleep_ms(20);
    outside.stop();
    zq_wait_all_threads();
    EXPECT_FALSE(outside.exited);
    outside.stop();   // not running: returns at once
}

// Work is given and the thread started while it may be on its way out after
// stopping itself: every item must still be done, whether the start cancels the
// stop or starts a new thread.
TEST(Thread, StartRacingASelfStopLosesNoWork) {
    Worker worker;
    const int rounds = 10000;
    for (int round = 1; round <= rounds; ++round) {
        worker.give(round);
        zq_time deadline;
        deadline.add_ms(10000);
        while (worker.done < round && zq_time() < deadline) zq_yield();
        ASSERT_EQ(worker.done, round) << "the work of round " << round << " was never done";
    }
    for (int i = 0; i < 1000 && worker.getState() != Thread::NOT_RUNNING; ++i) zq_sleep_ms(5);
    zq_wait_all_threads();
}
