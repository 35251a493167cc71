#pragma once
#include "common/digest/UniqueID.h"
#include "common/list/LL.h"

// One key's entry: the list of its values (never owned) and the 16-byte key.
class HT128_InnerList : public LL {
public:
    // A new empty entry of the same kind.
    virtual HT128_InnerList* newInstance();
    UniqueID key;                   // zero when constructed
};

// Decides which values HashTable128::removeIf keeps.
class HT128_Predicate {
public:
    // False removes the value.
    virtual bool keep(void* value, void* argument) = 0;

protected:
    ~HT128_Predicate() {}
};

// A chained multimap from a UniqueID to a list of values; the bucket of a key is
// its first four bytes as a little-endian u32, mod the bucket count. The table
// owns its entries, never the values.
class HashTable128 {
public:
    explicit HashTable128(HT128_InnerList* prototype = nullptr);
    ~HashTable128();
    HashTable128(const HashTable128&) = delete;
    HashTable128& operator=(const HashTable128&) = delete;

    // Makes n empty buckets (at least 1); entries already held are deleted.
    void init(uint32_t n);
    void insert(const UniqueID& key, void* value);
    // Removes the value from the key's entry; an entry left empty is deleted.
    void remove(const UniqueID& key, void* value);
    void removeKey(const UniqueID& key);
    HT128_InnerList* find(const UniqueID& key);
    // The number of values in all entries.
    int valueCount();
    // Removes every value for which the predicate says no; empty entries stay.
    void removeIf(HT128_Predicate* predicate, void* argument);

private:
    LL* bucketOf(const UniqueID& key);
    void deleteEntries();
    HT128_InnerList* prototype;
    uint32_t bucketCount;
    LL* buckets;
};
