#pragma once
#include <cstdint>

class zq_file;
class LL;

// Anything with a disk form and a wire form. size() is the length of the wire form.
class Serializable {
public:
    virtual bool toNetwork(zq_file* out) = 0;
    virtual bool fromNetwork(zq_file* in) = 0;
    virtual bool toDisk(zq_file* out) = 0;
    virtual bool fromDisk(zq_file* in) = 0;
    virtual int size() = 0;

    // The bytes between the reader's position and its end; every count and length
    // taken from bytes is checked against this before anything is allocated. So
    // records are read from streams that know their size (memory, files), never
    // straight from a socket.
    static int64_t bytesLeft(zq_file* in);

protected:
    ~Serializable() {}

    // Shared writers over lists holding MetaTag or Meta pointers: a record's tags (u32 count, then each tag) and a list's
    // records (u32 count, then each record). A failing element is reported and
    // fails the write; a list goes on with the next record.
    static bool saveTagList(LL* tags, zq_file* out);
    static bool saveTagListToNetwork(LL* tags, zq_file* out);
    static bool saveList(LL* records, zq_file* out);
    static bool saveListToNetwork(LL* records, zq_file* out);
    // 4 + the sum of the elements' sizes: of a record's tags, of a list's records.
    static int tagListSize(LL* tags);
    static int listSize(LL* records);
};
