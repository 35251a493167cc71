/*
 * Tests the hash table that holds several values per key, the tokenizer and the substring search
 * that ignores case. Each run prints a heading and returns false at the first result that differs.
 * The table is filled under random keys, while the two string tests use fixed texts.
 */
#include "ui/tests/LibraryTests.h"

#include <cstdint>
#include <cstring>

#include "common/hash/HashTable32.h"
#include "common/output/UIGateway.h"
#include "zqmin/string/zq_str.h"
#include "zqmin/threads/linux/zq_threads.h"

namespace {

// Small numbers stand in for stored pointers; they are only compared, never followed, so nothing
// has to be allocated or freed.
void* value(uintptr_t n) { return reinterpret_cast<void*>(n); }

// True when the key's entry exists and its first value is n.
bool holdsFirst(HashTable32& table, uint32_t key, uintptr_t n) {
    HT32_InnerList* entry = table.find(key);
    return entry && entry->count() > 0 && entry->get(0) == value(n);
}

uint32_t randomKey() {
    // Two draws of 16 bits fill the high and the low half: 0x1234 and 0x5678 give 0x12345678.
    return (static_cast<uint32_t>(zq_random(0x10000)) << 16) | static_cast<uint32_t>(zq_random(0x10000));
}

const char* const kSeparators = " ,_-.(){}[]!?<>\t\n";

// Expects the tokens in order, each call going on from the last, then the end.
bool tokensAre(const char* text, const char* const* expected, int count) {
    char token[256];
    int next = 0;
    for (int i = 0; i < count; ++i) {
        next = zq_strtok(text, kSeparators, next, token, sizeof token);
        // A returned position of 0 means that no token was found; any other is where the next call
        // goes on.
        if (next == 0 || strcmp(token, expected[i]) != 0) return false;
    }
    return zq_strtok(text, kSeparators, next, token, sizeof token) == 0;
}

}  // namespace

bool Hash32Test::run() {
    g_uiGateway->printLine(" HashTable32 test:");
    HashTable32 table;
    table.init(17);
    uint32_t k1 = randomKey();
    uint32_t k2 = randomKey();
    // The keys around k2 that the test fills must not meet k1's entry.
    while (k2 == k1 || k2 + 1 == k1 || k2 + 3 == k1) k2 = randomKey();

    table.insert(k1, value(1));
    if (table.find(k2) || !holdsFirst(table, k1, 1)) return false;

    table.insert(k2, value(2));
    table.insert(k2, value(3));
    HT32_InnerList* entry = table.find(k2);
    if (!entry || entry->count() != 2 || entry->get(0) != value(2) || entry->get(1) != value(3)) return false;

    table.remove(k2, value(2));
    entry = table.find(k2);
    // With the first value gone, the remaining one must have moved up to index 0.
    if (!entry || entry->count() != 1 || entry->get(0) != value(3)) return false;
    table.remove(k2, value(3));
    // Removing the last value must take the key's entry away too, not leave an empty one.
    if (table.find(k2)) return false;

    table.insert(k2, value(2));
    table.insert(k2 + 1, value(3));
    table.insert(k2 + 3, value(4));
    if (!holdsFirst(table, k2 + 1, 3)) return false;

    // The value 4 is stored under k2 + 3, not k2, so this removal must change nothing.
    table.remove(k2, value(4));
    if (!holdsFirst(table, k2, 2)) return false;
    table.remove(k2 + 3, value(4));
    if (table.find(k2 + 3) || !holdsFirst(table, k2, 2)) return false;
    return true;
}

bool StrtokTest::run() {
    g_uiGateway->printLine(" zq_strtok test:");
    const char* const words[] = {"Hello", "OUT", "THere"};
    if (!tokensAre("Hello OUT THere", words, 3)) return false;
    const char* const bracketed[] = {"Hello", "test"};
    // Runs of separators at either end must not yield empty tokens.
    if (!tokensAre(".)Hello(test]]]]", bracketed, 2)) return false;
    const char* longText = "longstringofrandomwordsoverflowthebuffer";
    if (!tokensAre(longText, &longText, 1)) return false;

    // A token longer than the buffer comes in pieces.
    char small[5];
    char token[256];
    // Five bytes hold four characters and the closing zero, so the first piece is "long" and the
    // next call resumes at the following "s".
    int next = zq_strtok(longText, kSeparators, 0, small, sizeof small);
    if (next == 0 || strcmp(small, "long") != 0) return false;
    next = zq_strtok(longText, kSeparators, next, token, sizeof token);
    if (next == 0 || strcmp(token, "stringofrandomwordsoverflowthebuffer") != 0) return false;
    if (zq_strtok(longText, kSeparators, next, token, sizeof token) != 0) return false;

    // A text of separators alone has no token, so the very first call must return 0.
    return zq_strtok(".!!{} ____", kSeparators, 0, token, sizeof token) == 0;
}

bool StristrTest::run() {
    g_uiGateway->printLine(" stristr test:");
    const char* text = "Hello OUT THere";
    struct Case {
        const char* pattern;
        bool found;
    };
    // "out" and "thERe" differ from the text only in case and must still be found.
    const Case cases[] = {{"Hello", true}, {"dog", false}, {"out", true}, {"thERe", true}};
    for (int i = 0; i < 4; ++i) {
        if ((stristr(text, cases[i].pattern) != nullptr) != cases[i].found) {
            g_uiGateway->printLine("Test %d failed", i + 1);
            return false;
        }
    }
    return true;
}
