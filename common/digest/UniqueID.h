#pragma once
#include <cstdint>
#include "zqmin/string/zq_str.h"

class zq_file;

// The 16-byte value that stands for file hashes, part hashes and user hashes.
// Bit i (0..127) counts from the most significant bit of byte 0.
class UniqueID {
public:
    UniqueID();                     // all zero

    bool isZero() const;
    static bool equals(const UniqueID& a, const UniqueID& b);
    bool operator==(const UniqueID& other) const { return equals(*this, other); }
    bool operator!=(const UniqueID& other) const { return !equals(*this, other); }

    void copy(const UniqueID& other);
    void set(const void* raw16);
    void randomize();

    int testBit(int i) const;       // 0 for i outside 0..127
    void setBit(int i, int value);  // i outside 0..127 changes nothing

    // 32 lower-case hex digits, byte 0 first.
    zq_str toHex() const;
    // Accepts exactly 32 hex digits (either case); anything else fails and leaves
    // the value unchanged.
    bool fromHex(const char* text);
    // The bits as '1'/'0': at most len - 1 and at most 128 characters, then a zero.
    void toBitText(char* buf, int len) const;
    // XOR distance: sum of 2^(126 - i) over the bits i set in a XOR b.
    static double distance(const UniqueID& a, const UniqueID& b);

    // 16 raw bytes. A short read reports through the library's error handler.
    void write(zq_file* writer) const;
    void read(zq_file* reader);

    unsigned char* bytes() { return data; }
    const unsigned char* bytes() const { return data; }

    unsigned char data[16];
};
