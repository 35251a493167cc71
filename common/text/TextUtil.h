#pragma once
#include <cstdint>
#include <string>
#include "zqmin/string/zq_str.h"

// Decodes a percent-escaped text in place: '+' becomes a blank and "%xx" the
// byte xx. A decoded byte 0 ends the text.
void urlDecode(char* text);
// A byte count with a unit: "%.2fG", "%.2fM", "%.2fK" above 10^9, 10^6, 10^3,
// else "%d".
zq_str formatSize(int64_t value);
// The number at the start of the text times 2^30, 2^20 or 1,024 when the text
// holds 'g', 'm' or 'k' (in that order of precedence, any case). A text such
// as "nan" gives 0, and results stay within the finite float range.
float parseSize(const char* text);
// The number at the start of the text in minutes: unchanged with 'm', times 60
// with 'h'.
float parseMinutes(const char* text);
// Text that came from outside (a peer, a server, a file) as it may be shown on
// the console: every control character, CR and LF included, becomes '?', so a
// stranger can neither forge console lines nor drive the terminal. The 8-bit
// controls count too (0x9B starts a command on many terminals, 0x85 is a line
// break), raw or written as UTF-8 (U+0080-U+009F), and so does every byte that is
// not part of well-formed UTF-8. Null gives "".
zq_str consoleText(const char* text);
// How many bytes of the text to keep so that it holds at most limit bytes and
// ends on a whole UTF-8 character: a cut that would fall inside a character of
// up to four bytes falls before it. Bytes that are no such character (another
// encoding) are cut at the limit. Null gives 0.
size_t wholeCharactersWithin(const char* text, size_t limit);
// The same, in place.
void makeConsoleText(zq_str& text);
// The same on bytes, in place; keepLayout keeps tab, CR and LF (whole console
// output, as opposed to one text from outside).
void maskConsoleBytes(std::string& text, bool keepLayout);
