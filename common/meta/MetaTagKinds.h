#pragma once
#include <cstddef>
#include <cstdint>
#include "common/bits/BoolArray.h"
#include "common/meta/MetaTag.h"
#include "zqmin/string/zq_str.h"

// The eight kinds of tag. value() and setValue() use a pointer to the type named
// beside each kind.

// 16 raw bytes (value: unsigned char[16]).
class MetaTag128 : public MetaTag {
public:
    explicit MetaTag128(const char* name);
    bool toBytes(zq_file* out) override;
    bool fromBytes(zq_file* in) override;
    int size() override { return headerSize() + 16; }
    ~MetaTag128() override {}
    MetaTag* clone() override { return new MetaTag128(*this); }
    void* value() override { return bytes; }
    void setValue(const void* newValue) override;
    void toText(char* buf, int len) override;

private:
    unsigned char bytes[16];
};

// A text of at most 128 bytes (value: const char*, the text itself), cut
// before a UTF-8 character that the limit would split.
class MetaTagString : public MetaTag {
public:
    static constexpr int MAX_TEXT = 128;
    // The bytes past a cut that can still belong to the character it splits.
    static constexpr int MAX_CHARACTER_TAIL = 3;
    // How many bytes of the text a tag keeps.
    static size_t keptLength(const char* text);
    explicit MetaTagString(const char* name);
    bool toBytes(zq_file* out) override;
    bool fromBytes(zq_file* in) override;
    int size() override { return headerSize() + 2 + text.length(); }
    ~MetaTagString() override {}
    MetaTag* clone() override { return new MetaTagString(*this); }
    void* value() override { return const_cast<char*>(text.c_str()); }
    void setValue(const void* newValue) override;
    void toText(char* buf, int len) override;

private:
    zq_str text;                    // null for no text
};

// A u32 (value: uint32_t).
class MetaTagInt : public MetaTag {
public:
    explicit MetaTagInt(const char* name);
    bool toBytes(zq_file* out) override;
    bool fromBytes(zq_file* in) override;
    int size() override { return headerSize() + 4; }
    ~MetaTagInt() override {}
    MetaTag* clone() override { return new MetaTagInt(*this); }
    void* value() override { return &number; }
    void setValue(const void* newValue) override;
    void toText(char* buf, int len) override;

private:
    uint32_t number;
};

// An IEEE-754 single (value: float).
class MetaTagFloat : public MetaTag {
public:
    explicit MetaTagFloat(const char* name);
    bool toBytes(zq_file* out) override;
    bool fromBytes(zq_file* in) override;
    int size() override { return headerSize() + 4; }
    ~MetaTagFloat() override {}
    MetaTag* clone() override { return new MetaTagFloat(*this); }
    void* value() override { return &number; }
    void setValue(const void* newValue) override;
    void toText(char* buf, int len) override;

private:
    float number;
};

// One byte, 0 or 1 (value: unsigned char).
class MetaTagBool : public MetaTag {
public:
    explicit MetaTagBool(const char* name);
    bool toBytes(zq_file* out) override;
    bool fromBytes(zq_file* in) override;
    int size() override { return headerSize() + 1; }
    ~MetaTagBool() override {}
    MetaTag* clone() override { return new MetaTagBool(*this); }
    void* value() override { return &flag; }
    void setValue(const void* newValue) override;
    void toText(char* buf, int len) override;

private:
    unsigned char flag;
};

// A bit array (value: BoolArray).
class MetaTagBoolArray : public MetaTag {
public:
    explicit MetaTagBoolArray(const char* name);
    bool toBytes(zq_file* out) override;
    bool fromBytes(zq_file* in) override;
    int size() override { return headerSize() + bits.serializedSize(); }
    ~MetaTagBoolArray() override {}
    MetaTag* clone() override { return new MetaTagBoolArray(*this); }
    void* value() override { return &bits; }
    void setValue(const void* newValue) override;
    void toText(char* buf, int len) override;

private:
    BoolArray bits;
};

// The value of a blob tag: a length and that many bytes.
struct MetaBlob {
    uint32_t length;
    unsigned char* bytes;
};

// Owned bytes with a u32 length (value: MetaBlob).
class MetaTagBlob : public MetaTag {
public:
    explicit MetaTagBlob(const char* name);
    MetaTagBlob(const MetaTagBlob& other);
    bool toBytes(zq_file* out) override;
    bool fromBytes(zq_file* in) override;
    int size() override;
    ~MetaTagBlob() override;
    MetaTag* clone() override { return new MetaTagBlob(*this); }
    void* value() override { return &blob; }
    void setValue(const void* newValue) override;
    void toText(char* buf, int len) override;

private:
    void freeBytes();
    MetaBlob blob;
};

// A 64-bit integer (value: uint64_t).
class MetaTag64 : public MetaTag {
public:
    explicit MetaTag64(const char* name);
    bool toBytes(zq_file* out) override;
    bool fromBytes(zq_file* in) override;
    int size() override { return headerSize() + 8; }
    ~MetaTag64() override {}
    MetaTag* clone() override { return new MetaTag64(*this); }
    void* value() override { return &number; }
    void setValue(const void* newValue) override;
    void toText(char* buf, int len) override;

private:
    uint64_t number;
};
