#include "common/text/SafeFileName.h"

#include <cstring>
#include <string>

zq_str safeFileName(const char* bytes, int length) {
    if (!bytes || length < 0) length = 0;
    // Keep only the last path component.
    int start = 0;
    for (int i = 0; i < length; ++i)
        if (bytes[i] == '/' || bytes[i] == '\\') start = i + 1;

    std::string name;
    name.reserve(size_t(length - start));
    for (int i = start; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        name += (c < 0x20 || c == 0x7F || c == ':') ? '_' : static_cast<char>(c);
    }
    if (name.empty() || name == ".") return zq_str("_");
    if (name == "..") return zq_str("__");
    return zq_str(name.c_str());
}

zq_str safeFileName(const char* name) { return safeFileName(name, name ? int(std::strlen(name)) : 0); }
