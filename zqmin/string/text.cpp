// Null-tolerant plain-text routines used instead of the platform's.
#include <cstring>

#include "zqmin/memory/zq_memory.h"
#include "zqmin/string/zq_str.h"

// Null counts as the empty text here, so zq_str::length and the other callers need no test of
// their own.
int zq_strlen(const char* text) {
    return text ? static_cast<int>(strlen(text)) : 0;
}

// Characters compare as signed 8-bit values; a text that is a prefix of the
// other sorts first; null sorts before every text.
static int compare_texts(const char* a, const char* b, bool fold) {
    // Equal pointers include two nulls, so each of the next two tests meets exactly one null.
    if (a == b) return 0;
    if (!a) return -1;
    if (!b) return 1;
    for (;; a++, b++) {
        // The ends are tested before the values are compared because bytes above 0x7F are negative
        // as signed chars. Byte 0xE9 is -23 and would sort below the terminator's 0, putting the
        // longer text before its own prefix.
        if (!*a) return *b ? -1 : 0;
        if (!*b) return 1;
        int ca = static_cast<signed char>(*a);
        int cb = static_cast<signed char>(*b);
        if (fold) {
            ca = zq_upper_case_char(ca);
            cb = zq_upper_case_char(cb);
        }
        if (ca != cb) return ca < cb ? -1 : 1;
    }
}

int zq_strcmp(const char* a, const char* b) {
    return compare_texts(a, b, false);
}

int zq_stricmp(const char* a, const char* b) {
    return compare_texts(a, b, true);
}

char* zq_strcpy(char* destination, const char* source) {
    if (!source) source = "";
    return strcpy(destination, source);
}

// The size is that of the whole buffer, terminator included: "abcdef" with size 4 gives "abc". The
// result is terminated unless size is zero or less, when the buffer is left untouched.
char* zq_strncpy(char* destination, const char* source, int size) {
    if (size <= 0) return destination;
    if (!source) source = "";
    int i = 0;
    for (; i < size - 1 && source[i]; i++) destination[i] = source[i];
    destination[i] = 0;
    return destination;
}

char* zq_strcat(char* destination, const char* source) {
    if (!source) return destination;
    return strcat(destination, source);
}

char* zq_strdup(const char* text) {
    if (!text) return nullptr;
    size_t length = strlen(text);
    char* copy = static_cast<char*>(zq_malloc(length + 1));
    memcpy(copy, text, length + 1);
    return copy;
}

// A null text gives an owned empty text here, where zq_strdup gives null. The block has n + 1
// bytes even if the text is shorter, and the old value of out is overwritten without being freed.
void zq_strndup(char*& out, const char* text, int n) {
    if (n < 0) n = 0;
    out = static_cast<char*>(zq_malloc(static_cast<size_t>(n) + 1));
    int i = 0;
    for (; text && i < n && text[i]; i++) out[i] = text[i];
    out[i] = 0;
}

// Parsing stops at the first character that is not a digit, so "12ab" gives 12. Leading blanks and
// a plus sign are not skipped, so " 5" and "+5" give 0.
int zq_atoi(const char* text) {
    if (!text) return 0;
    bool negative = false;
    if (*text == '-') {
        negative = true;
        text++;
    }
    // Unsigned arithmetic: an over-long number wraps instead of overflowing.
    unsigned value = 0;
    for (; *text >= '0' && *text <= '9'; text++) value = value * 10 + (*text - '0');
    // Negating while still unsigned lets "-2147483648" come out exactly, although its digits alone
    // do not fit an int.
    return static_cast<int>(negative ? 0u - value : value);
}

// The first position in text where pattern occurs, each side folded as given.
static const char* find_folded(const char* text, const char* pattern, int (*fold_text)(int),
                               int (*fold_pattern)(int)) {
    // An empty text matches nothing, not even an empty pattern. In any other text an empty pattern
    // matches at the first character.
    if (!text || !pattern || !*text) return nullptr;
    for (const char* start = text; *start; start++) {
        const char* t = start;
        const char* p = pattern;
        while (*p && *t && fold_text(*t) == fold_pattern(*p)) {
            t++;
            p++;
        }
        if (!*p) return start;
        // The text ended before the pattern did, and later starts have still fewer characters
        // left, so the search can stop.
        if (!*t) return nullptr;
    }
    return nullptr;
}

static int unchanged(int c) { return c; }

const char* zq_strstr(const char* text, const char* pattern) {
    return find_folded(text, pattern, unchanged, unchanged);
}

const char* stristr(const char* text, const char* pattern) {
    return find_folded(text, pattern, zq_upper_case_char, zq_upper_case_char);
}

// Only the text is folded, so the pattern must already be lower case: "abc" finds "ABC", but "ABC"
// finds nothing.
const char* zq_find_lowercase(const char* text, const char* pattern) {
    return find_folded(text, pattern, zq_to_lower, unchanged);
}

char* zq_lower_case(char* text) {
    if (!text) return text;
    for (char* p = text; *p; p++) *p = static_cast<char>(zq_to_lower(*p));
    return text;
}

// Only the letters A to Z change; bytes above 0x7F pass through, so multi-byte UTF-8 characters
// survive zq_lower_case.
int zq_to_lower(int c) {
    return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
}

static bool is_delimiter(char c, const char* delimiters) {
    // strchr also finds the terminator, so a zero character is ruled out first. Otherwise the end
    // of the text would count as a delimiter and the skipping loop in zq_strtok would run past it.
    return c && delimiters && strchr(delimiters, c);
}

// Each call resumes at the position the last one returned. With "a,b" and ",", start 0 gives "a"
// and returns 1; start 1 skips the comma, gives "b" and returns -1.
int zq_strtok(const char* text, const char* delimiters, int start, char* buffer, int size) {
    if (!text || start < 0 || size < 1) return 0;
    // The copying loop stores a character before it tests the limit, so it needs room for at least
    // one character and the terminator.
    if (size == 1) {
        buffer[0] = 0;
        return 0;
    }
    while (is_delimiter(text[start], delimiters)) {
        start++;
        if (!text[start]) return 0;
    }
    int copied = 0;
    while (text[start]) {
        buffer[copied++] = text[start++];
        // The end of the text is checked first so that a token filling the buffer
        // exactly is still reported as the last one.
        if (!text[start]) break;
        // A token too long for the buffer is handed out in pieces: "abcd" with size 3 gives "ab"
        // and 2, then "cd" and -1.
        if (copied == size - 1 || is_delimiter(text[start], delimiters)) {
            buffer[copied] = 0;
            return start;
        }
    }
    buffer[copied] = 0;
    return -1;
}

// Runs of line ends are skipped first, so blank lines are never delivered: "a\r\n\r\nb" gives "a",
// then "b". The result is the character that stopped the copy, 0 at the end of the text. The
// buffer must hold the longest line and its terminator, as no size is passed.
char zq_next_line(char* buffer, const char* text, int& index) {
    while (text[index] == '\r' || text[index] == '\n') index++;
    int copied = 0;
    while (text[index] && text[index] != '\r' && text[index] != '\n') buffer[copied++] = text[index++];
    buffer[copied] = 0;
    return text[index];
}
