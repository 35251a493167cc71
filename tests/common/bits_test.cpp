/*
 * Checks BoolArray through its byte form and its accessors, and RefCounter through a subclass that
 * counts deletions. bytesOf and readFrom carry an array to bytes and back over an in-memory file,
 * so layouts can be written as string literals, and thrownMessage turns a thrown zq_err into text
 * to compare. The RefCounter tests share the destroyed counter, so they set it to 0 before making
 * the objects they count.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/bits/BoolArray.h"
#include "common/bits/RefCounter.h"
#include "zqmin/error/zq_error.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/memory/zq_memory.h"

namespace {

// The byte form of an array, as a string of bytes.
std::string bytesOf(const BoolArray& array) {
    // The file starts without memory and gets its buffer while it is written; that buffer has to
    // be freed by hand after the copy.
    zq_ram_file_class file(nullptr, 0, 64);
    array.write(&file);
    std::string out(file.buffer(), size_t(file.size()));
    zq_free(file.buffer());
    return out;
}

BoolArray readFrom(const std::string& bytes) {
    std::string copy = bytes;
    zq_ram_file_class file(copy.data(), int(copy.size()), 0);
    // Starts with three bits so that read has an old count and storage to replace.
    BoolArray array(3);
    array.read(&file);
    return array;
}

// Runs f and returns the message of the zq_err it throws ("" when none).
template <class F> std::string thrownMessage(F f) {
    try {
        f();
    } catch (const zq_err& e) {
        return e.message();
    }
    return "";
}

}  // namespace

TEST(BoolArrayTest, ByteForms) {
    // The form is a 16-bit count, low byte first, then count / 8 + 1 bytes with the lowest bit
    // first. Ten bits with 0 and 9 set give 0A 00, then 01 for bit 0 and 02 for bit 9. Eight bits
    // therefore take two data bytes, while a count of 0 has none.
    struct Case {
        uint32_t count;
        std::vector<uint32_t> set;
        std::string bytes;
    } cases[] = {
        {10, {0, 9}, std::string("\x0A\x00\x01\x02", 4)},
        {8, {}, std::string("\x08\x00\x00\x00", 4)},
        {8, {7}, std::string("\x08\x00\x80\x00", 4)},
        {0, {}, std::string("\x00\x00", 2)},
        {16, {15}, std::string("\x10\x00\x00\x80\x00", 5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        BoolArray a(c.count);
        for (uint32_t i : c.set) a.set(i, true);
        EXPECT_EQ(bytesOf(a), c.bytes);
        EXPECT_EQ(a.serializedSize(), int(c.bytes.size()));
        BoolArray back = readFrom(c.bytes);
        EXPECT_EQ(back.getCount(), c.count);
        for (uint32_t i = 0; i < c.count; ++i) EXPECT_EQ(back.get(i), a.get(i)) << i;
        EXPECT_EQ(bytesOf(back), c.bytes);
    }
    BoolArray empty = readFrom(std::string("\x00\x00", 2));
    EXPECT_EQ(empty.getStorage(), nullptr);
}

TEST(BoolArrayTest, HostileInput) {
    // A count with missing bytes: what is there is taken, the rest stays zero.
    BoolArray a = readFrom(std::string("\x20\x00\xFF", 3));
    // 32 bits would need five data bytes; the single FF present fills bits 0 to 7 only.
    EXPECT_EQ(a.getCount(), 32u);
    EXPECT_TRUE(a.get(7));
    EXPECT_FALSE(a.get(8));
    EXPECT_FALSE(a.get(31));
    // The largest count allocates 8,192 bytes and no more.
    BoolArray big = readFrom(std::string("\xFF\xFF", 2));
    EXPECT_EQ(big.getCount(), 65535u);
    EXPECT_EQ(big.storageSize(), 8192);
    EXPECT_TRUE(big.allEqual(false));
    // No count at all reports through the library's error handler.
    EXPECT_THROW(readFrom(std::string("\x01", 1)), zq_err);
}

TEST(BoolArrayTest, LongArraysStayConsistentInByteForm) {
    // 70000 does not fit the 16-bit count, so the byte form is cut to 65535 bits and takes 2 +
    // 8192 bytes.
    BoolArray a(70000);
    a.setAll(true);
    std::string bytes = bytesOf(a);
    EXPECT_EQ(int(bytes.size()), a.serializedSize());
    EXPECT_EQ(bytes.size(), 2u + 65535 / 8 + 1);
    BoolArray back = readFrom(bytes);
    EXPECT_EQ(back.getCount(), 65535u);
    EXPECT_TRUE(back.allEqual(true));
}

TEST(BoolArrayTest, OutOfBoundsThrowsPointer) {
    BoolArray a(10);
    // The limit is the count, not the storage: ten bits occupy two bytes, yet index 10 is refused.
    EXPECT_EQ(thrownMessage([&] { a.get(10); }), "boolarray out of bounds");
    EXPECT_EQ(thrownMessage([&] { a.set(10, true); }), "boolarray out of bounds");
    BoolArray none;
    EXPECT_EQ(thrownMessage([&] { none.get(0); }), "boolarray out of bounds");
    EXPECT_EQ(thrownMessage([&] { a.get(9); }), "");
}

TEST(BoolArrayTest, Operations) {
    // A flag counts as set when it is not zero, so the 5 reads as true.
    const char flags[] = {1, 0, 0, 5, 0};
    BoolArray a(flags, 5);
    EXPECT_TRUE(a.get(0));
    EXPECT_TRUE(a.get(3));
    EXPECT_FALSE(a.get(1));
    BoolArray noFlags(nullptr, 5);
    EXPECT_EQ(noFlags.getCount(), 5u);
    EXPECT_TRUE(noFlags.allEqual(false));

    char text[11];
    BoolArray ten(10);
    ten.set(1, true);
    // The filler shows a missing terminator, since the text would then run on into the x
    // characters.
    std::memset(text, 'x', sizeof text);
    ten.toText(text, 4);
    EXPECT_STREQ(text, "0100");
    ten.toText(text, 10);
    EXPECT_STREQ(text, "0100000000");
    a.toText(text, 10);
    EXPECT_STREQ(text, "10010");

    // An empty array has no bit that differs, so it equals both values.
    EXPECT_TRUE(BoolArray().allEqual(true));
    EXPECT_TRUE(BoolArray().allEqual(false));
    ten.setAll(true);
    EXPECT_TRUE(ten.allEqual(true));
    ten.set(9, false);
    EXPECT_FALSE(ten.allEqual(true));

    BoolArray copy;
    copy.copy(&ten);
    EXPECT_EQ(copy.getCount(), 10u);
    EXPECT_FALSE(copy.get(9));
    EXPECT_TRUE(copy.get(8));
    // Copying from null clears the bits but keeps the count of 10.
    copy.copy(nullptr);
    EXPECT_TRUE(copy.allEqual(false));
    EXPECT_EQ(copy.getCount(), 10u);

    BoolArray assigned = ten;
    assigned.set(0, false);
    EXPECT_TRUE(ten.get(0));

    copy.resize(0);
    EXPECT_EQ(copy.getStorage(), nullptr);
    EXPECT_EQ(copy.serializedSize(), 2);
    BoolArray zero(0u);
    EXPECT_EQ(zero.storageSize(), 1);

    BoolArray r(1000);
    // With 1000 random bits, a result of all ones or all zeros is practically impossible.
    r.randomize();
    EXPECT_FALSE(r.allEqual(true));
    EXPECT_FALSE(r.allEqual(false));
}

namespace {

std::atomic<int> destroyed{0};

class Counted : public RefCounter {
public:
    ~Counted() override { ++destroyed; }
};

}  // namespace

TEST(RefCounterTest, ReleaseDeletesAtZero) {
    destroyed = 0;
    Counted* never = new Counted();
    // The count is still 0 here, and release deletes the object all the same.
    EXPECT_TRUE(never->release());  // never given addRef
    EXPECT_EQ(destroyed, 1);

    Counted* two = new Counted();
    two->addRef();
    two->addRef();
    EXPECT_EQ(two->refCount(), 2);
    EXPECT_FALSE(two->release());
    EXPECT_EQ(destroyed, 1);
    EXPECT_TRUE(two->release());
    EXPECT_EQ(destroyed, 2);
}

TEST(RefCounterTest, ConcurrentAddRefAndReleaseDeleteOnce) {
    for (int round = 0; round < 20; ++round) {
        destroyed = 0;
        Counted* object = new Counted();
        // Without this reference, one thread's release could bring the count to 0 and delete the
        // object while the others still use it.
        object->addRef();  // the creator's reference
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([object] {
                for (int i = 0; i < 2000; ++i) {
                    object->addRef();
                    object->release();
                }
            });
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(object->refCount(), 1);
        EXPECT_EQ(destroyed, 0);
        EXPECT_TRUE(object->release());
        EXPECT_EQ(destroyed, 1);
    }
}
