#include "common/bits/RefCounter.h"

void RefCounter::addRef() { count.fetch_add(1, std::memory_order_relaxed); }

bool RefCounter::release() {
    // The thread that takes the count to 0 or below deletes the object; the
    // acquire-release order makes every earlier use happen before the delete.
    if (count.fetch_sub(1, std::memory_order_acq_rel) - 1 <= 0) {
        delete this;
        return true;
    }
    return false;
}
