#pragma once
#include <cstddef>
#include <cstdint>

class UniqueID;

// MD4 (RFC 1320). Part hashes, crumb hashes and file hashes are MD4 digests.
class MD4Context {
public:
    MD4Context();                   // started
    void init();
    void update(const void* data, size_t length);
    // Writes the 16-byte digest, then wipes the context (start it again to reuse it).
    void finalize(unsigned char out[16]);

    uint32_t state[4];
    uint32_t count[2];              // message length in bits, low word first
    unsigned char buffer[64];

private:
    void transform(const unsigned char* block);
};

void md4FinalInto(MD4Context& context, UniqueID& out);
// The digest of a zero-terminated text (without the terminator).
void md4String(UniqueID& out, const char* text);
// The digest of a whole file; false when it cannot be opened or read.
bool md4File(UniqueID& out, const char* path);
// Standard-output helpers: the digest as 32 lower-case hex digits.
void md4PrintHex(const unsigned char digest[16]);
void md4PrintString(const char* text);
void md4PrintFile(const char* path);
