// The framed packet reader over arbitrary bytes arriving in arbitrary pieces,
// with arbitrary download budgets: it must never read outside its buffer, never
// hold more than what arrived plus its growth step, and only ever hand out
// packets whose length was checked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "net/ByteBudget.h"
#include "net/TCPReadPacket.h"
#include "zqmin/net/zq_socket.h"

namespace {

// Offers the input in pieces whose sizes come from a small generator seeded by
// the input itself; 0 ("would block") between pieces, -1 at the end.
class PieceSocket : public zq_socket {
public:
    PieceSocket(const uint8_t* d, size_t n, uint32_t seed) : data(d), size(n), state(seed | 1) {}
    int read(void* buffer, int count) override {
        if (at >= size) return -1;
        if (left == 0) {
            state = state * 1103515245u + 12345u;
            left = 1 + (state >> 16) % 97;
            if ((state >> 8) % 4 == 0) return 0;
        }
        size_t n = static_cast<size_t>(count);
        if (n > left) n = left;
        if (n > size - at) n = size - at;
        memcpy(buffer, data + at, n);
        at += n;
        left -= n;
        return static_cast<int>(n);
    }
    int write(const void*, int count) override { return count; }
    bool accept(zq_socket** out) override { *out = nullptr; return false; }
    int read_from(void*, int, zq_address**) override { return -1; }
    int write_to(const void*, int, zq_address*) override { return -1; }
    int ready(int, int, zq_progress_listener*) override { return 0; }
    void add_to_set(zq_socket_set*, int) override {}
    void remove_from_set(zq_socket_set*) override {}
    int check_in_set(zq_socket_set*, int) override { return 0; }
    void update_in_set(zq_socket_set*, int) override {}
    bool close() override { return true; }
    void set_blocking(bool) override {}
    zq_address* local_address() override { return nullptr; }
    zq_address* peer_address() override { return nullptr; }
    size_t consumed() const { return at; }

private:
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    size_t left = 0;
    uint32_t state;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    uint32_t seed = data[0];
    uint8_t marker = data[1] & 1 ? 0xE3 : data[1];
    PieceSocket socket(data + 2, size - 2, seed);
    TCPReadPacket packet(marker);
    // The first packet bounded lower, as a connection whose first packet is
    // small does; the rest at the cap.
    uint32_t firstLimit = data[1] & 2 ? (seed << 4) + 1 : TCPReadPacket::MAX_LENGTH;
    bool first = true;
    for (int step = 0; step < 100000; step++) {
        uint32_t limit = first ? firstLimit : TCPReadPacket::MAX_LENGTH;
        packet.setLimit(limit);
        ByteBudget::download = (step % 7 == 3) ? (seed % 13) : ByteBudget::UNLIMITED;
        int bytes = 0;
        int result = packet.read(&socket, &bytes);
        if (static_cast<size_t>(packet.capacity()) > socket.consumed() + TCPReadPacket::GROW_STEP) abort();
        if (result == 2) {
            // Refused for its length only when it was above the limit.
            if (packet.failedTooLong() && packet.length() <= limit) abort();
            break;
        }
        if (result == 1) {
            if (packet.length() == 0 || packet.length() > limit) abort();
            first = false;
            zq_file* body = packet.body();
            if (body->size() != packet.length()) abort();
            uint8_t sum = 0;
            for (int64_t i = 0; i < body->size(); i++) sum += body->read_8();
            (void)sum;
            packet.reset();
        }
        if (socket.consumed() >= size - 2 && result == 0 && bytes == 0 && step > 1000) break;
    }
    ByteBudget::download = ByteBudget::UNLIMITED;
    return 0;
}
