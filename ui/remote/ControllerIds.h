#pragma once
#include <cstdint>
#include <map>
#include <mutex>

// The ids that name downloads and upload slots in controller events: each
// object gets the next number the first time it is named and keeps it until it
// is forgotten (when its removal is reported), so an id stays the same for its
// object while it exists and is never shared by two objects alive at once.
// Events are built on several threads, hence the lock.
class ControllerIds {
public:
    ControllerIds() = default;
    ControllerIds(const ControllerIds&) = delete;
    ControllerIds& operator=(const ControllerIds&) = delete;

    uint32_t idOf(const void* object);
    void forget(const void* object);
    size_t count();

private:
    std::mutex mutex;
    std::map<const void*, uint32_t> ids;
    // 0 is never handed out.
    uint32_t last = 0;
};
