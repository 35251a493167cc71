#include "download/sources/SourceOrder.h"

#include "common/list/LL.h"
#include "zqmin/threads/linux/zq_threads.h"

bool hasRoomForSource(LL* sources) { return sources && sources->getCount() < MAX_SOURCES_PER_DOWNLOAD; }

void insertSourceAtRandom(LL* sources, void* source) {
    if (!sources || !source) return;
    // n + 1 places for a list of n: before each element, or at the end.
    int places = sources->getCount() + 1;
    sources->insertAt(zq_random(places), source);
}
