// Parses sizes and durations typed with a unit, and formats byte counts taken
// from the input: none of them may fail on any text or value.
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/text/TextUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    std::vector<char> text(data, data + size);
    text.push_back(0);
    volatile float sink = parseSize(text.data()) + parseMinutes(text.data());
    (void)sink;
    int64_t value = 0;
    std::memcpy(&value, data, size < sizeof value ? size : sizeof value);
    zq_str shown = formatSize(value);
    if (!shown.c_str() || !*shown.c_str()) __builtin_trap();
    return 0;
}
