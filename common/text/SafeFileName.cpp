/*
 * Turns outside names into single path components and shortens long names while keeping a short
 * extension.
 */
#include "common/text/SafeFileName.h"

#include <cstring>
#include <string>

#include "common/text/TextUtil.h"

zq_str safeFileName(const char* bytes, int length) {
    if (!bytes || length < 0) length = 0;
    // Keep only the last path component.
    int start = 0;
    for (int i = 0; i < length; ++i)
        if (bytes[i] == '/' || bytes[i] == '\\') start = i + 1;

    std::string name;
    name.reserve(size_t(length - start));
    for (int i = start; i < length; ++i) {
        // Unsigned, so that bytes of 0x80 and above are not taken for control characters and UTF-8
        // passes unchanged.
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        name += (c < 0x20 || c == 0x7F || c == ':') ? '_' : static_cast<char>(c);
    }
    if (name.empty() || name == ".") return zq_str("_");
    if (name == "..") return zq_str("__");
    return zq_str(name.c_str());
}

zq_str safeFileName(const char* name) { return safeFileName(name, name ? int(std::strlen(name)) : 0); }

zq_str fileNameWithin(const char* name, size_t limit) {
    if (!name) return zq_str("");
    size_t length = std::strlen(name);
    if (length <= limit) return zq_str(name);
    const char* dot = std::strrchr(name, '.');
    // This length includes the dot, hence the "- 1" below.
    size_t extension = dot ? length - static_cast<size_t>(dot - name) : 0;
    std::string cut;
    // A leading dot, as in ".profile", starts no extension. With limit 10, "abcdefghij.txt" has an
    // extension of 4, which leaves 6 for the stem: "abcdef.txt".
    if (dot && dot != name && extension - 1 <= FILE_EXTENSION_MAX && extension < limit) {
        std::string stem(name, static_cast<size_t>(dot - name));
        stem.resize(wholeCharactersWithin(stem.c_str(), limit - extension));
        if (!stem.empty()) cut = stem + dot;
    }
    // Also reached when no whole character of the stem fits.
    if (cut.empty()) cut.assign(name, wholeCharactersWithin(name, limit));
    return zq_str(cut.c_str());
}
