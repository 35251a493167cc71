#pragma once
#include <cstdint>
#include "common/list/LL.h"

// One key's entry: the list of its values (never owned) and the key.
class HT32_InnerList : public LL {
public:
    HT32_InnerList() : key(0) {}
    // A new empty entry of the same kind.
    virtual HT32_InnerList* newInstance();
    uint32_t key;
};

// A chained multimap from a u32 key to a list of values; the bucket of a key is
// key mod bucket count. The table owns its entries, never the values.
class HashTable32 {
public:
    // New entries are made from the prototype (the table takes it); null gives
    // a plain HT32_InnerList. There are no buckets until init.
    explicit HashTable32(HT32_InnerList* prototype = nullptr);
    ~HashTable32();
    HashTable32(const HashTable32&) = delete;
    HashTable32& operator=(const HashTable32&) = delete;

    // Makes n empty buckets (at least 1); entries already held are deleted.
    void init(uint32_t n);
    void insert(uint32_t key, void* value);
    // Removes the value from the key's entry; an entry left empty is deleted.
    void remove(uint32_t key, void* value);
    void removeKey(uint32_t key);
    // The key's entry (its values in insertion order) or null.
    HT32_InnerList* find(uint32_t key);

private:
    void deleteEntries();
    uint32_t bucketCount;
    LL* buckets;
    HT32_InnerList* prototype;
};
