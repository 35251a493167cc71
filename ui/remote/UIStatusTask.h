#pragma once
#include <cstdint>

#include "common/thread/Thread.h"

class GUIController;

// The core thread's periodic job that pushes the status streams to an attached
// controller: on the first pass at which more than the interval has gone by since
// the last push. Without an owner (the streams are off) a run does nothing and the
// accumulated time is kept for when they are switched on again.
//
// The core thread walks its task list without holding on to the tasks, so a task
// must not be freed during a pass in which it may still be run. A controller
// therefore gives its task up through dispose(), never by deleting it itself.
class UIStatusTask : public TimeSliceTask {
public:
    UIStatusTask();
    // Takes the task off the core thread's list (applied before the next walk).
    virtual ~UIStatusTask();
    UIStatusTask(const UIStatusTask&) = delete;
    UIStatusTask& operator=(const UIStatusTask&) = delete;

    void setOwner(GUIController* controller) { owner = controller; }
    GUIController* getOwner() const { return owner; }
    void setInterval(int32_t ms) { interval = ms; }
    int32_t getElapsed() const { return elapsed; }

    // Puts the task on the core thread's list; only the first call does so.
    void list();
    bool isListed() const { return listed; }

    // Ends a task whose owner goes away. A task never listed is freed at once; a
    // listed one, while the core thread runs (its owner goes inside a pass, when
    // the walk may still reach the task), loses its owner and frees itself at its
    // next run; otherwise no walk is under way and it is freed at once.
    static void dispose(UIStatusTask* task);

    // Never reports work: a push is not worth a quicker next pass.
    bool run(int ms) override;

private:
    GUIController* owner;
    int32_t interval;
    int32_t elapsed;
    bool listed = false;
    bool orphaned = false;
    // Set for a task that never reached the list: its destructor then leaves the
    // list alone, so that a removal queued for its address cannot take off a
    // newer task that happens to get the same address in the same pass.
    bool neverListed = false;
};
