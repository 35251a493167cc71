// Reads a 16-byte ID from text (a file link's hash): only exactly 32 hex
// digits are taken, nothing is written past the 16 bytes, and an accepted text
// comes back from toHex in lower case.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/digest/UniqueID.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    std::vector<char> text(data, data + size);
    text.push_back(0);
    UniqueID id;
    id.data[3] = 0x5A;
    UniqueID before = id;
    if (!id.fromHex(text.data())) {
        if (id != before) __builtin_trap();
        return 0;
    }
    if (std::strlen(text.data()) != 32) __builtin_trap();
    zq_str hex = id.toHex();
    for (int i = 0; i < 32; ++i)
        if (hex.c_str()[i] != std::tolower(static_cast<unsigned char>(text[size_t(i)]))) __builtin_trap();
    return 0;
}
