#pragma once
#include <cstdint>

class zq_file;

// A bit array: bit i lives in byte i / 8 under mask 1 << (i % 8). Storage is
// count / 8 + 1 bytes. Byte form: u16 bit count, then count / 8 + 1 bytes when
// the count is not 0.
class BoolArray {
public:
    BoolArray();
    explicit BoolArray(uint32_t count);
    // Bit i is set when flags[i] is not 0.
    BoolArray(const char* flags, uint32_t count);
    BoolArray(const BoolArray& other);
    BoolArray& operator=(const BoolArray& other);
    ~BoolArray();

    // An index >= count throws a pointer to a new zq_err ("boolarray out of
    // bounds"); the catcher deletes it.
    bool get(uint32_t index) const;
    void set(uint32_t index, bool value);

    void setAll(bool value);
    bool allEqual(bool value) const;
    void resize(uint32_t n);
    // A null other clears every bit.
    void copy(const BoolArray* other);
    // '1'/'0' for the first min(count, len) bits, then a zero: buf holds len + 1 bytes.
    void toText(char* buf, int len) const;
    void randomize();

    // The byte form. The u16 count can carry at most 65,535 bits; a longer array
    // is written as its first 65,535 bits so that the form stays consistent.
    int serializedSize() const;
    void write(zq_file* writer) const;
    // Replaces this array with one read from the byte form; bytes missing at the
    // end of the input stay zero. A missing count reports through the library's
    // error handler.
    void read(zq_file* reader);

    uint32_t getCount() const { return count; }
    // The storage bytes (null when there is none) and their number.
    unsigned char* getStorage() { return storage; }
    const unsigned char* getStorage() const { return storage; }
    int storageSize() const;

private:
    uint32_t count;
    unsigned char* storage;
};
