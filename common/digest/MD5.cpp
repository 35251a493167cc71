/*
 * Computes MD5 over data that arrives in pieces of any length, and over a file as hex text. The
 * context carries the chaining words, the bit count and a block buffer from call to call; update
 * and finalize hand these to the digest_blocks helpers, which get transform and update as
 * callbacks. After finalize, init has to run before the context takes another message.
 */
#include "common/digest/MD5.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "common/digest/DigestBlocks.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/fs/zq_fs.h"

namespace {

using digest_blocks::load32;
using digest_blocks::rotl;

// Per-step shift amounts and sine constants of RFC 1321.
const int shifts[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                        5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                        4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                        6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
const uint32_t sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

}  // namespace

MD5Context::MD5Context() { init(); }

void MD5Context::init() {
    count[0] = count[1] = 0;
    state[0] = 0x67452301u;
    state[1] = 0xefcdab89u;
    state[2] = 0x98badcfeu;
    state[3] = 0x10325476u;
    std::memset(buffer, 0, sizeof buffer);
}

// The block is read byte by byte, so its alignment does not matter.
void MD5Context::transform(const unsigned char* block) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = load32(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int k;
        if (i < 16) {
            // A bitwise choice: where b has a 1 the bit comes from c, elsewhere from d. With b=1,
            // c=0, d=1 it gives 1 ^ (1 & 1) = 0, which is c.
            f = d ^ (b & (c ^ d));
            k = i;
        } else if (i < 32) {
            f = c ^ (d & (b ^ c));
            // Steps 16, 17, 18, 19 read words 1, 6, 11, 0. The multiplier is odd, so the 16 steps
            // of a round use each word once.
            k = (5 * i + 1) & 15;
        } else if (i < 48) {
            f = b ^ c ^ d;
            k = (3 * i + 5) & 15;
        } else {
            f = c ^ (b | ~d);
            k = (7 * i) & 15;
        }
        // The old d has to be saved before the registers shift down, since it becomes the new a.
        uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + sines[i] + x[k], shifts[i]);
        a = t;
    }
    // The block's result is added to the chaining value it started from, wrapping modulo 2^32.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void MD5Context::update(const void* data, size_t length) {
    digest_blocks::absorb(count, buffer, data, length, [this](const unsigned char* block) { transform(block); });
}

void MD5Context::finalize(unsigned char out[16]) {
    // Padding runs through update, so the last block reaches state before finish reads it.
    digest_blocks::pad(count, [this](const void* data, size_t length) { update(data, length); });
    digest_blocks::finish(*this, state, out);
}

void md5File(const char* path, char* out) {
    if (!path || !out) return;
    std::unique_ptr<zq_file> file(zq_open_file(path, ZQ_READ));
    if (!file) return;
    unsigned char chunk[16 * 1024];
    MD5Context context;
    for (;;) {
        int got = file->read(chunk, sizeof chunk);
        // Nothing has been written to out yet, so a caller can detect failure by presetting it.
        if (got < 0) return;
        if (got == 0) break;
        context.update(chunk, size_t(got));
    }
    unsigned char digest[16];
    context.finalize(digest);
    // Each call's zero is overwritten by the next pair of digits; the last call fills out[30] to
    // out[32].
    for (int i = 0; i < 16; ++i) std::snprintf(out + 2 * i, 3, "%02x", digest[i]);
}
