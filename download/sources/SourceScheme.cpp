/*
 * Recognises a source text by its case-sensitive scheme prefix.
 */
#include "download/sources/SourceScheme.h"

#include <cstring>

int matchSourceScheme(const char* scheme, const char* text) {
    if (!scheme || !text) return 0;
    size_t n = std::strlen(scheme);
    // The prefix must match first, so text[n] stays within the text.
    if (std::strncmp(scheme, text, n) != 0 || text[n] != ':') return 0;
    return static_cast<int>(n) + 2;
}
