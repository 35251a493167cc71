/*
 * Checks that numbers and strings keep their exact byte layout when written to and read from a
 * memory file, and that failed reads and writes report a fixed message and source position. Write
 * tests go through Builder and compare its bytes; read tests lay out bytes by hand in a ByteFile,
 * so a matching mistake in writer and reader cannot cancel out. Failures are caught with error_of,
 * after which zq_get_error_location gives the position of that error, so it is asked right after
 * the failing call. The expected line numbers are part of what is tested.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file_test_support.h"
#include "zqmin/error/zq_error.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/memory/zq_memory.h"
#include "zqmin/string/zq_str.h"

namespace {

using zqtest::error_of;

// A memory file over a private copy of the given bytes.
class ByteFile {
public:
    explicit ByteFile(std::vector<uint8_t> bytes) : data(std::move(bytes)), file(data.data(), static_cast<int>(data.size()), 0) {}
    // Must stay declared before file: members are built in declaration order, and file is given
    // data.data() and data.size().
    std::vector<uint8_t> data;
    zq_ram_file_class file;
};

// A growing memory file that frees its buffer.
class Builder {
public:
    // Starts with no buffer at all; the non-zero last argument lets the file grow, where the 0 in
    // ByteFile keeps it at its given size.
    Builder() : file(nullptr, 0, 64) {}
    ~Builder() { zq_free(file.buffer()); }
    // Returns a copy, so the result stays valid after the destructor frees the buffer.
    std::vector<uint8_t> bytes() { return std::vector<uint8_t>(file.buffer(), file.buffer() + file.size()); }
    zq_ram_file_class file;
};

TEST(LittleEndian, WritesLowByteFirst) {
    Builder out;
    EXPECT_EQ(out.file.write_8(0xAB), 1);
    EXPECT_EQ(out.file.write_16(0x1234), 2);
    EXPECT_EQ(out.file.write_32(0x01020304), 4);
    EXPECT_EQ(out.file.write_64(0x1122334455667788ull), 8);
    EXPECT_EQ(out.file.write_float(1.0f), 4);
    // The five writes give 1 + 2 + 4 + 8 + 4 = 19 bytes. 1.0f has the bit pattern 0x3F800000, so
    // it ends the list as 00 00 80 3F.
    EXPECT_EQ(out.bytes(), (std::vector<uint8_t>{0xAB, 0x34, 0x12, 0x04, 0x03, 0x02, 0x01, 0x88, 0x77, 0x66,
                                                 0x55, 0x44, 0x33, 0x22, 0x11, 0x00, 0x00, 0x80, 0x3F}));
}

TEST(LittleEndian, ReadsWhatWasWritten) {
    ByteFile in({0x34, 0x12, 0xFF, 0x04, 0x03, 0x02, 0x01, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00,
                 0x00, 0xC0, 0xBF});
    // Reading 2 bytes and then 1 puts the 32-bit value at offset 3, the 64-bit one at 7 and the
    // float at 15, so the reads must not depend on alignment. The last four bytes form 0xBFC00000,
    // which is -1.5.
    EXPECT_EQ(in.file.read_16(), 0x1234);
    EXPECT_EQ(in.file.read_8(), 0xFF);
    EXPECT_EQ(in.file.read_32(), 0x01020304u);
    EXPECT_EQ(in.file.read_64(), 0x1122334455667788ull);
    EXPECT_EQ(in.file.read_float(), -1.5f);
}

TEST(LittleEndian, ShortReadsReportTheirSite) {
    struct Case {
        int available;
        const char* message;
        int line;
        void (*read)(zq_file*);
    };
    // Each case has exactly one byte too few. read_64 is expected to fail with the message and
    // line of readAll, while the narrower reads have positions of their own.
    const Case cases[] = {
        {0, "read_8 error", 25, [](zq_file* f) { f->read_8(); }},
        {1, "read_16 error", 89, [](zq_file* f) { f->read_16(); }},
        {3, "read_32 error", 109, [](zq_file* f) { f->read_32(); }},
        {7, "readAll error", 36, [](zq_file* f) { f->read_64(); }},
        {2, "readAll error", 36, [](zq_file* f) { char b[3]; f->readAll(b, 3); }},
    };
    for (const Case& c : cases) {
        ByteFile in(std::vector<uint8_t>(c.available, 0x5A));
        EXPECT_EQ(error_of([&] { c.read(&in.file); }), c.message);
        const char* file;
        int line;
        zq_get_error_location(file, line);
        EXPECT_STREQ(file, "../../zqmin/file/file.cpp");
        EXPECT_EQ(line, c.line);
    }
}

TEST(SerialisedString, WritesLengthThenBytes) {
    struct Case {
        const char* text;
        std::vector<uint8_t> bytes;
    };
    // The length is a 16-bit count, low byte first, and no terminator is stored. Null and empty
    // text give the same two zero bytes, so a reader cannot tell them apart.
    const Case cases[] = {
        {"abc", {0x03, 0x00, 'a', 'b', 'c'}},
        {"", {0x00, 0x00}},
        {nullptr, {0x00, 0x00}},
    };
    for (const Case& c : cases) {
        Builder out;
        zq_write_string(c.text, &out.file);
        EXPECT_EQ(out.bytes(), c.bytes);
    }
}

TEST(SerialisedString, LongestTextRoundTrips) {
    std::string longest(ZQ_MAX_STRING, 'q');
    Builder out;
    zq_write_string(longest.c_str(), &out.file);
    EXPECT_EQ(out.file.size(), 2 + ZQ_MAX_STRING);
    // FE FF is 0xFFFE, which makes the longest length 65,534, one below the error mark 0xFFFF.
    EXPECT_EQ(static_cast<uint8_t>(out.file.buffer()[0]), 0xFE);
    EXPECT_EQ(static_cast<uint8_t>(out.file.buffer()[1]), 0xFF);
    // Writing left the position at the end, so it must go back before the same file can be read.
    out.file.seek(0);
    zq_str back;
    zq_read_string(back, &out.file);
    EXPECT_EQ(back.c_str(), longest);
}

TEST(SerialisedString, TooLongTextIsRefusedWhole) {
    // 65,535 is the error mark and anything longer cannot be described: nothing
    // is written, so no reader ever sees a length that disagrees with the bytes.
    for (int length : {65535, 65536, 70000}) {
        // Cut to 16 bits, 65,536 would turn into length 0 and 70,000 into 4,464, both of which
        // look like valid lengths.
        std::string text(length, 'x');
        Builder out;
        EXPECT_EQ(error_of([&] { zq_write_string(text.c_str(), &out.file); }), "write string error");
        EXPECT_EQ(out.file.size(), 0);
        const char* file;
        int line;
        zq_get_error_location(file, line);
        EXPECT_STREQ(file, "../../zqmin/string/string.cpp");
        EXPECT_EQ(line, 108);
    }
}

TEST(SerialisedString, ShortWriteIsAnError) {
    // "abc" needs 2 + 3 = 5 bytes, so here the length fits but the text does not. In the one-byte
    // file below, even the length of an empty string does not fit.
    char room[4];
    zq_ram_file_class small(room, sizeof room, 0);
    EXPECT_EQ(error_of([&] { zq_write_string("abc", &small); }), "write string error");
    zq_ram_file_class tiny(room, 1, 0);
    EXPECT_EQ(error_of([&] { zq_write_string("", &tiny); }), "write string error");
}

TEST(SerialisedString, ReadersAndTheirErrors) {
    struct Case {
        std::vector<uint8_t> bytes;
        const char* error;  // "" when the read succeeds
        const char* text;
        int line;
    };
    const Case cases[] = {
        {{0x03, 0x00, 'a', 'b', 'c', 'z'}, "", "abc", 0},
        {{0x00, 0x00}, "", "", 0},
        {{0xFF, 0xFF, 'a'}, "read string error", nullptr, 54},
        {{0x05, 0x00, 'a', 'b'}, "readAll error", nullptr, 36},
        {{0x05}, "read_16 error", nullptr, 89},
    };
    for (const Case& c : cases) {
        ByteFile in(c.bytes);
        // A non-null marker that is never dereferenced: the null expected after a failed read can
        // then only come from zq_read_string itself.
        char* text = reinterpret_cast<char*>(1);
        std::string error = error_of([&] { zq_read_string(text, &in.file); });
        EXPECT_EQ(error, c.error);
        if (c.text) {
            EXPECT_STREQ(text, c.text);
            // Only the length and its text are consumed: in the first case the position is 5 and
            // the trailing 'z' stays unread.
            EXPECT_EQ(in.file.tell(), 2 + zq_strlen(c.text));
            zq_free(text);
        } else {
            EXPECT_EQ(text, nullptr);
            const char* file;
            int line;
            zq_get_error_location(file, line);
            EXPECT_EQ(line, c.line);
        }
    }
}

TEST(SerialisedString, ReadMaxKeepsPrefixAndSkipsRest) {
    ByteFile in({0x04, 0x00, 'w', 'x', 'y', 'z', 0x01, 0x00, 'q'});
    zq_str text;
    // Keeps 2 of the 4 characters but still moves past all of them, to 2 + 4 = 6, where the next
    // string's length begins.
    zq_read_string_max(text, 2, &in.file);
    EXPECT_STREQ(text.c_str(), "wx");
    EXPECT_EQ(in.file.tell(), 6);
    zq_read_string_max(text, 10, &in.file);
    EXPECT_STREQ(text.c_str(), "q");

    ByteFile bad({0xFF, 0xFF});
    EXPECT_EQ(error_of([&] { zq_read_string_max(text, 3, &bad.file); }), "read string error");
    // text held "q" before this call, so a failed read drops the old value.
    EXPECT_EQ(text.c_str(), nullptr);
    const char* file;
    int line;
    zq_get_error_location(file, line);
    EXPECT_EQ(line, 79);

    // Six bytes are promised and three are there. The wanted prefix of 2 is present, yet the read
    // fails because the rest cannot be skipped.
    ByteFile cut({0x06, 0x00, 'a', 'b', 'c'});
    EXPECT_EQ(error_of([&] { zq_read_string_max(text, 2, &cut.file); }), "readAll error");
}

TEST(SerialisedString, FixedLength) {
    ByteFile in({'a', 'b', 'c', 'd'});
    char* text = nullptr;
    zq_read_fixed_string(text, &in.file, 3);
    EXPECT_STREQ(text, "abc");
    zq_free(text);
    // One byte is left and two are asked for. text still holds the freed address, so the null
    // below shows that the failing call overwrites it.
    EXPECT_EQ(error_of([&] { zq_read_fixed_string(text, &in.file, 2); }), "read string error");
    EXPECT_EQ(text, nullptr);
    const char* file;
    int line;
    zq_get_error_location(file, line);
    EXPECT_EQ(line, 99);
}

}  // namespace
