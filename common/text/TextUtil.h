#pragma once
#include <cstdint>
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
// stranger can neither forge console lines nor drive the terminal. Null gives "".
zq_str consoleText(const char* text);
// The same, in place.
void makeConsoleText(zq_str& text);
