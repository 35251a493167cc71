/*
 * Looks up a 32-bit key by walking the single bucket it can be in; insert and the removals work on
 * the entry that find returns. A new key's entry comes from the prototype, which lives as long as
 * the table.
 */
#include "common/hash/HashTable32.h"

HT32_InnerList* HT32_InnerList::newInstance() { return new HT32_InnerList(); }

HashTable32::HashTable32(HT32_InnerList* proto)
    : bucketCount(0), buckets(nullptr), prototype(proto ? proto : new HT32_InnerList()) {}

HashTable32::~HashTable32() {
    deleteEntries();
    delete[] buckets;
    delete prototype;
}

void HashTable32::deleteEntries() {
    for (uint32_t b = 0; b < bucketCount; ++b) {
        LLNode* cursor = nullptr;
        while (void* entry = LL::nextElement(&buckets[b], cursor)) delete static_cast<HT32_InnerList*>(entry);
        buckets[b].clear();
    }
}

void HashTable32::init(uint32_t n) {
    // The table owns its entries, so re-making the buckets frees the old ones.
    deleteEntries();
    delete[] buckets;
    bucketCount = n ? n : 1;
    buckets = new LL[bucketCount];
}

HT32_InnerList* HashTable32::find(uint32_t key) {
    if (!bucketCount) return nullptr;
    LLNode* cursor = nullptr;
    // With 4 buckets, keys 10 and 14 both land in bucket 2, so the full key is compared below.
    LL& bucket = buckets[key % bucketCount];
    while (void* e = LL::nextElement(&bucket, cursor)) {
        HT32_InnerList* entry = static_cast<HT32_InnerList*>(e);
        if (entry->key == key) return entry;
    }
    return nullptr;
}

void HashTable32::insert(uint32_t key, void* value) {
    if (!bucketCount) init(1);
    HT32_InnerList* entry = find(key);
    if (!entry) {
        entry = prototype->newInstance();
        entry->key = key;
        buckets[key % bucketCount].append(entry);
    }
    // Values aren't checked for duplicates: one added twice is held twice, and remove takes out
    // only the first.
    entry->append(value);
}

void HashTable32::remove(uint32_t key, void* value) {
    HT32_InnerList* entry = find(key);
    if (!entry) return;
    entry->remove(value);
    if (entry->count() == 0) {
        // The bucket must drop its pointer before the entry is deleted, or later walks would read
        // freed memory.
        buckets[key % bucketCount].remove(entry);
        delete entry;
    }
}

void HashTable32::removeKey(uint32_t key) {
    HT32_InnerList* entry = find(key);
    if (!entry) return;
    buckets[key % bucketCount].remove(entry);
    delete entry;
}
