/*
 * Numbers objects by address from one counter, under a lock.
 */
#include "ui/remote/ControllerIds.h"

uint32_t ControllerIds::idOf(const void* object) {
    std::lock_guard<std::mutex> guard(mutex);
    auto found = ids.find(object);
    if (found != ids.end()) return found->second;
    // After 4294967295 the counter wraps to 0, and the second increment moves on to 1.
    if (++last == 0) ++last;
    ids[object] = last;
    return last;
}

void ControllerIds::forget(const void* object) {
    std::lock_guard<std::mutex> guard(mutex);
    ids.erase(object);
}

size_t ControllerIds::count() {
    std::lock_guard<std::mutex> guard(mutex);
    return ids.size();
}
