#pragma once
#include <cstddef>

#include "zqmin/string/zq_str.h"

// Reduces a name that came from outside (a link, a record from the wire, a peer)
// to a safe last path component: only the text after the last '/' or '\' is
// kept; ':' and control characters become '_'; "." and ".." become "_" and "__";
// an empty result becomes "_". Call it wherever such a name enters a path.
zq_str safeFileName(const char* name);
// The same for a counted byte string that may hold NUL bytes (they become '_').
zq_str safeFileName(const char* bytes, int length);

// The longest extension (the bytes after a name's last '.') that a cut name keeps.
constexpr size_t FILE_EXTENSION_MAX = 16;
// A file name of at most limit bytes. A longer one loses the end of its stem, not
// its extension (when it has one of at most FILE_EXTENSION_MAX bytes and the stem
// keeps a byte): "LLLL...L.bin" stays a ".bin". Without such an extension it
// keeps its first bytes. A cut never splits a UTF-8 character.
zq_str fileNameWithin(const char* name, size_t limit);
