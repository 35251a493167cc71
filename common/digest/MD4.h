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
    friend void md4UpdatePair(MD4Context&, const void*, MD4Context&, const void*, size_t);
};

// Feeds length bytes to each of two contexts (first's bytes to first, second's to
// second), the same as two update calls. When both stand at a block boundary the
// two digests are computed side by side: one MD4 is a chain of dependent steps
// that leaves most of the processor idle, so two chains interleaved take little
// more time than one.
void md4UpdatePair(MD4Context& first, const void* firstData, MD4Context& second, const void* secondData,
                   size_t length);

void md4FinalInto(MD4Context& context, UniqueID& out);
// The digest of a zero-terminated text (without the terminator).
void md4String(UniqueID& out, const char* text);
// The digest of a whole file; false when it cannot be opened or read.
bool md4File(UniqueID& out, const char* path);
// Standard-output helpers: the digest as 32 lower-case hex digits.
void md4PrintHex(const unsigned char digest[16]);
void md4PrintString(const char* text);
void md4PrintFile(const char* path);
