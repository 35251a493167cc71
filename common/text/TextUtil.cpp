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

namespace {

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at text[at] (2 to 4 bytes; no
// overlong forms, surrogates or values past U+10FFFF), or 0 when there is none.
size_t sequenceLength(const std::string& text, size_t at, uint32_t& value) {
    unsigned char lead = static_cast<unsigned char>(text[at]);
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    for (size_t i = 1; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[at + i]);
        if (!continuation(c) || (i == 1 && (c < low || c > high))) return 0;
        value = value << 6 | (c & 0x3F);
    }
    return length;
}

// The bytes of the UTF-8 character that starts with this lead byte; 0 for a
// byte that starts none.
size_t characterLength(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

}  // namespace

size_t wholeCharactersWithin(const char* text, size_t limit) {
    if (!text) return 0;
    size_t length = strnlen(text, limit + 1);
    if (length <= limit) return length;
    if (limit == 0 || !continuation(static_cast<unsigned char>(text[limit]))) return limit;
    // The first byte left out continues a character: find where that character starts.
    size_t lead = limit;
    while (lead > 0 && limit - lead < 3 && continuation(static_cast<unsigned char>(text[lead - 1]))) lead--;
    if (lead == 0) return limit;
    lead--;
    size_t need = characterLength(static_cast<unsigned char>(text[lead]));
    return need > 0 && lead + need > limit ? lead : limit;
}

void maskConsoleBytes(std::string& text, bool keepLayout) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[at]);
        if (c < 0x80) {
            bool layout = keepLayout && (c == '\t' || c == '\n' || c == '\r');
            out += (c < 0x20 && !layout) || c == 0x7F ? '?' : static_cast<char>(c);
            ++at;
            continue;
        }
        uint32_t value = 0;
        size_t length = sequenceLength(text, at, value);
        if (length == 0) {
            // A byte of no well-formed character, the raw 8-bit controls among them.
            out += '?';
            ++at;
            continue;
        }
        if (value <= 0x9F) out += '?';
        else out.append(text, at, length);
        at += length;
    }
    text.swap(out);
}

void makeConsoleText(zq_str& text) {
    if (!text.c_str()) {
        text = "";
        return;
    }
    std::string bytes(text.c_str(), static_cast<size_t>(text.length()));
    maskConsoleBytes(bytes, false);
    text = bytes.c_str();
}

zq_str consoleText(const char* text) {
    zq_str copy(text ? text : "");
    makeConsoleText(copy);
    return copy;
}
