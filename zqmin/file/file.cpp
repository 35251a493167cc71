// The operations every zq_file shares: filling and little-endian integers.
#include <cstring>

#include "zqmin/error/zq_error.h"
#include "zqmin/file/zq_file.h"

static const char* const k_source = "../../zqmin/file/file.cpp";

// Writes the block in pieces: 2500 bytes go out as 1024, 1024 and 452. A short write is made up
// for by the next round, which may start at the block's beginning because its bytes are all alike.
// A count of zero or less succeeds without writing; after a failure the earlier pieces stay
// written.
int zq_file::fill(int byte, int64_t count) {
    char block[1024];
    memset(block, byte, sizeof block);
    while (count > 0) {
        int piece = count < static_cast<int64_t>(sizeof block) ? static_cast<int>(count)
                                                               : static_cast<int>(sizeof block);
        int written = write(block, piece);
        // A write that takes nothing would otherwise repeat for ever.
        if (written <= 0) return 0;
        count -= written;
    }
    return 1;
}

int zq_file::write_8(uint8_t value) {
    return write(&value, 1);
}

int zq_file::write_16(uint16_t value) {
    uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    return write(bytes, 2);
}

int zq_file::write_32(uint32_t value) {
    uint8_t bytes[4];
    // Shifting makes the order independent of the machine: 0x11223344 is stored as 44 33 22 11.
    for (int i = 0; i < 4; i++) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    return write(bytes, 4);
}

int zq_file::write_64(uint64_t value) {
    uint8_t bytes[8];
    for (int i = 0; i < 8; i++) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    return write(bytes, 8);
}

int zq_file::write_float(float value) {
    uint32_t bits;
    // Copying the bits avoids reading a float through an integer pointer, which the language
    // doesn't allow.
    memcpy(&bits, &value, sizeof bits);
    return write_32(bits);
}

uint8_t zq_file::read_8() {
    uint8_t value = 0;
    if (read(&value, 1) != 1) zq_error_at(k_source, 25)("read_8 error");
    return value;
}

uint16_t zq_file::read_16() {
    uint8_t bytes[2] = {0, 0};
    if (read(bytes, 2) != 2) zq_error_at(k_source, 89)("read_16 error");
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

uint32_t zq_file::read_32() {
    uint8_t bytes[4] = {0, 0, 0, 0};
    // One read must deliver all four bytes, so a short read is an error here; read_64 goes through
    // readAll, which asks again for the rest.
    if (read(bytes, 4) != 4) zq_error_at(k_source, 109)("read_32 error");
    uint32_t value = 0;
    // Starts at the highest byte: 44 33 22 11 builds 0x11, 0x1122, 0x112233, then 0x11223344.
    for (int i = 3; i >= 0; i--) value = (value << 8) | bytes[i];
    return value;
}

uint64_t zq_file::read_64() {
    uint8_t bytes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    readAll(bytes, 8);
    uint64_t value = 0;
    for (int i = 7; i >= 0; i--) value = (value << 8) | bytes[i];
    return value;
}

float zq_file::read_float() {
    uint32_t bits = read_32();
    float value;
    memcpy(&value, &bits, sizeof value);
    return value;
}

void zq_file::readAll(void* buffer, int count) {
    char* out = static_cast<char*>(buffer);
    while (count > 0) {
        int got = read(out, count);
        if (got <= 0) {
            zq_error_at(k_source, 36)("readAll error");
            // Reached only when the error handler returns; the rest of the buffer is then left as
            // it was.
            return;
        }
        out += got;
        count -= got;
    }
}
