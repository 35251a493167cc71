/*
 * Recycles packet buffers: take prefers a fitting spare over a new allocation, and give stores the
 * buffer again or frees it. A buffer belongs to the caller between the two calls; the destructor
 * frees only the spares.
 */
#include "net/PacketBuffers.h"

#include <climits>

#include "zqmin/memory/zq_memory.h"

// Room for keep entries is reserved here, so give never makes the vector reallocate.
PacketBuffers::PacketBuffers(int spareLimit) : keep(spareLimit > 0 ? spareLimit : 0) { spares.reserve(keep); }

PacketBuffers::~PacketBuffers() {
    for (PacketBuffer& spare : spares) zq_free(spare.data);
}

PacketBuffer PacketBuffers::take(int bytes) {
    if (bytes <= 0) return {};
    // An index equal to the size means that no fitting spare has been found yet.
    size_t best = spares.size();
    for (size_t i = 0; i < spares.size(); i++)
        if (spares[i].capacity >= bytes && (best == spares.size() || spares[i].capacity < spares[best].capacity))
            best = i;
    if (best < spares.size()) {
        PacketBuffer out = spares[best];
        spares.erase(spares.begin() + static_cast<std::ptrdiff_t>(best));
        return out;
    }
    // None is large enough: the smallest spare goes, as the sizes grow.
    if (!spares.empty()) {
        size_t smallest = 0;
        for (size_t i = 1; i < spares.size(); i++)
            if (spares[i].capacity < spares[smallest].capacity) smallest = i;
        zq_free(spares[smallest].data);
        spares.erase(spares.begin() + static_cast<std::ptrdiff_t>(smallest));
    }
    // Rounds up in 64 bits: 20000 bytes become 32768, two granules. Where the result would not fit
    // an int, the exact size is used.
    int64_t rounded = (static_cast<int64_t>(bytes) + GRANULE - 1) / GRANULE * GRANULE;
    int capacity = rounded > INT_MAX ? bytes : static_cast<int>(rounded);
    made++;
    return {static_cast<char*>(zq_malloc(static_cast<size_t>(capacity))), capacity};
}

void PacketBuffers::give(PacketBuffer buffer) {
    if (!buffer.data) return;
    if (static_cast<int>(spares.size()) < keep) {
        spares.push_back(buffer);
        return;
    }
    zq_free(buffer.data);
}

int64_t PacketBuffers::spareBytes() const {
    int64_t total = 0;
    for (const PacketBuffer& spare : spares) total += spare.capacity;
    return total;
}
