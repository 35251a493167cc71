/*
 * Gives a packet its bytes either from a zeroed block allocated here or from a buffer lent by a
 * builder. The destructor frees whatever the stream still holds, so a lent buffer goes back only
 * if it is taken out before that.
 */
#include "net/Packet.h"

#include <cstring>

#include "zqmin/memory/zq_memory.h"

namespace {
// A zeroed block, so that bytes a builder leaves unwritten never carry stale heap data.
void* zeroed(int size) {
    if (size <= 0) return nullptr;
    void* block = zq_malloc(static_cast<size_t>(size));
    memset(block, 0, static_cast<size_t>(size));
    return block;
}
} // namespace

Packet::Packet(int packetSize) : size(packetSize > 0 ? packetSize : 0), stream(zeroed(packetSize), size, 1024) {}

Packet::Packet(int packetSize, PacketBuffer buffer)
    : size(packetSize < 0 ? 0 : packetSize > buffer.capacity ? buffer.capacity : packetSize),
      stream(buffer.data, buffer.data ? buffer.capacity : 0, 0), borrowed(buffer.data != nullptr) {}

// Resetting the stream to null leaves the destructor nothing to free.
PacketBuffer Packet::takeBuffer() {
    if (!borrowed) return {};
    PacketBuffer out{stream.buffer(), stream.get_capacity()};
    borrowed = false;
    stream.reset(nullptr, 0, 0);
    size = 0;
    return out;
}

Packet::~Packet() { zq_free(stream.buffer()); }
