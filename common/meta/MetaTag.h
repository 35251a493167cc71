#pragma once
#include "common/meta/Serializable.h"

// One typed, named value of a record. The disk and wire forms are the same bytes:
// type code (1 byte), name (u16 length and bytes; "n" for a tag without a name,
// the id byte for a special tag), then the value of the kind.
class MetaTag : public Serializable {
public:
    enum Type {
        TYPE_128 = 1,
        TYPE_STRING = 2,
        TYPE_INT = 3,
        TYPE_FLOAT = 4,
        TYPE_BOOL = 5,
        TYPE_BOOL_ARRAY = 6,
        TYPE_BLOB = 7,
        TYPE_64 = 8,
    };
    // Names read from bytes keep at most this many bytes.
    static constexpr int MAX_NAME = 100;

    bool toNetwork(zq_file* out) override { return toBytes(out); }
    bool fromNetwork(zq_file* in) override { return fromBytes(in); }
    bool toDisk(zq_file* out) override { return toBytes(out); }
    bool fromDisk(zq_file* in) override { return fromBytes(in); }
    // The base writes the type byte and the name, the base reader the name; each
    // kind adds its value.
    virtual bool toBytes(zq_file* out);
    virtual bool fromBytes(zq_file* in);
    int size() override = 0;
    virtual ~MetaTag();
    virtual MetaTag* clone() = 0;
    // Pointer to the value of the kind (see each kind); null for a text tag without text.
    virtual void* value() = 0;
    // Copies from a pointer to a value of the kind.
    virtual void setValue(const void* newValue) = 0;
    // Always writes a terminated text into buf (len bytes) when len > 0.
    virtual void toText(char* buf, int len) = 0;

    // A new tag of the kind with a copy of the name and of the value (or the
    // kind's empty value); null for an unknown type code.
    static MetaTag* makeTag(int type, const char* name, const void* value);
    // A tag of a special id's kind and one-byte name; null for an id outside 1 to 24.
    static MetaTag* makeSpecialTag(int id, const void* value);
    // Reads one tag; null (after a report) when the bytes do not hold one.
    static MetaTag* readTag(zq_file* in);

    int getType() const { return type; }
    const char* getName() const { return nameText; }
    int getSpecialId() const { return specialId; }
    // The special tag's label, else the tag's own name ("" for a tag without one).
    const char* label() const;
    int specialFlag1() const;
    int specialFlag2() const;
    // True when the tag is called by this name (compared byte by byte).
    bool hasName(const char* wanted) const;

protected:
    MetaTag(int type, const char* name);
    MetaTag(const MetaTag& other);
    MetaTag& operator=(const MetaTag&) = delete;
    // Bytes of the type code and the name field.
    int headerSize() const;

    int type;
    int specialId;

private:
    void setName(const char* name);
    void freeName();

    // Null for a tag without a name. The names of special tags, and the ones
    // the program gives tags itself, point at one fixed text: records by the
    // ten thousand carry them, and none costs an allocation. Any other name
    // is the tag's own copy.
    const char* nameText = nullptr;
    bool ownsName = false;
};
