// The library's own formatting engine. A directive runs from '%'
// to the first letter or '%'; only %f honours flags, width and precision.
#include <climits>
#include <cstdio>
#include <cstring>

#include "zqmin/file/zq_file.h"
#include "zqmin/printf/zq_printf.h"
#include "zqmin/string/zq_str.h"

// The longest directive handed to the platform for %f, and the most
// characters one %f conversion produces.
static const int k_max_directive = 19;
static const int k_max_float = 111;

static bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

static void write_number(zq_file* file, unsigned value, unsigned base, bool negative) {
    static const char digits[] = "0123456789abcdef";
    if (negative) file->write_8('-');
    char scratch[16];
    int start = sizeof scratch;
    do {
        scratch[--start] = digits[value % base];
        value /= base;
    } while (value);
    file->write(scratch + start, static_cast<int>(sizeof scratch) - start);
}

static void write_signed(zq_file* file, int value) {
    // The magnitude is taken unsigned so that the most negative int prints whole.
    unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    write_number(file, magnitude, 10, value < 0);
}

// Formats a double with the caller's flags, width and precision. Only those
// characters pass to the platform (anything else, such as '*' or '$', is dropped),
// so it can never read arguments that were not passed; an over-long directive falls back to
// plain "%f", and the result is cut to k_max_float characters.
static void write_formatted_float(zq_file* file, const char* directive, int directive_length, double value) {
    char safe[k_max_directive + 1];
    int length = 0;
    safe[length++] = '%';
    bool usable = directive_length <= k_max_directive;
    for (int i = 1; usable && i < directive_length - 1; i++) {
        if (strchr("-+ #0123456789.", directive[i])) safe[length++] = directive[i];
    }
    if (!usable) length = 1;
    safe[length++] = 'f';
    safe[length] = 0;
    char text[k_max_float + 1];
    int produced = snprintf(text, sizeof text, safe, value);
    if (produced <= 0) return;
    file->write(text, produced < k_max_float ? produced : k_max_float);
}

int zq_file::vprintf(const char* format, va_list args) {
    int64_t before = tell();
    va_list list;
    va_copy(list, args);
    for (const char* p = format; p && *p;) {
        if (*p != '%') {
            write_8(static_cast<uint8_t>(*p++));
            continue;
        }
        const char* directive = p++;
        while (*p && !is_letter(*p) && *p != '%') p++;
        if (!*p) break;  // the format ended inside a directive
        char conversion = *p++;
        int directive_length = static_cast<int>(p - directive);
        switch (conversion) {
        case '%':
            write_8('%');
            break;
        case 'I': {
            zq_printable* object = va_arg(list, zq_printable*);
            if (object) object->print(this);
            else write("NULL", 4);
            break;
        }
        case 'S': {
            const zq_str* text = va_arg(list, const zq_str*);
            if (text && text->c_str()) write(text->c_str(), text->length());
            break;
        }
        case 's': {
            const char* text = va_arg(list, const char*);
            if (text) write(text, zq_strlen(text));
            break;
        }
        case 'c':
            write_8(static_cast<uint8_t>(va_arg(list, int)));
            break;
        case 'd':
        case 'i':
            write_signed(this, va_arg(list, int));
            break;
        case 'u':
            write_number(this, va_arg(list, unsigned), 10, false);
            break;
        case 'o':
            write_number(this, va_arg(list, unsigned), 8, false);
            break;
        case 'x':
        case 'p':
            write_number(this, va_arg(list, unsigned), 16, false);
            break;
        case 'f':
            write_formatted_float(this, directive, directive_length, va_arg(list, double));
            break;
        default:
            break;  // any other letter selects nothing and takes no argument
        }
    }
    va_end(list);
    return static_cast<int>(tell() - before);
}

int zq_file::printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int written = vprintf(format, args);
    va_end(args);
    return written;
}

char* zq_sprintf(char* buffer, const char* format, ...) {
    zq_ram_file_class out(buffer, INT_MAX, 0);
    va_list args;
    va_start(args, format);
    out.vprintf(format, args);
    va_end(args);
    buffer[out.tell()] = 0;
    return buffer;
}

char* zq_vsnprintf(char* buffer, int size, const char* format, va_list args) {
    if (!buffer || size <= 0) return buffer;
    zq_ram_file_class out(buffer, size - 1, 0);
    out.vprintf(format, args);
    buffer[out.tell()] = 0;
    return buffer;
}

char* zq_snprintf(char* buffer, int size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    zq_vsnprintf(buffer, size, format, args);
    va_end(args);
    return buffer;
}
