#pragma once
#include <cstdarg>
#include <cstdint>

class zq_file;

// An owned heap copy of a zero-terminated text (or null). Copying copies the text.
class zq_str {
public:
    zq_str();                       // holds ""
    zq_str(const char* text);       // null gives null
    zq_str(const zq_str& other);
    zq_str(zq_str&& other) noexcept;
    ~zq_str();

    zq_str& operator=(const char* text);
    zq_str& operator=(const zq_str& other);
    zq_str& operator=(zq_str&& other) noexcept;

    const char* c_str() const { return text; }
    bool operator==(const char* other) const;
    bool operator==(const zq_str& other) const;
    bool operator!=(const char* other) const { return !(*this == other); }
    bool operator!=(const zq_str& other) const { return !(*this == other); }
    char& operator[](int index) { return text[index]; }
    char operator[](int index) const { return text[index]; }

    bool is_empty() const;
    int length() const;
    void free_text();               // empties the handle (null text)
    void append(const char* more);
    void append(const char* more, int count);
    void truncate(int position);
    void to_lower();
    int replace_char(char c, char replacement);
    int replace_all(const char* search, const char* replacement);
    void format(const char* format, ...);
    void vformat(const char* format, va_list args);

    // Takes ownership of a zq_malloc'ed text.
    void adopt(char* heap_text);

private:
    char* text;
};

// Null-tolerant plain-text routines.
int zq_strlen(const char* text);
int zq_strcmp(const char* a, const char* b);
int zq_stricmp(const char* a, const char* b);
char* zq_strcpy(char* destination, const char* source);
char* zq_strncpy(char* destination, const char* source, int size);
char* zq_strcat(char* destination, const char* source);
char* zq_strdup(const char* text);
void zq_strndup(char*& out, const char* text, int n);
int zq_atoi(const char* text);
const char* zq_strstr(const char* text, const char* pattern);
const char* stristr(const char* text, const char* pattern);
const char* zq_find_lowercase(const char* text, const char* pattern);
char* zq_lower_case(char* text);
int zq_to_lower(int c);
// Copies the next token starting at start into buffer; returns the next start,
// -1 after the last token and 0 when there is no token.
int zq_strtok(const char* text, const char* delimiters, int start, char* buffer, int size);
char zq_next_line(char* buffer, const char* text, int& index);

// Serialised strings: u16 little-endian length, then the bytes. 0xFFFF is never valid.
constexpr int ZQ_MAX_STRING = 65534;
void zq_write_string(const char* text, zq_file* file);
void zq_read_string(char*& out, zq_file* file);
void zq_read_string_max(char*& out, int maximum, zq_file* file);
// The same into the caller's buffer of at least maximum + 1 bytes, without an
// allocation; the bytes past maximum are skipped. False after a bad length.
bool zq_read_string_into(char* buffer, int maximum, zq_file* file);
void zq_read_fixed_string(char*& out, zq_file* file, int count);
// zq_str forms of the readers.
void zq_read_string(zq_str& out, zq_file* file);
void zq_read_string_max(zq_str& out, int maximum, zq_file* file);
