#pragma once
#include <cstddef>
#include <cstdint>

// MD5 (RFC 1321), used for the "MD5 Hash" tag of media files.
class MD5Context {
public:
    MD5Context();                   // started
    void init();
    void update(const void* data, size_t length);
    // Writes the 16-byte digest, then wipes the context.
    void finalize(unsigned char out[16]);

    uint32_t count[2];              // message length in bits, low word first
    uint32_t state[4];
    unsigned char buffer[64];

private:
    void transform(const unsigned char* block);
};

// Writes the MD5 of a whole file to out as 32 lower-case hex digits and a zero
// (out holds at least 33 bytes). Writes nothing when path is null or the file
// cannot be opened or read.
void md5File(const char* path, char* out);
