// Reads a saved upload queue from arbitrary bytes (dated so that it is never
// stale) and checks that whatever loads is written back in a form that loads
// again to the same bytes, and that the queue's bounds hold.
#include <cstring>

#include "fuzz/record_fuzz_support.h"
#include "transfer/UploadPool.h"
#include "transfer/UploadQueue.h"

namespace {

FuzzBytes saveOf(UploadQueue& queue) {
    FuzzWriter out;
    fuzzCheck(queue.writeTo(out.get()));
    return out.bytes();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > k_fuzzMaxInput) return 0;
    int64_t stamp = 0;
    if (size >= 8) memcpy(&stamp, data, 8);
    UploadPool pool;  // no slots
    auto clock = [stamp] { return stamp; };
    auto uptime = [] { return int64_t(3600000); };

    UploadQueue queue;
    queue.setPool(&pool);
    queue.setClock(clock);
    queue.setUptime(uptime);
    FuzzReader in(data, size);
    if (!queue.readFrom(in.get())) return 0;
    // However many entries the file holds, the queue keeps its bounds.
    fuzzCheck(queue.getWaitingCount() <= UploadQueue::MAX_WAITING_USERS);
    fuzzCheck(queue.getFileQueueCount() <= UploadQueue::MAX_FILE_QUEUES);
    FuzzBytes first = saveOf(queue);

    UploadQueue again;
    again.setPool(&pool);
    again.setClock(clock);
    again.setUptime(uptime);
    FuzzReader back(first);
    fuzzCheck(again.readFrom(back.get()));
    fuzzCheck(back.atEnd());
    if (queue.getWaitingCount() <= static_cast<int>(UploadQueue::MIN_SAVE_BUDGET))
        fuzzCheck(again.getWaitingCount() == queue.getWaitingCount());
    fuzzCheck(saveOf(again) == first);
    return 0;
}
