#include "common/text/TextUtil.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// One pass with a read and a write position, so a long text of escapes costs
// no more than its length.
void urlDecode(char* text) {
    if (!text) return;
    char* in = text;
    char* out = text;
    while (*in) {
        char c = *in;
        if (c == '+') {
            *out++ = ' ';
            ++in;
            continue;
        }
        if (c != '%') {
            *out++ = c;
            ++in;
            continue;
        }
        if (!in[1] || !in[2]) break;  // fewer than two characters follow: the rest stays
        // As many leading hex digits of the two as there are; none gives 0.
        int value = 0;
        int high = hexDigit(in[1]);
        if (high >= 0) {
            value = high;
            int low = hexDigit(in[2]);
            if (low >= 0) value = value * 16 + low;
        }
        *out++ = static_cast<char>(value);
        in += 3;
        if (value == 0) return;  // the decoded byte ended the text
    }
    // The undecoded rest (a '%' near the end; its '+' still become blanks).
    while (*in) {
        *out++ = *in == '+' ? ' ' : *in;
        ++in;
    }
    *out = 0;
}

zq_str formatSize(int64_t value) {
    zq_str text;
    if (value > 1000000000)
        text.format("%.2fG", double(value) / 1073741824.0);
    else if (value > 1000000)
        text.format("%.2fM", double(value) / 1048576.0);
    else if (value > 1000)
        text.format("%.2fK", double(value) / 1024.0);
    else if (value >= INT_MIN)
        text.format("%d", int(value));
    else {
        // The library's engine has no 64-bit conversion.
        char digits[32];
        std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(value));
        text = digits;
    }
    return text;
}

namespace {

// The number at the start of a typed text. Text like "nan" gives 0 and a value
// beyond what a float holds is held at the largest float, so no caller meets a
// NaN or an infinity.
float leadingNumber(const char* text) {
    double value = std::strtod(text, nullptr);
    if (std::isnan(value)) return 0;
    if (value > FLT_MAX) return FLT_MAX;
    if (value < -FLT_MAX) return -FLT_MAX;
    return float(value);
}

float scaled(float value, float factor) {
    double product = double(value) * factor;
    if (product > FLT_MAX) return FLT_MAX;
    if (product < -FLT_MAX) return -FLT_MAX;
    return float(product);
}

}  // namespace

float parseSize(const char* text) {
    if (!text) return 0;
    float value = leadingNumber(text);
    if (stristr(text, "g")) return scaled(value, 1073741824.0f);
    if (stristr(text, "m")) return scaled(value, 1048576.0f);
    if (stristr(text, "k")) return scaled(value, 1024.0f);
    return value;
}

float parseMinutes(const char* text) {
    if (!text) return 0;
    float value = leadingNumber(text);
    if (stristr(text, "m")) return value;
    if (stristr(text, "h")) return scaled(value, 60.0f);
    return value;
}

void makeConsoleText(zq_str& text) {
    if (!text.c_str()) {
        text = "";
        return;
    }
    int length = text.length();
    for (int i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) text[i] = '?';
    }
}

zq_str consoleText(const char* text) {
    zq_str copy(text ? text : "");
    makeConsoleText(copy);
    return copy;
}
