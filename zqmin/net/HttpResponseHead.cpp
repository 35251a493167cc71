/*
 * Parses a response head from a buffer that may still be filling. Each call starts afresh: it
 * looks for the empty line that ends the head, checks the status line, then hands the header lines
 * one by one to a routine that stores the fields of interest. A caller can therefore append bytes
 * and parse again from the start until the result is no longer INCOMPLETE. Field values are
 * handled as pointer ranges inside the buffer, which need no terminating zero.
 */
#include "zqmin/net/HttpResponseHead.h"

#include <cstring>

namespace {

bool sameNoCase(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; i++) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Reads a decimal number of at most 32 bits from [p, end); advances p.
bool readNumber(const char*& p, const char* end, uint32_t& out) {
    const char* start = p;
    uint64_t value = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        // Tested after each digit, so value is at most 4294967295 before the next multiplication
        // and can't overflow its 64 bits.
        if (value > 0xFFFFFFFFull) return false;
        p++;
    }
    if (p == start) return false;
    out = static_cast<uint32_t>(value);
    return true;
}

const char* skipBlanks(const char* p, const char* end) {
    while (p < end && (*p == ' ' || *p == '\t')) p++;
    return p;
}

const char* trimEnd(const char* begin, const char* end) {
    while (end > begin && (end[-1] == ' ' || end[-1] == '\t')) end--;
    return end;
}

// The header's value when the line names it; null otherwise.
const char* valueOf(const char* line, size_t length, const char* name, const char*& end) {
    size_t n = std::strlen(name);
    // The length test comes first, as it is what keeps line[n] inside the line.
    if (length <= n || line[n] != ':' || !sameNoCase(line, name, n)) return nullptr;
    // The end is trimmed before the start is skipped, so a value of blanks alone gives an empty
    // range and not a start past its end.
    end = trimEnd(line + n + 1, line + length);
    return skipBlanks(line + n + 1, end);
}

}  // namespace

void HttpResponseHead::clear() { *this = HttpResponseHead(); }

HttpResponseHead::Result HttpResponseHead::parse(const char* data, size_t length) {
    clear();
    // The end of the head: the first empty line.
    size_t bodyAt = 0;
    // Takes either line ending: in CR LF CR LF the first LF at i puts the body at i + 3, in LF LF
    // at i + 2.
    for (size_t i = 0; i < length && !bodyAt; i++) {
        if (data[i] != '\n') continue;
        if (i + 1 < length && data[i + 1] == '\n') bodyAt = i + 2;
        else if (i + 2 < length && data[i + 1] == '\r' && data[i + 2] == '\n') bodyAt = i + 3;
    }

    // The status line "HTTP/x.y ddd ...": judged as soon as it can be.
    static const char prefix[] = "HTTP/";
    // Compares only what has arrived: "HTT" is still INCOMPLETE, while "HTX" is BAD at once.
    size_t have = length < 5 ? length : 5;
    if (std::memcmp(data, prefix, have) != 0) return BAD;
    if (!bodyAt) return INCOMPLETE;

    const char* end = data + bodyAt;
    const char* p = data;
    const char* lineEnd = p;
    while (lineEnd < end && *lineEnd != '\r' && *lineEnd != '\n') lineEnd++;
    // "HTTP/1.1 200" is the shortest line accepted: 12 characters, with the blank at index 8 and
    // the digits at 9 to 11.
    if (lineEnd - p < 12 || p[8] != ' ') return BAD;
    for (int i = 9; i < 12; i++)
        if (p[i] < '0' || p[i] > '9') return BAD;
    if (lineEnd - p > 12 && p[12] != ' ') return BAD;
    code = (p[9] - '0') * 100 + (p[10] - '0') * 10 + (p[11] - '0');

    // Header lines up to the empty one.
    p = lineEnd;
    for (;;) {
        // Steps over one line ending only, so the empty line shows up as a line of no length and
        // ends the loop.
        if (p < end && *p == '\r') p++;
        if (p < end && *p == '\n') p++;
        lineEnd = p;
        while (lineEnd < end && *lineEnd != '\r' && *lineEnd != '\n') lineEnd++;
        if (lineEnd == p) break;
        header(p, static_cast<size_t>(lineEnd - p));
        p = lineEnd;
    }
    headLength = bodyAt;
    return COMPLETE;
}

void HttpResponseHead::header(const char* line, size_t length) {
    const char* end = nullptr;
    if (const char* v = valueOf(line, length, "Content-Length", end)) {
        hasContentLength = true;
        uint32_t value = 0;
        // A second, different length makes the answer unusable.
        bool ok = readNumber(v, end, value) && v == end;
        // Lengths 10 and 10 agree and stay valid; 10 and then 12 turn it invalid, and hadBadLength
        // keeps a third line from making it valid again.
        bool agrees = !contentLengthValid || value == contentLength;
        contentLengthValid = ok && agrees && (contentLengthValid || !hadBadLength);
        if (!ok || !agrees) hadBadLength = true;
        // Stored even when refused, so contentLength means something only while contentLengthValid
        // is set.
        contentLength = value;
    } else if (const char* v = valueOf(line, length, "Content-Range", end)) {
        hasContentRange = true;
        // Every Content-Range line starts over, so the last one decides.
        contentRangeValid = false;
        if (end - v < 6 || !sameNoCase(v, "bytes", 5)) return;
        v = skipBlanks(v + 5, end);
        uint32_t first = 0, last = 0, total = 0;
        if (!readNumber(v, end, first) || v >= end || *v != '-') return;
        v++;
        if (!readNumber(v, end, last) || v >= end || *v != '/' || last < first) return;
        v++;
        // For "bytes 0-499/1234" the total must exceed the last offset, 1234 > 499; it is only
        // checked, not stored.
        if (v < end && *v == '*') v++;
        else if (!readNumber(v, end, total) || total <= last) return;
        if (v != end) return;
        rangeFirst = first;
        rangeLast = last;
        contentRangeValid = true;
    } else if (const char* v = valueOf(line, length, "Connection", end)) {
        // Only the first five characters count, so "close, x" closes too.
        if (end - v >= 5 && sameNoCase(v, "close", 5)) close = true;
    } else if (const char* v = valueOf(line, length, "Transfer-Encoding", end)) {
        if (!(end - v == 8 && sameNoCase(v, "identity", 8))) encodedBody = true;
    } else if (const char* v = valueOf(line, length, "Location", end)) {
        // The first non-empty Location wins.
        if (v < end && location.empty()) location.assign(v, static_cast<size_t>(end - v));
    }
}
