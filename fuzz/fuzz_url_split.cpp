// The URL splitter over any text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "zqmin/net/zq_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The copy adds a terminating NUL, so the splitter sees only the bytes before any NUL in the
    // input.
    std::string url(reinterpret_cast<const char*>(data), size);
    zq_str scheme, host, path, file;
    int port = 80;
    zq_split_url(url.c_str(), scheme, host, path, file, port);
    return 0;
}
