/*
 * Packs flags eight to a byte and moves them to and from a zq_file. The constructors that take a
 * count, and resize, get zeroed storage from one helper, so filling an array only has to set bits.
 * Copying and reading both go through resize, which discards the old contents first. Spare bits
 * past count in the last byte carry no meaning and may hold either value.
 */
#include "common/bits/BoolArray.h"

#include <cstring>

#include "zqmin/error/zq_error.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/threads/linux/zq_threads.h"

namespace {

// The byte form's count is a u16.
constexpr uint32_t MAX_SERIAL_BITS = 0xFFFF;

// The division rounds down and one byte is added, so 8 bits take 2 bytes and 0 bits take 1.
// setAll, copy and write use the same formula and must change with it.
unsigned char* newStorage(uint32_t count) {
    size_t bytes = size_t(count) / 8 + 1;
    unsigned char* storage = new unsigned char[bytes];
    std::memset(storage, 0, bytes);
    return storage;
}

// Thrown by value, so the component boundaries that catch zq_err stop it.
[[noreturn]] void outOfBounds() { throw zq_err(zq_str("boolarray out of bounds")); }

}  // namespace

BoolArray::BoolArray() : count(0), storage(nullptr) {}

BoolArray::BoolArray(uint32_t n) : count(n), storage(newStorage(n)) {}

BoolArray::BoolArray(const char* flags, uint32_t n) : count(n), storage(newStorage(n)) {
    for (uint32_t i = 0; flags && i < n; ++i)
        if (flags[i]) storage[i / 8] |= static_cast<unsigned char>(1 << (i % 8));
}

// copy ends up in resize, which deletes storage, so the pointer must be null before the body runs.
BoolArray::BoolArray(const BoolArray& other) : count(0), storage(nullptr) { copy(&other); }

BoolArray& BoolArray::operator=(const BoolArray& other) {
    if (this != &other) copy(&other);
    return *this;
}

BoolArray::~BoolArray() { delete[] storage; }

int BoolArray::storageSize() const { return storage ? int(count / 8 + 1) : 0; }

bool BoolArray::get(uint32_t index) const {
    if (index >= count) outOfBounds();
    return (storage[index / 8] >> (index % 8)) & 1;
}

void BoolArray::set(uint32_t index, bool value) {
    if (index >= count) outOfBounds();
    unsigned char mask = static_cast<unsigned char>(1 << (index % 8));
    if (value)
        storage[index / 8] |= mask;
    else
        storage[index / 8] &= static_cast<unsigned char>(~mask);
}

void BoolArray::setAll(bool value) {
    if (count == 0 || !storage) return;
    std::memset(storage, value ? 0xFF : 0x00, count / 8 + 1);
}

// Goes bit by bit because setAll(true) also sets the spare bits, which a comparison of whole bytes
// would see. An empty array equals both values.
bool BoolArray::allEqual(bool value) const {
    for (uint32_t i = 0; i < count; ++i)
        if (bool((storage[i / 8] >> (i % 8)) & 1) != value) return false;
    return true;
}

// Keeps none of the old bits. A size of 0 leaves storage null, while BoolArray(0) holds one byte.
void BoolArray::resize(uint32_t n) {
    delete[] storage;
    storage = nullptr;
    count = n;
    if (n) storage = newStorage(n);
}

void BoolArray::copy(const BoolArray* other) {
    if (other == this) return;
    if (!other) {
        setAll(false);
        return;
    }
    resize(other->count);
    if (count && other->storage) std::memcpy(storage, other->storage, count / 8 + 1);
}

void BoolArray::toText(char* buf, int len) const {
    if (!buf) return;
    uint32_t n = len < 0 ? 0 : (uint32_t(len) < count ? uint32_t(len) : count);
    for (uint32_t i = 0; i < n; ++i) buf[i] = ((storage[i / 8] >> (i % 8)) & 1) ? '1' : '0';
    buf[n] = 0;
}

void BoolArray::randomize() {
    for (uint32_t i = 0; i < count; ++i) set(i, zq_random(2) != 0);
}

int BoolArray::serializedSize() const {
    uint32_t n = count < MAX_SERIAL_BITS ? count : MAX_SERIAL_BITS;
    return 2 + (n ? int(n / 8 + 1) : 0);
}

void BoolArray::write(zq_file* writer) const {
    uint32_t n = count < MAX_SERIAL_BITS ? count : MAX_SERIAL_BITS;
    writer->write_16(static_cast<uint16_t>(n));
    if (!n) return;
    if (n == count) {
        writer->write(storage, int(n / 8 + 1));
        return;
    }
    // Cut to the first n bits: the last byte keeps only the bits below n.
    writer->write(storage, int(n / 8));
    // With n at 65,535 this is byte 8,191 and n % 8 is 7, so the mask is 0x7F.
    unsigned char last = static_cast<unsigned char>(storage[n / 8] & ((1u << (n % 8)) - 1));
    writer->write(&last, 1);
}

void BoolArray::read(zq_file* reader) {
    uint32_t n = reader->read_16();
    resize(n);
    if (!n) return;
    // At most 8,192 bytes; what the input lacks stays zero.
    int want = int(n / 8 + 1);
    int have = 0;
    // One read may deliver less than asked for, so it repeats until the array is full or the input
    // stops.
    while (have < want) {
        int got = reader->read(storage + have, want - have);
        if (got <= 0) break;
        have += got;
    }
}
