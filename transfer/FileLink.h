#pragma once
#include <cstdint>

#include "common/digest/UniqueID.h"
#include "zqmin/string/zq_str.h"

// A file or server link as typed at the console, taken apart at '|':
//   <scheme>|file|<url-encoded name>|<size in bytes>|<32 hex digits>|
//   <scheme>|server|<dotted IPv4>|<port>|
// The scheme is not examined; empty pieces are skipped.
class FileLink {
public:
    enum Kind {
        NOTHING,    // not even a first piece: nothing to say
        INVALID,    // "This is not a valid trwk-link."
        ZERO_SIZE,  // "Invalid trwk-link with 0 size."
        BAD_HASH,   // "Invalid hash in trwk-link."
        FILE,       // name, size and hash are set
        SERVER,     // ip and port are set
    };

    static FileLink parse(const char* line);
    // The line to print for the error kinds; null for the others.
    const char* errorText() const;

    Kind kind = NOTHING;
    // Decoded and reduced to a safe last path component.
    zq_str name;
    uint32_t size = 0;
    UniqueID hash;
    uint32_t ip = 0;
    uint16_t port = 0;
};
