/*
 * Computes MD4 digests of memory, texts and files, for one message or for two side by side. A
 * context starts in init, takes its bytes through update in pieces of any size, and ends in
 * finalize, which pads, writes the digest and wipes the context. The bit count also tells how many
 * bytes wait in the buffer, so whatever advances the state must advance the count by the same
 * bytes. The paired path has its own copy of the rounds, which must give the same result as the
 * single one. The text, file and printing helpers are built on these steps.
 */
#include "common/digest/MD4.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "common/digest/DigestBlocks.h"
#include "common/digest/UniqueID.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/fs/zq_fs.h"

namespace {

using digest_blocks::addBytes;
using digest_blocks::atBlockBoundary;
using digest_blocks::load32;
using digest_blocks::rotl;

// The three rounds of RFC 1320. Each step adds the word, the constant and the
// parts that do not depend on the value computed just before (b) first, so the
// chain from one step to the next is as short as it can be: F is the bitwise
// choice d ^ (b & (c ^ d)); G, the majority, is (c & d) + (b & (c ^ d)) (the
// two terms never share a bit, so + equals |); H is b ^ (c ^ d).
#define MD4_FF(a, b, c, d, k, s) a = rotl(a + x[k] + (d ^ (b & (c ^ d))), s)
#define MD4_GG(a, b, c, d, k, s) a = rotl(a + x[k] + 0x5a827999u + (c & d) + (b & (c ^ d)), s)
#define MD4_HH(a, b, c, d, k, s) a = rotl(a + x[k] + 0x6ed9eba1u + (b ^ (c ^ d)), s)

// The same steps for a second digest (state e f g h, words y), so that two
// independent chains can be interleaved step by step.
#define MD4_FF2(a, b, c, d, k, s) a = rotl(a + y[k] + (d ^ (b & (c ^ d))), s)
#define MD4_GG2(a, b, c, d, k, s) a = rotl(a + y[k] + 0x5a827999u + (c & d) + (b & (c ^ d)), s)
#define MD4_HH2(a, b, c, d, k, s) a = rotl(a + y[k] + 0x6ed9eba1u + (b ^ (c ^ d)), s)
// Each pair macro expands to two statements and uses x and y from the enclosing scope, so it must
// stand inside braces and not as the lone body of an if or a loop.
#define MD4_F2(a, b, c, d, e, f, g, h, k, s) MD4_FF(a, b, c, d, k, s); MD4_FF2(e, f, g, h, k, s)
#define MD4_G2(a, b, c, d, e, f, g, h, k, s) MD4_GG(a, b, c, d, k, s); MD4_GG2(e, f, g, h, k, s)
#define MD4_H2(a, b, c, d, e, f, g, h, k, s) MD4_HH(a, b, c, d, k, s); MD4_HH2(e, f, g, h, k, s)

// Whole blocks of two messages at once, blocks x 64 bytes of each.
void transformPair(uint32_t first[4], const unsigned char* p, uint32_t second[4], const unsigned char* q,
                   size_t blocks) {
    for (; blocks > 0; --blocks, p += 64, q += 64) {
        uint32_t x[16], y[16];
        for (int i = 0; i < 16; ++i) {
            x[i] = load32(p + 4 * i);
            y[i] = load32(q + 4 * i);
        }
        // Both states are loaded before either is stored, so first and second must be different
        // contexts; with the same one, the second chain would start from a state that lacks the
        // first chain's block.
        uint32_t a = first[0], b = first[1], c = first[2], d = first[3];
        uint32_t e = second[0], f = second[1], g = second[2], h = second[3];

        // The letters move one place per step: a is written first, then d, c and b, and the value
        // just computed serves as the next step's b. After four steps every name is back in its
        // own place, so a row can repeat.
        MD4_F2(a, b, c, d, e, f, g, h, 0, 3);  MD4_F2(d, a, b, c, h, e, f, g, 1, 7);
        MD4_F2(c, d, a, b, g, h, e, f, 2, 11); MD4_F2(b, c, d, a, f, g, h, e, 3, 19);
        MD4_F2(a, b, c, d, e, f, g, h, 4, 3);  MD4_F2(d, a, b, c, h, e, f, g, 5, 7);
        MD4_F2(c, d, a, b, g, h, e, f, 6, 11); MD4_F2(b, c, d, a, f, g, h, e, 7, 19);
        MD4_F2(a, b, c, d, e, f, g, h, 8, 3);  MD4_F2(d, a, b, c, h, e, f, g, 9, 7);
        MD4_F2(c, d, a, b, g, h, e, f, 10, 11); MD4_F2(b, c, d, a, f, g, h, e, 11, 19);
        MD4_F2(a, b, c, d, e, f, g, h, 12, 3); MD4_F2(d, a, b, c, h, e, f, g, 13, 7);
        MD4_F2(c, d, a, b, g, h, e, f, 14, 11); MD4_F2(b, c, d, a, f, g, h, e, 15, 19);

        // The second round takes the words by columns of a 4 by 4 table: 0, 4, 8, 12, then 1, 5,
        // 9, 13, and so on.
        MD4_G2(a, b, c, d, e, f, g, h, 0, 3);  MD4_G2(d, a, b, c, h, e, f, g, 4, 5);
        MD4_G2(c, d, a, b, g, h, e, f, 8, 9);  MD4_G2(b, c, d, a, f, g, h, e, 12, 13);
        MD4_G2(a, b, c, d, e, f, g, h, 1, 3);  MD4_G2(d, a, b, c, h, e, f, g, 5, 5);
        MD4_G2(c, d, a, b, g, h, e, f, 9, 9);  MD4_G2(b, c, d, a, f, g, h, e, 13, 13);
        MD4_G2(a, b, c, d, e, f, g, h, 2, 3);  MD4_G2(d, a, b, c, h, e, f, g, 6, 5);
        MD4_G2(c, d, a, b, g, h, e, f, 10, 9); MD4_G2(b, c, d, a, f, g, h, e, 14, 13);
        MD4_G2(a, b, c, d, e, f, g, h, 3, 3);  MD4_G2(d, a, b, c, h, e, f, g, 7, 5);
        MD4_G2(c, d, a, b, g, h, e, f, 11, 9); MD4_G2(b, c, d, a, f, g, h, e, 15, 13);

        // The third round takes the word whose number is the step's number with its four bits
        // reversed: step 1 (0001) uses word 8 (1000), step 3 (0011) uses word 12 (1100).
        MD4_H2(a, b, c, d, e, f, g, h, 0, 3);  MD4_H2(d, a, b, c, h, e, f, g, 8, 9);
        MD4_H2(c, d, a, b, g, h, e, f, 4, 11); MD4_H2(b, c, d, a, f, g, h, e, 12, 15);
        MD4_H2(a, b, c, d, e, f, g, h, 2, 3);  MD4_H2(d, a, b, c, h, e, f, g, 10, 9);
        MD4_H2(c, d, a, b, g, h, e, f, 6, 11); MD4_H2(b, c, d, a, f, g, h, e, 14, 15);
        MD4_H2(a, b, c, d, e, f, g, h, 1, 3);  MD4_H2(d, a, b, c, h, e, f, g, 9, 9);
        MD4_H2(c, d, a, b, g, h, e, f, 5, 11); MD4_H2(b, c, d, a, f, g, h, e, 13, 15);
        MD4_H2(a, b, c, d, e, f, g, h, 3, 3);  MD4_H2(d, a, b, c, h, e, f, g, 11, 9);
        MD4_H2(c, d, a, b, g, h, e, f, 7, 11); MD4_H2(b, c, d, a, f, g, h, e, 15, 15);

        first[0] += a;
        first[1] += b;
        first[2] += c;
        first[3] += d;
        second[0] += e;
        second[1] += f;
        second[2] += g;
        second[3] += h;
    }
}

}  // namespace

