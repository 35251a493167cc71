#include "common/text/TextUtil.h"

#include <climits>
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

void urlDecode(char* text) {
    if (!text) return;
    for (char* p = text; *p; ++p)
        if (*p == '+') *p = ' ';
    char* p = text;
    while ((p = std::strchr(p, '%')) != nullptr) {
        if (!p[1] || !p[2]) return;
        // As many leading hex digits of the two as there are; none gives 0.
        int value = 0;
        int high = hexDigit(p[1]);
        if (high >= 0) {
            value = high;
            int low = hexDigit(p[2]);
            if (low >= 0) value = value * 16 + low;
        }
        *p = static_cast<char>(value);
        std::memmove(p + 1, p + 3, std::strlen(p + 3) + 1);
        if (value == 0) return;  // the decoded byte ended the text
        ++p;
    }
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

float parseSize(const char* text) {
    if (!text) return 0;
    float value = float(std::strtod(text, nullptr));
    if (stristr(text, "g")) return value * 1073741824.0f;
    if (stristr(text, "m")) return value * 1048576.0f;
    if (stristr(text, "k")) return value * 1024.0f;
    return value;
}

float parseMinutes(const char* text) {
    if (!text) return 0;
    float value = float(std::strtod(text, nullptr));
    if (stristr(text, "m")) return value;
    if (stristr(text, "h")) return value * 60.0f;
    return value;
}
