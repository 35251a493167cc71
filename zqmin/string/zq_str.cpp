/*
 * Manages a handle that owns at most one heap text, where null is a legal state that reads as
 * empty. Operations that build a different text allocate it first and pass it to adopt, which then
 * frees the old one, so arguments pointing into the current text stay readable meanwhile.
 * Lower-casing and replacing single characters work in place. A pointer taken from c_str goes
 * stale once the text is replaced or freed. No lock is held, so threads sharing a handle need
 * their own.
 */
#include "zqmin/string/zq_str.h"

#include <cstring>

#include "zqmin/file/zq_file.h"
#include "zqmin/memory/zq_memory.h"

zq_str::zq_str() : text(zq_strdup("")) {}

zq_str::zq_str(const char* other) : text(zq_strdup(other)) {}

zq_str::zq_str(const zq_str& other) : text(zq_strdup(other.text)) {}

zq_str::zq_str(zq_str&& other) noexcept : text(other.text) {
    // Without this both handles would own the same block and both destructors would free it.
    other.text = nullptr;
}

zq_str::~zq_str() {
    free_text();
}

void zq_str::free_text() {
    zq_free(text);
    text = nullptr;
}

void zq_str::adopt(char* heap_text) {
    // Adopting the text already held must do nothing, since freeing it would leave the handle
    // pointing at a released block.
    if (heap_text == text) return;
    zq_free(text);
    text = heap_text;
}

// The copy is made before the old text is freed, so assigning a handle its own
// text (or a part of it) is safe.
zq_str& zq_str::operator=(const char* other) {
    adopt(zq_strdup(other));
    return *this;
}

zq_str& zq_str::operator=(const zq_str& other) {
    if (this != &other) adopt(zq_strdup(other.text));
    return *this;
}

zq_str& zq_str::operator=(zq_str&& other) noexcept {
    if (this != &other) {
        zq_free(text);
        text = other.text;
        other.text = nullptr;
    }
    return *this;
}

bool zq_str::operator==(const char* other) const {
    // A null handle differs from "" here, because null sorts before every text, although is_empty
    // is true for both.
    return zq_strcmp(text, other) == 0;
}

bool zq_str::operator==(const zq_str& other) const {
    return zq_strcmp(text, other.text) == 0;
}

bool zq_str::is_empty() const {
    return !text || !text[0];
}

int zq_str::length() const {
    return zq_strlen(text);
}

void zq_str::append(const char* more) {
    if (!more) return;
    append(more, zq_strlen(more));
}

// Exactly count bytes are copied, so more needs no terminator but must have that many readable
// bytes. It may point into this handle's own text.
void zq_str::append(const char* more, int count) {
    if (!more || count < 0) return;
    int old_length = zq_strlen(text);
    char* joined = static_cast<char*>(zq_malloc(static_cast<size_t>(old_length) + count + 1));
    if (old_length) memcpy(joined, text, old_length);
    memcpy(joined + old_length, more, count);
    joined[old_length + count] = 0;
    adopt(joined);
}

void zq_str::truncate(int position) {
    // A position at or past the end changes nothing, and a null text stays null; position 2 turns
    // "hello" into "he".
    if (!text || position < 0 || position >= zq_strlen(text)) return;
    char* cut = nullptr;
    zq_strndup(cut, text, position);
    adopt(cut);
}

void zq_str::to_lower() {
    zq_lower_case(text);
}

int zq_str::replace_char(char c, char replacement) {
    if (!text || c == 0 || c == replacement) return 0;
    int count = 0;
    for (char* p = text; *p; p++) {
        if (*p == c) {
            *p = replacement;
            count++;
        }
    }
    return count;
}

int zq_str::replace_all(const char* search, const char* replacement) {
    int search_length = zq_strlen(search);
    if (!text || search_length == 0) return 0;
    if (!replacement) replacement = "";
    int count = 0;
    // Matches are counted without overlap, so "aa" occurs once in "aaa". The building loop below
    // steps the same way, which keeps the computed size equal to what it writes.
    for (const char* p = strstr(text, search); p; p = strstr(p + search_length, search)) count++;
    if (count == 0) return 0;

    int replacement_length = zq_strlen(replacement);
    // Replacing "-" by "::" in "a-b-c" gives 5 + 2 x 2 - 2 x 1 = 7. Adding before subtracting
    // keeps the unsigned sum from dropping below zero.
    size_t new_length = strlen(text) + static_cast<size_t>(count) * replacement_length -
                        static_cast<size_t>(count) * search_length;
    char* result = static_cast<char*>(zq_malloc(new_length + 1));
    char* out = result;
    const char* from = text;
    // The search runs over the old text only, so inserted text is never matched again and
    // replacing "a" by "aa" ends.
    for (const char* p = strstr(from, search); p; p = strstr(from, search)) {
        memcpy(out, from, p - from);
        out += p - from;
        memcpy(out, replacement, replacement_length);
        out += replacement_length;
        from = p + search_length;
    }
    strcpy(out, from);
    adopt(result);
    return count;
}

void zq_str::format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vformat(format, args);
    va_end(args);
}

void zq_str::vformat(const char* format, va_list args) {
    // Long texts are built in a memory file growing in 512-byte steps and copied
    // into the handle once.
    zq_ram_file_class builder(nullptr, 0, 512);
    try {
        builder.vprintf(format, args);
        // The terminator must be in the buffer before zq_strdup measures it.
        builder.write_8(0);
        // The handle's old text lives until this point, so the format arguments may include this
        // handle's own c_str.
        adopt(zq_strdup(builder.buffer()));
    } catch (...) {
        zq_free(builder.buffer());
        throw;
    }
    zq_free(builder.buffer());
}
