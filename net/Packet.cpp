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

Packet::~Packet() { zq_free(stream.buffer()); }