MD4Context::MD4Context() { init(); }

// Setting the count to 0 is what empties the buffer, since the fill position is derived from it.
// Needed again before a finalized context takes a new message, because the wipe leaves the state
// words at zero.
void MD4Context::init() {
    state[0] = 0x67452301u;
    state[1] = 0xefcdab89u;
    state[2] = 0x98badcfeu;
    state[3] = 0x10325476u;
    count[0] = count[1] = 0;
    std::memset(buffer, 0, sizeof buffer);
}

// Reads exactly 64 bytes, from the buffer or straight from the caller's input. The words are
// assembled byte by byte, so the block needs no alignment.
void MD4Context::transform(const unsigned char* block) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = load32(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

    MD4_FF(a, b, c, d, 0, 3);  MD4_FF(d, a, b, c, 1, 7);  MD4_FF(c, d, a, b, 2, 11);  MD4_FF(b, c, d, a, 3, 19);
    MD4_FF(a, b, c, d, 4, 3);  MD4_FF(d, a, b, c, 5, 7);  MD4_FF(c, d, a, b, 6, 11);  MD4_FF(b, c, d, a, 7, 19);
    MD4_FF(a, b, c, d, 8, 3);  MD4_FF(d, a, b, c, 9, 7);  MD4_FF(c, d, a, b, 10, 11); MD4_FF(b, c, d, a, 11, 19);
    MD4_FF(a, b, c, d, 12, 3); MD4_FF(d, a, b, c, 13, 7); MD4_FF(c, d, a, b, 14, 11); MD4_FF(b, c, d, a, 15, 19);

    MD4_GG(a, b, c, d, 0, 3);  MD4_GG(d, a, b, c, 4, 5);  MD4_GG(c, d, a, b, 8, 9);   MD4_GG(b, c, d, a, 12, 13);
    MD4_GG(a, b, c, d, 1, 3);  MD4_GG(d, a, b, c, 5, 5);  MD4_GG(c, d, a, b, 9, 9);   MD4_GG(b, c, d, a, 13, 13);
    MD4_GG(a, b, c, d, 2, 3);  MD4_GG(d, a, b, c, 6, 5);  MD4_GG(c, d, a, b, 10, 9);  MD4_GG(b, c, d, a, 14, 13);
    MD4_GG(a, b, c, d, 3, 3);  MD4_GG(d, a, b, c, 7, 5);  MD4_GG(c, d, a, b, 11, 9);  MD4_GG(b, c, d, a, 15, 13);

    MD4_HH(a, b, c, d, 0, 3);  MD4_HH(d, a, b, c, 8, 9);  MD4_HH(c, d, a, b, 4, 11);  MD4_HH(b, c, d, a, 12, 15);
    MD4_HH(a, b, c, d, 2, 3);  MD4_HH(d, a, b, c, 10, 9); MD4_HH(c, d, a, b, 6, 11);  MD4_HH(b, c, d, a, 14, 15);
    MD4_HH(a, b, c, d, 1, 3);  MD4_HH(d, a, b, c, 9, 9);  MD4_HH(c, d, a, b, 5, 11);  MD4_HH(b, c, d, a, 13, 15);
    MD4_HH(a, b, c, d, 3, 3);  MD4_HH(d, a, b, c, 11, 9); MD4_HH(c, d, a, b, 7, 11);  MD4_HH(b, c, d, a, 15, 15);

    // The result is added to the state from before the block, so a to d must stay separate copies
    // until here.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

// With 10 bytes waiting and 100 arriving, 54 complete the buffered block and the other 46 wait in
// the buffer for the next call.
void MD4Context::update(const void* data, size_t length) {
    digest_blocks::absorb(count, buffer, data, length, [this](const unsigned char* block) { transform(block); });
}

void MD4Context::finalize(unsigned char out[16]) {
    // The padding goes through update and so changes count; pad saves the length in its own bytes
    // beforehand. After a 3-byte message it adds 53 bytes and the 8 length bytes, one block in
    // all; with 60 bytes waiting it adds 60 and 8, which ends a second block.
    digest_blocks::pad(count, [this](const void* data, size_t length) { update(data, length); });
    digest_blocks::finish(*this, state, out);
}

void md4UpdatePair(MD4Context& first, const void* firstData, MD4Context& second, const void* secondData,
                   size_t length) {
    const unsigned char* p = static_cast<const unsigned char*>(firstData);
    const unsigned char* q = static_cast<const unsigned char*>(secondData);
    // Whole blocks can skip the buffers only when both are empty. For 200 bytes, whole is 192
    // (three blocks) and 8 bytes are left; otherwise whole is 0 and everything goes through the
    // two updates below.
    size_t whole = atBlockBoundary(first.count) && atBlockBoundary(second.count) ? length - length % 64 : 0;
    if (whole > 0) {
        transformPair(first.state, p, second.state, q, whole / 64);
        // The updates below find their buffer position from count, so it has to cover the blocks
        // already hashed. A multiple of 64 bytes keeps both contexts at a block boundary.
        addBytes(first.count, whole);
        addBytes(second.count, whole);
    }
    first.update(p + whole, length - whole);
    second.update(q + whole, length - whole);
}

void md4FinalInto(MD4Context& context, UniqueID& out) { context.finalize(out.data); }

// A null text gives the digest of the empty message.
void md4String(UniqueID& out, const char* text) {
    MD4Context context;
    if (text) context.update(text, std::strlen(text));
    md4FinalInto(context, out);
}

// On failure out is left untouched, since the digest is written only after the last read.
bool md4File(UniqueID& out, const char* path) {
    if (!path) return false;
    std::unique_ptr<zq_file> file(zq_open_file(path, ZQ_READ));
    if (!file) return false;
    const int chunk = 64 * 1024;
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[chunk]);
    MD4Context context;
    for (;;) {
        // A short read is no end: only 0 finishes the loop, and a negative result gives up the
        // partial digest.
        int got = file->read(buffer.get(), chunk);
        if (got < 0) return false;
        if (got == 0) break;
        context.update(buffer.get(), size_t(got));
    }
    md4FinalInto(context, out);
    return true;
}

// Prints no line end, so callers can put the digest inside a line of their own.
void md4PrintHex(const unsigned char digest[16]) {
    for (int i = 0; i < 16; ++i) std::printf("%02x", digest[i]);
}

void md4PrintString(const char* text) {
    UniqueID digest;
    md4String(digest, text);
    std::printf("MD4 (\"%s\") = ", text ? text : "");
    md4PrintHex(digest.data);
    std::printf("\n");
    std::fflush(stdout);
}

void md4PrintFile(const char* path) {
    UniqueID digest;
    if (!md4File(digest, path)) {
        std::printf("%s can't be opened\n", path ? path : "");
    } else {
        std::printf("MD4 (%s) = ", path);
        md4PrintHex(digest.data);
        std::printf("\n");
    }
    std::fflush(stdout);
}
