#include "ui/remote/UIStatusTask.h"

#include "core/CoreThread.h"
#include "ui/remote/GUIController.h"

UIStatusTask::UIStatusTask() : owner(nullptr), interval(0), elapsed(0) {}

UIStatusTask::~UIStatusTask() { g_coreThread.removeTask(this); }

bool UIStatusTask::run(int ms) {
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
