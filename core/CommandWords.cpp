/*
 * Cuts console command lines into words and reads numbers out of those words, keeping no state
 * between calls. The number readers differ in strictness: leadingNumber takes whatever digits come
 * first, while wholeNumber, countOf and rateOf refuse a word with anything left over. Those three
 * write their result only on success, so a caller's preset value survives a false.
 */
#include "core/CommandWords.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "zqmin/string/zq_str.h"

namespace CommandWords {

const char* const SEPARATORS = " ,\t\n\"";

std::vector<std::string> split(const char* line) {
    std::vector<std::string> words;
    if (!line) return words;
    // As long as the whole line plus its terminator, so even a line that is one single word fits.
    std::vector<char> word(strlen(line) + 1);
    int next = 0;
    while (next >= 0) {
        next = zq_strtok(line, SEPARATORS, next, word.data(), static_cast<int>(word.size()));
        if (next == 0) break;
        if (word[0]) words.emplace_back(word.data());
    }
    return words;
}

std::string rest(const char* line) {
    if (!line) return std::string();
    // For " say  hi" start is 1 and end is 4; the result begins at 5 and is " hi", second blank
    // kept.
    size_t start = strspn(line, SEPARATORS);
    size_t end = start + strcspn(line + start, SEPARATORS);
    if (line[end] == '\0') return std::string();
    return std::string(line + end + 1);
}

static long clampToInt(long value) {
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return value;
}

int leadingNumber(const char* text) {
    if (!text) return 0;
    errno = 0;
    long value = strtol(text, nullptr, 10);
    if (errno == ERANGE) value = value < 0 ? LONG_MIN : LONG_MAX;
    return static_cast<int>(clampToInt(value));
}

bool wholeNumber(const char* text, int& out) {
    if (!text) return false;
    char* end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE) return false;
    // Where long has 64 bits, 3000000000 parses without ERANGE but clamps to 2147483647, and the
    // difference rejects it.
    if (value != clampToInt(value)) return false;
    out = static_cast<int>(value);
    return true;
}

bool countOf(const char* text, int& out) {
    int value = 0;
    if (!wholeNumber(text, value) || value < 1) return false;
    out = value;
    return true;
}

bool rateOf(const char* text, double& out) {
    if (!text) return false;
    char* end = nullptr;
    double value = strtod(text, &end);
    // An overflow such as "1e999" comes back from strtod as infinity, so the finite test catches
    // it without errno.
    if (end == text || *end != '\0' || !std::isfinite(value) || value < 0) return false;
    out = value;
    return true;
}

}  // namespace CommandWords
