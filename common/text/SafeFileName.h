#pragma once
#include "zqmin/string/zq_str.h"

// Reduces a name that came from outside (a link, a record from the wire, a peer)
// to a safe last path component: only the text after the last '/' or '\' is
// kept; ':' and control characters become '_'; "." and ".." become "_" and "__";
// an empty result becomes "_". Call it wherever such a name enters a path.
zq_str safeFileName(const char* name);
// The same for a counted byte string that may hold NUL bytes (they become '_').
zq_str safeFileName(const char* bytes, int length);
