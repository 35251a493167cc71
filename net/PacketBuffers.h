#pragma once
#include <cstdint>
#include <vector>

#include "net/Packet.h"

// The buffers of the large packets that one builder makes one after another
// (an upload's data blocks), reused: a buffer whose packet is done is kept for
// the next packet instead of going back to the allocator, which hands large
// blocks back to the system only for the next packet to fault them in again,
// and a buffer is never filled only to be written over.
//
// Holds at most `keep` spare buffers, each of at most the largest size asked
// for. Used from one thread at a time (the core thread for uploads).
class PacketBuffers {
public:
    // Sizes are rounded up to whole granules, so that a size that creeps up a
    // little with each packet does not need a new buffer each time.
    static constexpr int GRANULE = 16 * 1024;

    explicit PacketBuffers(int keep);
    ~PacketBuffers();
    PacketBuffers(const PacketBuffers&) = delete;
    PacketBuffers& operator=(const PacketBuffers&) = delete;

    // A buffer of at least bytes, not filled: the smallest spare that is large
    // enough, else a new one (a spare too small for it is freed: sizes mostly
    // grow). Empty for bytes of 0 or less.
    PacketBuffer take(int bytes);
    // Kept as a spare while fewer than keep are held, else freed. An empty
    // buffer is ignored.
    void give(PacketBuffer buffer);

    int spareCount() const { return static_cast<int>(spares.size()); }
    int64_t spareBytes() const;
    // Buffers allocated so far (not taken from the spares).
    int64_t allocations() const { return made; }

private:
    std::vector<PacketBuffer> spares;
    int keep;
    int64_t made = 0;
};
