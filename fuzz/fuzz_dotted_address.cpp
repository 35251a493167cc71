// The strict dotted-address reader over any text: what it accepts prints back
// as the very same text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "zqmin/net/zq_address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    // The reader takes a C text: it ends at the first NUL.
    text = text.c_str();
    uint32_t ip = 0;
    if (zq_parse_dotted(text.c_str(), &ip)) {
        const unsigned char* b = reinterpret_cast<const unsigned char*>(&ip);
        char again[16];
        snprintf(again, sizeof again, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        if (text != again) abort();
    }
    return 0;
}
