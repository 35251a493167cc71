/*
 * Checks two hash tables that chain several values under one key, using small integers cast to
 * pointers as values, so nothing is dereferenced or freed. Each table is given its bucket count by
 * init before the first insert. A lookup yields the key's own entry, itself a list, which the
 * tests flatten to integers to compare contents and insertion order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/hash/HashTable128.h"
#include "common/hash/HashTable32.h"

namespace {

void* v(intptr_t n) { return reinterpret_cast<void*>(n); }

// A null entry gives an empty vector, just as an entry without values does, so tests that must
// tell the two apart check the pointer from find. The walk ends at the first null, so 0 can't
// serve as a test value.
std::vector<intptr_t> values(LL* entry) {
    std::vector<intptr_t> out;
    if (!entry) return out;
    LLNode* cursor = nullptr;
    while (void* e = LL::nextElement(entry, cursor)) out.push_back(reinterpret_cast<intptr_t>(e));
    return out;
}

UniqueID key(unsigned char first, unsigned char last) {
    UniqueID id;
    id.data[0] = first;
    id.data[15] = last;
    return id;
}

// Entries of a kind made by the table from a prototype.
int derivedMade = 0;
class CountingEntry : public HT32_InnerList {
public:
    // Counts only entries made through the prototype; the prototype itself is built directly and
    // adds nothing.
    HT32_InnerList* newInstance() override {
        ++derivedMade;
        return new CountingEntry();
    }
};

class KeepBelow : public HT128_Predicate {
public:
    // True keeps the value. The argument is the limit handed to removeIf, and the limit itself is
    // dropped.
    bool keep(void* value, void* argument) override {
        return reinterpret_cast<intptr_t>(value) < reinterpret_cast<intptr_t>(argument);
    }
};

}  // namespace

TEST(HashTable32Test, SharedBucketKeepsSeparateEntries) {
    HashTable32 table;
    table.init(17);
    table.insert(5, v(1));
    // 5, 22 and 39 all leave remainder 5 when divided by 17, so the lookups must compare keys, not
    // just buckets.
    table.insert(22, v(2));
    table.insert(22, v(3));
    EXPECT_EQ(values(table.find(5)), (std::vector<intptr_t>{1}));
    EXPECT_EQ(values(table.find(22)), (std::vector<intptr_t>{2, 3}));
    EXPECT_EQ(table.find(22)->key, 22u);
    EXPECT_EQ(table.find(39), nullptr);
}

TEST(HashTable32Test, RemoveValuesAndKeys) {
    HashTable32 table;
    table.init(17);
    table.insert(7, v(2));
    table.insert(7, v(3));
    table.remove(7, v(2));
    EXPECT_EQ(values(table.find(7)), (std::vector<intptr_t>{3}));
    // Taking the last value out removes the entry too, so find returns null rather than an empty
    // list.
    table.remove(7, v(3));
    EXPECT_EQ(table.find(7), nullptr);

    table.remove(8, v(1));  // no entry: nothing happens
    table.insert(9, v(1));
    table.remove(9, v(99));  // not a value of the key
    EXPECT_EQ(values(table.find(9)), (std::vector<intptr_t>{1}));
    table.insert(9, v(4));
    table.removeKey(9);
    EXPECT_EQ(table.find(9), nullptr);
    table.removeKey(9);
}

TEST(HashTable32Test, PrototypeMakesEntriesAndReinitFreesThem) {
    derivedMade = 0;
    HashTable32 table(new CountingEntry());
    EXPECT_EQ(table.find(1), nullptr);  // no buckets yet
    table.init(3);
    table.insert(1, v(1));
    table.insert(4, v(2));
    table.insert(1, v(3));
    // Three inserts but two distinct keys: the second insert under 1 reuses its entry.
    EXPECT_EQ(derivedMade, 2);
    EXPECT_NE(dynamic_cast<CountingEntry*>(table.find(4)), nullptr);
    table.init(5);  // the old entries go (checked by the leak detector)
    EXPECT_EQ(table.find(1), nullptr);
    table.insert(1, v(1));
    EXPECT_EQ(values(table.find(1)), (std::vector<intptr_t>{1}));
}

TEST(HashTable128Test, OperationsAndRemoveIf) {
    HashTable128 table;
    table.init(17);
    // a and b differ only in the last byte, so a match on the leading bytes is not enough.
    UniqueID a = key(5, 1), b = key(5, 2), c = key(22, 0);
    table.insert(a, v(1));
    table.insert(a, v(10));
    table.insert(b, v(2));
    table.insert(c, v(3));
    EXPECT_EQ(values(table.find(a)), (std::vector<intptr_t>{1, 10}));
    EXPECT_EQ(values(table.find(b)), (std::vector<intptr_t>{2}));
    EXPECT_TRUE(table.find(b)->key == b);
    EXPECT_EQ(table.find(key(5, 3)), nullptr);
    EXPECT_EQ(table.valueCount(), 4);

    KeepBelow below;
    table.removeIf(&below, v(3));  // drops 3 and 10; c's entry stays, empty
    EXPECT_EQ(values(table.find(a)), (std::vector<intptr_t>{1}));
    ASSERT_NE(table.find(c), nullptr);
    EXPECT_EQ(table.find(c)->count(), 0);
    EXPECT_EQ(table.valueCount(), 2);

    // Unlike removeIf, remove drops an entry once its last value goes.
    table.remove(a, v(1));
    EXPECT_EQ(table.find(a), nullptr);
    table.removeKey(b);
    EXPECT_EQ(table.find(b), nullptr);
    EXPECT_EQ(table.valueCount(), 0);
}
