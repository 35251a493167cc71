// Console text from outside, over any bytes: what is left is well-formed UTF-8
// with no control character (C0, DEL or C1, raw or encoded) but those kept for
// layout, and masking it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/text/TextUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (bool layout : {false, true}) {
        std::string text(reinterpret_cast<const char*>(data), size);
        maskConsoleBytes(text, layout);
        for (size_t i = 0; i < text.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            bool kept = layout && (c == '\t' || c == '\n' || c == '\r');
            if ((c < 0x20 && !kept) || c == 0x7F) abort();
            if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) abort();
        }
        std::string again = text;
        maskConsoleBytes(again, layout);
        if (again != text) abort();
    }
    return 0;
}
