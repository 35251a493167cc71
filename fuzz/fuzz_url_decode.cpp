// Decodes a file name from a link the way the file-link command does and then
// reduces it to a safe last path component: decoding never grows the text or
// runs past it, and the safe name never holds a separator, ':', a control
// character, or names the directory itself or its parent.
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/text/SafeFileName.h"
#include "common/text/TextUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    std::vector<char> text(data, data + size);
    text.push_back(0);
    size_t before = std::strlen(text.data());
    urlDecode(text.data());
    if (std::strlen(text.data()) > before) __builtin_trap();

    for (const zq_str& name : {safeFileName(text.data()), safeFileName(reinterpret_cast<const char*>(data), int(size))}) {
        const char* s = name.c_str();
        if (!*s || std::strcmp(s, ".") == 0 || std::strcmp(s, "..") == 0) __builtin_trap();
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p)
            if (*p == '/' || *p == '\\' || *p == ':' || *p < 0x20 || *p == 0x7F) __builtin_trap();
    }
    return 0;
}
