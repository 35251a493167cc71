#include "common/text/SafeFileName.h"

#include <cstring>

zq_str safeFileName(const char* bytes, int length) {
    if (!bytes || length < 0) length = 0;
    // Keep only the last path component.
    int start = 0;
    for (int i = 0; i < length; ++i)
        if (bytes[i] == '/' || bytes[i] == '\\') start = i + 1;

    zq_str name;
    for (int i = start; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        char safe = (c < 0x20 || c == 0x7F || c == ':') ? '_' : static_cast<char>(c);
        name.append(&safe, 1);
    }
    if (name == "." || name.is_empty())
        name = "_";
    else if (name == "..")
        name = "__";
    return name;
}

zq_str safeFileName(const char* name) { return safeFileName(name, name ? int(std::strlen(name)) : 0); }
