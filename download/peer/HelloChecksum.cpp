#include "download/peer/HelloChecksum.h"

bool helloChecksum(uint8_t* bytes, int length, int16_t seed) {
    if (!bytes || length < 5) return false;
    // Signed 32-bit throughout: C++ remainders take the dividend's sign, as the
    // other side's do, so a port of 32768 or above gives a negative seed.
    int32_t x = seed;
    int32_t c = bytes[0];
    int32_t p = 0;
    bool ok = true;
    for (int i = 0; i <= length - 2; i++) {
        x = (x * 4637 + 2803) % 255;
        int32_t d = (static_cast<int32_t>(bytes[i]) + 7741) % 255;
        c = ((((p + c) & 0xFF) ^ d) - x) & 0xFF;
        p = c;
        if (i >= length - 5) {
            ok = ok && bytes[i + 1] == static_cast<uint8_t>(c);
            bytes[i + 1] = static_cast<uint8_t>(c);
        }
    }
    return ok;
}
