/*
 * Checks the memory wrappers at their edges: both comparisons order bytes as signed values and
 * answer exactly -1, 0 or 1, a reallocation keeps the old contents, and null or zero-sized blocks
 * are accepted.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "zqmin/memory/zq_memory.h"

namespace {

TEST(MemoryWrappers, Comparisons) {
    struct Case {
        const char* a;
        const char* b;
        size_t count;
        int exact;
        int folded;
    };
    // Exactly compared, "Hello" sorts before "hELLO" because 'H' is 0x48 and 'h' is 0x68. '[' and
    // '{' are 0x20 apart just as the two cases of a letter are, yet must not be folded together.
    const Case cases[] = {
        {"\x80", "\x01", 1, -1, -1},  // 0x80 is negative as a signed byte
        {"\x01", "\x80", 1, 1, 1},
        {"abc", "abd", 3, -1, -1},
        {"abc", "abd", 2, 0, 0},
        {"a", "A", 1, 1, 0},
        {"Hello", "hELLO", 5, -1, 0},
        {"x", "y", 0, 0, 0},
        {"[", "{", 1, -1, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(zqmemcmp(c.a, c.b, c.count), c.exact) << c.a << " " << c.b;
        EXPECT_EQ(zqmemicmp(c.a, c.b, c.count), c.folded) << c.a << " " << c.b;
    }
}

TEST(MemoryWrappers, UpperCase) {
    EXPECT_EQ(zq_upper_case_char('a'), 'A');
    EXPECT_EQ(zq_upper_case_char('z'), 'Z');
    EXPECT_EQ(zq_upper_case_char('A'), 'A');
    EXPECT_EQ(zq_upper_case_char('{'), '{');
    EXPECT_EQ(zq_upper_case_char(-20), -20);
}

TEST(MemoryWrappers, AllocateGrowAndFree) {
    char* block = static_cast<char*>(zq_realloc(nullptr, 4));  // a null block allocates
    ASSERT_NE(block, nullptr);
    // Four bytes take the terminator along, which EXPECT_STREQ needs after the block has grown.
    memcpy(block, "abc", 4);
    block = static_cast<char*>(zq_realloc(block, 4096));
    EXPECT_STREQ(block, "abc");
    zq_free(block);
    zq_free(nullptr);
    void* empty = zq_malloc(0);  // never mistaken for an exhausted heap
    EXPECT_NE(empty, nullptr);
    zq_free(empty);
}

}  // namespace
