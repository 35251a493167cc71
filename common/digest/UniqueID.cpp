/*
 * Implements a 16-byte identifier: comparison, single-bit access, text forms, XOR distance and raw
 * file transfer. The bit methods and distance share one numbering, in which bit 0 is the top bit
 * of byte 0, so a change to one mask must be made in all of them.
 */
#include "common/digest/UniqueID.h"

#include <cstdlib>
#include <cstring>

#include "zqmin/file/zq_file.h"

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

UniqueID::UniqueID() { std::memset(data, 0, sizeof data); }

bool UniqueID::isZero() const {
    for (unsigned char b : data)
        if (b) return false;
    return true;
}

bool UniqueID::equals(const UniqueID& a, const UniqueID& b) { return std::memcmp(a.data, b.data, 16) == 0; }

// memmove keeps this valid when the source is the object itself.
void UniqueID::copy(const UniqueID& other) { std::memmove(data, other.data, 16); }

void UniqueID::set(const void* raw16) { std::memmove(data, raw16, 16); }

void UniqueID::randomize() {
    for (unsigned char& b : data) b = static_cast<unsigned char>(std::rand() & 0xFF);
}

int UniqueID::testBit(int i) const {
    if (i < 0 || i >= 128) return 0;
    // Bit 10 is in byte 1 under mask 0x80 >> 2 = 0x20.
    return (data[i / 8] & (0x80 >> (i % 8))) ? 1 : 0;
}

void UniqueID::setBit(int i, int value) {
    if (i < 0 || i >= 128) return;
    unsigned char mask = static_cast<unsigned char>(0x80 >> (i % 8));
    if (value)
        data[i / 8] |= mask;
    else
        data[i / 8] &= static_cast<unsigned char>(~mask);
}

zq_str UniqueID::toHex() const {
    static const char digits[] = "0123456789abcdef";
    char text[33];
    for (int i = 0; i < 16; ++i) {
        text[2 * i] = digits[data[i] >> 4];
        text[2 * i + 1] = digits[data[i] & 0xF];
    }
    text[32] = 0;
    return zq_str(text);
}

bool UniqueID::fromHex(const char* text) {
    if (!text) return false;
    // Look at no more than 33 characters: exactly 32 digits are accepted.
    unsigned char parsed[16];
    for (int i = 0; i < 32; ++i) {
        if (hexValue(text[i]) < 0) return false;  // also stops at the terminator
        // An odd position completes a byte from two digits already checked: "a7" gives 10 << 4 | 7
        // = 0xa7.
        if (i % 2) parsed[i / 2] = static_cast<unsigned char>(hexValue(text[i - 1]) << 4 | hexValue(text[i]));
    }
    if (text[32] != 0) return false;
    std::memcpy(data, parsed, 16);
    return true;
}

void UniqueID::toBitText(char* buf, int len) const {
    if (!buf || len <= 0) return;
    // One place is kept for the zero: len 10 gives 9 bits, len 200 gives 128.
    int n = len - 1 < 128 ? len - 1 : 128;
    for (int i = 0; i < n; ++i) buf[i] = testBit(i) ? '1' : '0';
    buf[n] = 0;
}

double UniqueID::distance(const UniqueID& a, const UniqueID& b) {
    double sum = 0;
    // Bit 127 weighs 2^-1 and bit 0 weighs 2^126.
    double weight = 0.5;
    // Going from the lightest bit up lets the weight simply double. Values differing in bits 127
    // and 125 are 0.5 + 2 = 2.5 apart. A double holds 53 significant bits, so when the differing
    // bits spread wider than that the sum is rounded.
    for (int i = 127; i >= 0; --i) {
        int byte = i / 8;
        unsigned char mask = static_cast<unsigned char>(0x80 >> (i % 8));
        if ((a.data[byte] ^ b.data[byte]) & mask) sum += weight;
        weight *= 2.0;
    }
    return sum;
}

void UniqueID::write(zq_file* writer) const { writer->write(data, 16); }

void UniqueID::read(zq_file* reader) { reader->readAll(data, 16); }
