#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "net/CoreThread.h"
#include "ui/remote/GUIController.h"
#include "ui/remote/UIStatusTask.h"

namespace {

// A controller that counts its status pushes.
struct CountingController : GUIController {
    CountingController() : GUIController(nullptr, nullptr) {}
    int pushes = 0;
    void sendStatus() override { ++pushes; }
};

TEST(UIStatusTaskTest, NothingHappensWithoutAnOwner) {
    UIStatusTask task;
    task.setInterval(3000);
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(task.run(150));
    EXPECT_EQ(task.getElapsed(), 0);
}

// Each case: the passes' elapsed times, and after which passes (counted from 1)
// a push comes.
TEST(UIStatusTaskTest, PushesOnTheFirstPassBeyondTheInterval) {
    struct Case {
        const char* what;
        std::vector<int> passes;
        std::vector<int> pushAfter;
    } cases[] = {
        {"exactly the interval is not enough", {3000, 1}, {2}},
        {"one pass over", {3001}, {1}},
        {"idle passes of 150 ms", std::vector<int>(42, 150), {21, 42}},
        {"busy passes of 5 ms", std::vector<int>(601, 5), {601}},
        {"a long stall pushes once", {100000, 10}, {1}},
        {"nothing elapsed", {0, 0, 0}, {}},
        {"a step backwards adds nothing", {2999, -5000, 2}, {3}},
        {"a stall that would overflow", {INT_MAX, INT_MAX, 3001}, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CountingController controller;
        UIStatusTask task;
        task.setOwner(&controller);
        task.setInterval(3000);
        std::vector<int> pushedAfter;
        for (size_t i = 0; i < c.passes.size(); ++i) {
            int before = controller.pushes;
            EXPECT_FALSE(task.run(c.passes[i]));   // never reports work
            if (controller.pushes != before) pushedAfter.push_back(static_cast<int>(i + 1));
        }
        EXPECT_EQ(pushedAfter, c.pushAfter);
    }
}

TEST(UIStatusTaskTest, AccumulatedTimeIsKeptWhileTheStreamsAreOff) {
    CountingController controller;
    UIStatusTask task;
    task.setOwner(&controller);
    task.setInterval(3000);
    task.run(2000);
    EXPECT_EQ(task.getElapsed(), 2000);
    // Switched off and on again: the task simply was not run in between.
    task.run(1001);
    EXPECT_EQ(controller.pushes, 1);
    EXPECT_EQ(task.getElapsed(), 0);
}

TEST(UIStatusTaskTest, RunsOnTheCorePassAndLeavesItWhenDestroyed) {
    CountingController controller;
    UIStatusTask* task = new UIStatusTask();
    task->setOwner(&controller);
    task->setInterval(-1);   // every pass pushes, whatever its length
    g_coreThread.addTask(task);
    g_coreThread.runOnce();
    EXPECT_EQ(controller.pushes, 1);
    delete task;
    // A run on the destroyed task would be a use after free.
    g_coreThread.runOnce();
    g_coreThread.runOnce();
    EXPECT_EQ(controller.pushes, 1);
}

}  // namespace
