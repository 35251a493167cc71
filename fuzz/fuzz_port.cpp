// Any text read as a port: a port taken is 1 to 65535 and the text holds only
// its digits.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/record_fuzz_support.h"
#include "zqmin/net/zq_port.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64) return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    uint16_t port = 0;
    if (!zq_parse_port(text.c_str(), port)) return 0;
    fuzzCheck(port != 0);
    fuzzCheck(std::to_string(port).size() <= text.size());
    for (char c : std::string(text.c_str())) fuzzCheck(c >= '0' && c <= '9');
    return 0;
}
