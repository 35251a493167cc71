// Serialised strings: a u16 little-endian length, then the bytes, no terminator.
#include <cstring>

#include "zqmin/error/zq_error.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/memory/zq_memory.h"
#include "zqmin/string/zq_str.h"

static const char* const k_source = "../../zqmin/string/string.cpp";
static const uint16_t k_bad_length = 0xFFFF;

void zq_write_string(const char* text, zq_file* file) {
    int length = zq_strlen(text);
    // The length field cannot describe a longer text, and 0xFFFF is the error
    // mark: refuse rather than write a length that disagrees with the bytes.
    if (length > ZQ_MAX_STRING) {
        zq_error_at(k_source, 108)("write string error");
        return;
    }
    if (file->write_16(static_cast<uint16_t>(length)) != 2 ||
        (length > 0 && file->write(text, length) != length))
        zq_error_at(k_source, 108)("write string error");
}

// Reads count bytes into a new terminated text; frees it if the read fails.
static char* read_bytes(zq_file* file, int count) {
    char* text = static_cast<char*>(zq_malloc(static_cast<size_t>(count) + 1));
    // Zeroed, so that a read cut short under a handler that returns leaves no
    // stale heap bytes in the text.
    memset(text, 0, static_cast<size_t>(count) + 1);
    try {
        if (count > 0) file->readAll(text, count);
    } catch (...) {
        zq_free(text);
        throw;
    }
    text[count] = 0;
    return text;
}

void zq_read_string(char*& out, zq_file* file) {
    out = nullptr;
    uint16_t length = file->read_16();
    if (length == k_bad_length) {
        zq_error_at(k_source, 54)("read string error");
        return;
    }
    out = read_bytes(file, length);
}

// Skips count bytes, so that the file stands after a whole stored string.
static void skip_bytes(zq_file* file, int count) {
    char scrap[256];
    for (int left = count; left > 0;) {
        int piece = left < static_cast<int>(sizeof scrap) ? left : static_cast<int>(sizeof scrap);
        file->readAll(scrap, piece);
        left -= piece;
    }
}

void zq_read_string_max(char*& out, int maximum, zq_file* file) {
    out = nullptr;
    uint16_t length = file->read_16();
    if (length == k_bad_length) {
        zq_error_at(k_source, 79)("read string error");
        return;
    }
    if (maximum < 0) maximum = 0;
    int kept = length < maximum ? length : maximum;
    char* text = read_bytes(file, kept);
    try {
        skip_bytes(file, length - kept);
    } catch (...) {
        zq_free(text);
        throw;
    }
    out = text;
}

bool zq_read_string_into(char* buffer, int maximum, zq_file* file) {
    buffer[0] = 0;
    uint16_t length = file->read_16();
    if (length == k_bad_length) {
        zq_error_at(k_source, 79)("read string error");
        return false;
    }
    if (maximum < 0) maximum = 0;
    int kept = length < maximum ? length : maximum;
    // Zeroed first, as a read cut short under a handler that returns must
    // leave no stale bytes.
    memset(buffer, 0, static_cast<size_t>(kept) + 1);
    if (kept > 0) file->readAll(buffer, kept);
    skip_bytes(file, length - kept);
    return true;
}

void zq_read_fixed_string(char*& out, zq_file* file, int count) {
    out = nullptr;
    if (count < 0) {
        zq_error_at(k_source, 99)("read string error");
        return;
    }
    char* text = static_cast<char*>(zq_malloc(static_cast<size_t>(count) + 1));
    if (file->read(text, count) != count) {
        zq_free(text);
        zq_error_at(k_source, 99)("read string error");
        return;
    }
    text[count] = 0;
    out = text;
}

void zq_read_string(zq_str& out, zq_file* file) {
    out.free_text();
    char* text = nullptr;
    zq_read_string(text, file);
    out.adopt(text);
}

void zq_read_string_max(zq_str& out, int maximum, zq_file* file) {
    out.free_text();
    char* text = nullptr;
    zq_read_string_max(text, maximum, file);
    out.adopt(text);
}
