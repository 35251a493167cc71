#include "ui/remote/UIStatusTask.h"

#include "net/CoreThread.h"
#include "ui/remote/GUIController.h"

UIStatusTask::UIStatusTask() : owner(nullptr), interval(0), elapsed(0) {}

UIStatusTask::~UIStatusTask() {
    if (!neverListed) g_coreThread.removeTask(this);
}

void UIStatusTask::list() {
    if (listed) return;
    listed = true;
    g_coreThread.addTask(this);
}

void UIStatusTask::dispose(UIStatusTask* task) {
    if (!task) return;
    if (!task->listed) {
        task->neverListed = true;
        delete task;
        return;
    }
    if (g_coreThread.getState() != Thread::NOT_RUNNING) {
        task->owner = nullptr;
        task->orphaned = true;
        return;
    }
    delete task;
}

bool UIStatusTask::run(int ms) {
    if (orphaned) {
        // The last time the walk reaches this task: the removal queued here is
        // applied before the next walk, and nothing touches the task after this.
        delete this;
        return false;
    }
    if (!owner) return false;
    // A clock step backwards adds nothing; a long stall saturates instead of
    // wrapping round to a negative time that would hold the pushes back.
    int64_t sum = static_cast<int64_t>(elapsed) + (ms > 0 ? ms : 0);
    elapsed = sum > INT32_MAX ? INT32_MAX : static_cast<int32_t>(sum);
    if (elapsed > interval) {
        elapsed = 0;
        owner->sendStatus();
    }
    return false;
}
