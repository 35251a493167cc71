#include "common/digest/MD4.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "common/digest/DigestBlocks.h"
#include "common/digest/UniqueID.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/fs/zq_fs.h"

namespace {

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

}  // namespace

MD4Context::MD4Context() { init(); }

void MD4Context::init() {
    state[0] = 0x67452301u;
    state[1] = 0xefcdab89u;
    state[2] = 0x98badcfeu;
    state[3] = 0x10325476u;
    count[0] = count[1] = 0;
    std::memset(buffer, 0, sizeof buffer);
}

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

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void MD4Context::update(const void* data, size_t length) {
    digest_blocks::absorb(count, buffer, data, length, [this](const unsigned char* block) { transform(block); });
}

void MD4Context::finalize(unsigned char out[16]) {
    digest_blocks::pad(count, [this](const void* data, size_t length) { update(data, length); });
    digest_blocks::finish(*this, state, out);
}

void md4FinalInto(MD4Context& context, UniqueID& out) { context.finalize(out.data); }

void md4String(UniqueID& out, const char* text) {
    MD4Context context;
    if (text) context.update(text, std::strlen(text));
    md4FinalInto(context, out);
}

bool md4File(UniqueID& out, const char* path) {
    if (!path) return false;
    std::unique_ptr<zq_file> file(zq_open_file(path, ZQ_READ));
    if (!file) return false;
    const int chunk = 64 * 1024;
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[chunk]);
    MD4Context context;
    for (;;) {
        int got = file->read(buffer.get(), chunk);
        if (got < 0) return false;
        if (got == 0) break;
        context.update(buffer.get(), size_t(got));
    }
    md4FinalInto(context, out);
    return true;
}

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
