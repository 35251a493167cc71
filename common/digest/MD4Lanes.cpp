#include "common/digest/MD4Lanes.h"

#include <cstdint>
#include <cstring>

#include "common/digest/DigestBlocks.h"

namespace md4_lanes {
namespace {

// A vector of N 32-bit words, one per lane (the compiler's vector extension,
// which falls back to plain words where the processor has no vector unit).
template <int N>
struct Words;
template <>
struct Words<4> {
    typedef uint32_t type __attribute__((vector_size(16)));
};
template <>
struct Words<8> {
    typedef uint32_t type __attribute__((vector_size(32)));
};

// The 16 words of one block of each lane, word i of every lane in x[i]: rows of
// the lanes' bytes are loaded and transposed.
template <int N>
inline __attribute__((always_inline)) void loadBlock(typename Words<N>::type x[16], const unsigned char* const* data,
                                                     size_t offset);

template <>
inline __attribute__((always_inline)) void loadBlock<4>(Words<4>::type x[16], const unsigned char* const* data,
                                                        size_t offset) {
    typedef Words<4>::type v;
    for (int q = 0; q < 4; q++) {
        v r[4];
        for (int l = 0; l < 4; l++) std::memcpy(&r[l], data[l] + offset + 16 * q, 16);
        v t0 = __builtin_shufflevector(r[0], r[1], 0, 4, 1, 5);
        v t1 = __builtin_shufflevector(r[2], r[3], 0, 4, 1, 5);
        v t2 = __builtin_shufflevector(r[0], r[1], 2, 6, 3, 7);
        v t3 = __builtin_shufflevector(r[2], r[3], 2, 6, 3, 7);
        x[4 * q + 0] = __builtin_shufflevector(t0, t1, 0, 1, 4, 5);
        x[4 * q + 1] = __builtin_shufflevector(t0, t1, 2, 3, 6, 7);
        x[4 * q + 2] = __builtin_shufflevector(t2, t3, 0, 1, 4, 5);
        x[4 * q + 3] = __builtin_shufflevector(t2, t3, 2, 3, 6, 7);
    }
}

template <>
inline __attribute__((always_inline)) void loadBlock<8>(Words<8>::type x[16], const unsigned char* const* data,
                                                        size_t offset) {
    typedef Words<8>::type v;
    for (int q = 0; q < 2; q++) {
        v r[8];
        for (int l = 0; l < 8; l++) std::memcpy(&r[l], data[l] + offset + 32 * q, 32);
        // Pairs of lanes interleaved word by word (within each 16-byte half)...
        v a0 = __builtin_shufflevector(r[0], r[1], 0, 8, 1, 9, 4, 12, 5, 13);
        v a1 = __builtin_shufflevector(r[0], r[1], 2, 10, 3, 11, 6, 14, 7, 15);
        v a2 = __builtin_shufflevector(r[2], r[3], 0, 8, 1, 9, 4, 12, 5, 13);
        v a3 = __builtin_shufflevector(r[2], r[3], 2, 10, 3, 11, 6, 14, 7, 15);
        v a4 = __builtin_shufflevector(r[4], r[5], 0, 8, 1, 9, 4, 12, 5, 13);
        v a5 = __builtin_shufflevector(r[4], r[5], 2, 10, 3, 11, 6, 14, 7, 15);
        v a6 = __builtin_shufflevector(r[6], r[7], 0, 8, 1, 9, 4, 12, 5, 13);
        v a7 = __builtin_shufflevector(r[6], r[7], 2, 10, 3, 11, 6, 14, 7, 15);
        // ...then fours of lanes: word w of lanes 0-3 beside word w+4 of lanes 0-3...
        v b0 = __builtin_shufflevector(a0, a2, 0, 1, 8, 9, 4, 5, 12, 13);
        v b1 = __builtin_shufflevector(a0, a2, 2, 3, 10, 11, 6, 7, 14, 15);
        v b2 = __builtin_shufflevector(a1, a3, 0, 1, 8, 9, 4, 5, 12, 13);
        v b3 = __builtin_shufflevector(a1, a3, 2, 3, 10, 11, 6, 7, 14, 15);
        v b4 = __builtin_shufflevector(a4, a6, 0, 1, 8, 9, 4, 5, 12, 13);
        v b5 = __builtin_shufflevector(a4, a6, 2, 3, 10, 11, 6, 7, 14, 15);
        v b6 = __builtin_shufflevector(a5, a7, 0, 1, 8, 9, 4, 5, 12, 13);
        v b7 = __builtin_shufflevector(a5, a7, 2, 3, 10, 11, 6, 7, 14, 15);
        // ...and all eight lanes of one word together.
        x[8 * q + 0] = __builtin_shufflevector(b0, b4, 0, 1, 2, 3, 8, 9, 10, 11);
        x[8 * q + 4] = __builtin_shufflevector(b0, b4, 4, 5, 6, 7, 12, 13, 14, 15);
        x[8 * q + 1] = __builtin_shufflevector(b1, b5, 0, 1, 2, 3, 8, 9, 10, 11);
        x[8 * q + 5] = __builtin_shufflevector(b1, b5, 4, 5, 6, 7, 12, 13, 14, 15);
        x[8 * q + 2] = __builtin_shufflevector(b2, b6, 0, 1, 2, 3, 8, 9, 10, 11);
        x[8 * q + 6] = __builtin_shufflevector(b2, b6, 4, 5, 6, 7, 12, 13, 14, 15);
        x[8 * q + 3] = __builtin_shufflevector(b3, b7, 0, 1, 2, 3, 8, 9, 10, 11);
        x[8 * q + 7] = __builtin_shufflevector(b3, b7, 4, 5, 6, 7, 12, 13, 14, 15);
    }
}

// The steps of RFC 1320, written as in the one-chain code (the parts that do
// not depend on b first, G's majority as a sum of two disjoint terms).
#define LANE_ROTL(x, s) (((x) << (s)) | ((x) >> (32 - (s))))
#define LANE_FF(a, b, c, d, k, s) a = a + x[k] + (d ^ (b & (c ^ d))); a = LANE_ROTL(a, s)
#define LANE_GG(a, b, c, d, k, s) a = a + x[k] + k2 + (c & d) + (b & (c ^ d)); a = LANE_ROTL(a, s)
#define LANE_HH(a, b, c, d, k, s) a = a + x[k] + k3 + (b ^ (c ^ d)); a = LANE_ROTL(a, s)

// Whole blocks of N messages: state[l] is lane l's chaining value, data[l] its
// bytes (blocks x 64 of them).
template <int N>
inline __attribute__((always_inline)) void transformLanes(uint32_t (*state)[4], const unsigned char* const* data,
                                                          size_t blocks) {
    typedef typename Words<N>::type v;
    v A, B, C, D;
    for (int l = 0; l < N; l++) {
        A[l] = state[l][0];
        B[l] = state[l][1];
        C[l] = state[l][2];
        D[l] = state[l][3];
    }
    const v k2 = v{} + 0x5a827999u;
    const v k3 = v{} + 0x6ed9eba1u;
    for (size_t block = 0; block < blocks; block++) {
        v x[16];
        loadBlock<N>(x, data, block * 64);
        v a = A, b = B, c = C, d = D;

        LANE_FF(a, b, c, d, 0, 3);  LANE_FF(d, a, b, c, 1, 7);  LANE_FF(c, d, a, b, 2, 11);  LANE_FF(b, c, d, a, 3, 19);
        LANE_FF(a, b, c, d, 4, 3);  LANE_FF(d, a, b, c, 5, 7);  LANE_FF(c, d, a, b, 6, 11);  LANE_FF(b, c, d, a, 7, 19);
        LANE_FF(a, b, c, d, 8, 3);  LANE_FF(d, a, b, c, 9, 7);  LANE_FF(c, d, a, b, 10, 11); LANE_FF(b, c, d, a, 11, 19);
        LANE_FF(a, b, c, d, 12, 3); LANE_FF(d, a, b, c, 13, 7); LANE_FF(c, d, a, b, 14, 11); LANE_FF(b, c, d, a, 15, 19);

        LANE_GG(a, b, c, d, 0, 3);  LANE_GG(d, a, b, c, 4, 5);  LANE_GG(c, d, a, b, 8, 9);   LANE_GG(b, c, d, a, 12, 13);
        LANE_GG(a, b, c, d, 1, 3);  LANE_GG(d, a, b, c, 5, 5);  LANE_GG(c, d, a, b, 9, 9);   LANE_GG(b, c, d, a, 13, 13);
        LANE_GG(a, b, c, d, 2, 3);  LANE_GG(d, a, b, c, 6, 5);  LANE_GG(c, d, a, b, 10, 9);  LANE_GG(b, c, d, a, 14, 13);
        LANE_GG(a, b, c, d, 3, 3);  LANE_GG(d, a, b, c, 7, 5);  LANE_GG(c, d, a, b, 11, 9);  LANE_GG(b, c, d, a, 15, 13);

        LANE_HH(a, b, c, d, 0, 3);  LANE_HH(d, a, b, c, 8, 9);  LANE_HH(c, d, a, b, 4, 11);  LANE_HH(b, c, d, a, 12, 15);
        LANE_HH(a, b, c, d, 2, 3);  LANE_HH(d, a, b, c, 10, 9); LANE_HH(c, d, a, b, 6, 11);  LANE_HH(b, c, d, a, 14, 15);
        LANE_HH(a, b, c, d, 1, 3);  LANE_HH(d, a, b, c, 9, 9);  LANE_HH(c, d, a, b, 5, 11);  LANE_HH(b, c, d, a, 13, 15);
        LANE_HH(a, b, c, d, 3, 3);  LANE_HH(d, a, b, c, 11, 9); LANE_HH(c, d, a, b, 7, 11);  LANE_HH(b, c, d, a, 15, 15);

        A += a;
        B += b;
        C += c;
        D += d;
    }
    for (int l = 0; l < N; l++) {
        state[l][0] = A[l];
        state[l][1] = B[l];
        state[l][2] = C[l];
        state[l][3] = D[l];
    }
}

#undef LANE_ROTL
#undef LANE_FF
#undef LANE_GG
#undef LANE_HH

void transform4(uint32_t (*state)[4], const unsigned char* const* data, size_t blocks) {
    transformLanes<4>(state, data, blocks);
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) void transform8(uint32_t (*state)[4], const unsigned char* const* data,
                                                size_t blocks) {
    transformLanes<8>(state, data, blocks);
}

// Eight lanes need 256-bit vectors; a processor without them hashes four at a time.
bool eightLanes() {
    static const bool avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return avx2;
}
#else
void transform8(uint32_t (*)[4], const unsigned char* const*, size_t) {}
bool eightLanes() { return false; }
#endif

}  // namespace

void update(MD4Context* const contexts[], const unsigned char* const data[], size_t length, int count) {
    updateAtWidth(contexts, data, length, count, eightLanes() ? 8 : 4);
}

void updateAtWidth(MD4Context* const contexts[], const unsigned char* const data[], size_t length, int count,
                   int width) {
    // More contexts than lanes go a group of lanes at a time.
    for (; count > MAX_LANES; count -= MAX_LANES) {
        updateAtWidth(contexts, data, length, MAX_LANES, width);
        contexts += MAX_LANES;
        data += MAX_LANES;
    }
    size_t whole = length - length % 64;
    // The lanes: every context at a block boundary.
    uint32_t state[MAX_LANES][4];
    const unsigned char* bytes[MAX_LANES];
    int lane[MAX_LANES];
    int lanes = 0;
    for (int i = 0; i < count && whole > 0; i++) {
        if (!digest_blocks::atBlockBoundary(contexts[i]->count)) continue;
        std::memcpy(state[lanes], contexts[i]->state, sizeof state[lanes]);
        bytes[lanes] = data[i];
        lane[lanes++] = i;
    }
    if (lanes == 2) {
        // Two messages go faster as two interleaved chains than in a vector
        // whose other lanes hash nothing of use.
        for (int i = 0; i < count; i++)
            if (i != lane[0] && i != lane[1]) contexts[i]->update(data[i], length);
        md4UpdatePair(*contexts[lane[0]], data[lane[0]], *contexts[lane[1]], data[lane[1]], length);
        return;
    }
    if (lanes > 2) {
        // Up to four fill a 128-bit vector; eight lanes pay only with more.
        if (lanes > 4 && width == 8 && eightLanes()) {
            // Lanes left over hash a copy of the first lane's bytes, and are dropped.
            for (int l = lanes; l < MAX_LANES; l++) {
                std::memcpy(state[l], state[0], sizeof state[l]);
                bytes[l] = bytes[0];
            }
            transform8(state, bytes, whole / 64);
        } else {
            for (int first = 0; first < lanes; first += 4) {
                uint32_t four[4][4];
                const unsigned char* fourBytes[4];
                for (int l = 0; l < 4; l++) {
                    int from = first + l < lanes ? first + l : first;
                    std::memcpy(four[l], state[from], sizeof four[l]);
                    fourBytes[l] = bytes[from];
                }
                transform4(four, fourBytes, whole / 64);
                for (int l = 0; l < 4 && first + l < lanes; l++) std::memcpy(state[first + l], four[l], sizeof four[l]);
            }
        }
        for (int l = 0; l < lanes; l++) {
            MD4Context& context = *contexts[lane[l]];
            std::memcpy(context.state, state[l], sizeof context.state);
            digest_blocks::addBytes(context.count, whole);
        }
    } else {
        lanes = 0;
    }
    // The rest: contexts inside a block, a lone lane, and the bytes after the
    // last whole block.
    int next = 0;
    for (int i = 0; i < count; i++) {
        bool laned = next < lanes && lane[next] == i;
        if (laned) next++;
        if (laned) contexts[i]->update(data[i] + whole, length - whole);
        else contexts[i]->update(data[i], length);
    }
}

}  // namespace md4_lanes
