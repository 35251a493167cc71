/*
 * Finds a key's bucket from its first bytes, then searches that bucket's list for the one entry
 * with the full key; the entry is itself the list of the key's values. Insert and both removals
 * start from find and go back to the bucket only when an entry is added or dropped. There is no
 * locking here, so callers must keep threads apart.
 */
#include "common/hash/HashTable128.h"

HT128_InnerList* HT128_InnerList::newInstance() { return new HT128_InnerList(); }

HashTable128::HashTable128(HT128_InnerList* proto)
    : prototype(proto ? proto : new HT128_InnerList()), bucketCount(0), buckets(nullptr) {}

HashTable128::~HashTable128() {
    deleteEntries();
    delete[] buckets;
    delete prototype;
}

void HashTable128::deleteEntries() {
    for (uint32_t b = 0; b < bucketCount; ++b) {
        // Deleting an entry leaves its list node intact, so the walk can go on; clear then frees
        // the nodes.
        LLNode* cursor = nullptr;
        while (void* entry = LL::nextElement(&buckets[b], cursor)) delete static_cast<HT128_InnerList*>(entry);
        buckets[b].clear();
    }
}

void HashTable128::init(uint32_t n) {
    deleteEntries();
    delete[] buckets;
    bucketCount = n ? n : 1;
    buckets = new LL[bucketCount];
}

LL* HashTable128::bucketOf(const UniqueID& key) {
    const unsigned char* k = key.data;
    // Bytes 01 02 00 00 give 0x0201 = 513, which is bucket 3 of 10. The modulo needs a nonzero
    // bucketCount, so callers make sure of buckets first.
    uint32_t first = uint32_t(k[0]) | uint32_t(k[1]) << 8 | uint32_t(k[2]) << 16 | uint32_t(k[3]) << 24;
    return &buckets[first % bucketCount];
}

HT128_InnerList* HashTable128::find(const UniqueID& key) {
    if (!bucketCount) return nullptr;
    LL* bucket = bucketOf(key);
    LLNode* cursor = nullptr;
    while (void* e = LL::nextElement(bucket, cursor)) {
        HT128_InnerList* entry = static_cast<HT128_InnerList*>(e);
        if (entry->key == key) return entry;
    }
    return nullptr;
}

void HashTable128::insert(const UniqueID& key, void* value) {
    if (!bucketCount) init(1);
    HT128_InnerList* entry = find(key);
    if (!entry) {
        entry = prototype->newInstance();
        entry->key.copy(key);
        bucketOf(key)->append(entry);
    }
    entry->append(value);
}

void HashTable128::remove(const UniqueID& key, void* value) {
    HT128_InnerList* entry = find(key);
    if (!entry) return;
    entry->remove(value);
    if (entry->count() == 0) {
        bucketOf(key)->remove(entry);
        delete entry;
    }
}

void HashTable128::removeKey(const UniqueID& key) {
    HT128_InnerList* entry = find(key);
    if (!entry) return;
    // The key is last read here, before the delete, so it may refer to the entry's own key.
    bucketOf(key)->remove(entry);
    delete entry;
}

int HashTable128::valueCount() {
    int total = 0;
    for (uint32_t b = 0; b < bucketCount; ++b) {
        LLNode* cursor = nullptr;
        while (void* e = LL::nextElement(&buckets[b], cursor)) total += static_cast<HT128_InnerList*>(e)->count();
    }
    return total;
}

void HashTable128::removeIf(HT128_Predicate* predicate, void* argument) {
    if (!predicate) return;
    for (uint32_t b = 0; b < bucketCount; ++b) {
        LLNode* cursor = nullptr;
        while (void* e = LL::nextElement(&buckets[b], cursor)) {
            HT128_InnerList* entry = static_cast<HT128_InnerList*>(e);
            ListIterator values(entry);
            // The iterator has already stepped past the value next returned, so removing it
            // doesn't disturb the walk.
            while (values.hasMore()) {
                void* value = values.next();
                if (!predicate->keep(value, argument)) values.removeCurrent();
            }
        }
    }
}
