#pragma once
#include <cstdint>

#include "common/thread/Thread.h"

class GUIController;

// The core thread's periodic job that pushes the status streams to an attached
// controller: on the first pass at which more than the interval has gone by since
// the last push. While the streams are off the task is off the task list and its
// accumulated time is kept for when they are switched on again.
class UIStatusTask : public TimeSliceTask {
public:
    UIStatusTask();
    // Runs on the core thread, so that the task is off the list before it is gone.
    virtual ~UIStatusTask();
    UIStatusTask(const UIStatusTask&) = delete;
    UIStatusTask& operator=(const UIStatusTask&) = delete;

    void setOwner(GUIController* controller) { owner = controller; }
    void setInterval(int32_t ms) { interval = ms; }
    int32_t getElapsed() const { return elapsed; }

    // Never reports work: a push is not worth a quicker next pass.
    bool run(int ms) override;

private:
    GUIController* owner;
    int32_t interval;
    int32_t elapsed;
};
