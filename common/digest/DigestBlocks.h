#pragma once
// What MD4 and MD5 share: little-endian words, 64-byte blocks filled from any
// sizes of input, and the final padding with the message length in bits.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace digest_blocks {

inline uint32_t load32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store32(unsigned char* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The message length in bits (count, low word first) grows by length bytes.
inline void addBytes(uint32_t count[2], size_t length) {
    uint64_t bits = (uint64_t(count[1]) << 32 | count[0]) + uint64_t(length) * 8;
    count[0] = uint32_t(bits);
    count[1] = uint32_t(bits >> 32);
}

// No byte waits in the buffer: the next byte starts a block.
inline bool atBlockBoundary(const uint32_t count[2]) { return ((count[0] >> 3) & 0x3F) == 0; }

// Adds length bytes to the message: whole blocks go to transform straight from
// the input, the rest waits in buffer. count is the length in bits, low word first.
template <class Transform>
inline void absorb(uint32_t count[2], unsigned char buffer[64], const void* data, size_t length,
                   Transform transform) {
    const unsigned char* in = static_cast<const unsigned char*>(data);
    size_t index = (count[0] >> 3) & 0x3F;
    addBytes(count, length);

    if (index) {
        size_t room = 64 - index;
        if (length < room) {
            std::memcpy(buffer + index, in, length);
            return;
        }
        std::memcpy(buffer + index, in, room);
        transform(buffer);
        in += room;
        length -= room;
    }
    for (; length >= 64; in += 64, length -= 64) transform(in);
    if (length) std::memcpy(buffer, in, length);
}

// Ends the message: 0x80, zeros up to 56 bytes into a block, then the bit count.
template <class Update>
inline void pad(const uint32_t count[2], Update update) {
    static const unsigned char padding[64] = {0x80};
    unsigned char bits[8];
    store32(bits, count[0]);
    store32(bits + 4, count[1]);
    size_t index = (count[0] >> 3) & 0x3F;
    update(padding, index < 56 ? 56 - index : 120 - index);
    update(bits, 8);
}

// Writes the four state words as the digest, then wipes the whole context so
// that no trace of the message stays in memory.
template <class Context>
inline void finish(Context& context, const uint32_t state[4], unsigned char out[16]) {
    for (int i = 0; i < 4; ++i) store32(out + 4 * i, state[i]);
    volatile unsigned char* p = reinterpret_cast<volatile unsigned char*>(&context);
    for (size_t i = 0; i < sizeof(Context); ++i) p[i] = 0;
}

}  // namespace digest_blocks
