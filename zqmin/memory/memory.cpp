/*
 * Compares byte blocks with or without ASCII case folding through one shared loop, so both public
 * comparisons order bytes alike.
 */
#include "zqmin/memory/zq_memory.h"

#include "zqmin/error/zq_error.h"

static const char* const k_source = "../../zqmin/memory/memory.cpp";

int zq_upper_case_char(int c) {
    return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
}

// Bytes compare as signed 8-bit values (0x80 sorts before 0x01).
static int compare_bytes(const void* a, const void* b, size_t count, bool fold) {
    // The signed type decides the order: 0x80 reads as -128 and 0x01 as 1, so the result is -1.
    const signed char* x = static_cast<const signed char*>(a);
    const signed char* y = static_cast<const signed char*>(b);
    for (size_t i = 0; i < count; i++) {
        int cx = x[i];
        int cy = y[i];
        if (fold) {
            // Bytes from 0x80 up are negative here and pass through unfolded.
            cx = zq_upper_case_char(cx);
            cy = zq_upper_case_char(cy);
        }
        if (cx != cy) return cx < cy ? -1 : 1;
    }
    return 0;
}

int zqmemcmp(const void* a, const void* b, size_t count) {
    if (!a || !b) {
        zq_error_at(k_source, 28)("zqmemcmp null pointers passed");
        // Reached only if the error handler returns; the caller then sees "equal".
        return 0;
    }
    return compare_bytes(a, b, count, false);
}

int zqmemicmp(const void* a, const void* b, size_t count) {
    if (!a || !b) {
        zq_error_at(k_source, 49)("zqmemicmp null pointers passed");
        return 0;
    }
    return compare_bytes(a, b, count, true);
}
