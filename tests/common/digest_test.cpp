/*
 * Checks the MD4, MD5 and UniqueID code against known digests and fixed values. The split, paired
 * and laned updates are instead compared with a context that gets the same bytes by a plain
 * update, so they need no stored results. A context is fed, finalized once into 16 bytes and
 * compared as hex text, which keeps a failure readable. Tests that need files make them in a
 * TempDir, which removes its directory when the test ends.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/digest/MD4.h"
#include "common/digest/MD4Lanes.h"
#include "common/digest/MD5.h"
#include "common/digest/UniqueID.h"
#include "zqmin/error/zq_error.h"
#include "zqmin/file/zq_file.h"

namespace {

std::string hex(const unsigned char d[16]) {
    // Holds 32 digits and the terminator. Each snprintf writes two digits and a terminator, which
    // the next one overwrites.
    char text[33];
    for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", d[i]);
    return text;
}

struct Vector {
    const char* input;
    const char* md4;
    const char* md5;
};

// The test suites of RFC 1320 and RFC 1321.
const Vector vectors[] = {
    {"", "31d6cfe0d16ae931b73c59d7e0c089c0", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "bde52cb31de33e46245e05fbdbd6fb24", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "a448017aaf21d8525fc10ae87aa6729d", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "d9130a8164549fe818874806e1c7014b", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "e33b4ddc9c38f2199c3e7b164fcc0536", "57edf4a22be3c955ac49da2e2107b67a"},
};

class TempDir {
public:
    TempDir() {
        // mkdtemp writes the final name into its argument, so this must be a writable array and
        // not a string literal.
        char pattern[] = "/tmp/tw-digest-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string file(const char* name, const std::string& content) {
        std::string p = path + "/" + name;
        FILE* f = std::fopen(p.c_str(), "wb");
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
        return p;
    }
    std::string path;
};

}  // namespace

TEST(Digest, Md4AndMd5RfcVectors) {
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.input);
        unsigned char out[16];
        // A new context is needed for each input because finalize wipes it. The inputs run from
        // the empty one, which is padding alone, to 80 bytes, which crosses the 64-byte block.
        MD4Context md4;
        md4.update(v.input, std::strlen(v.input));
        md4.finalize(out);
        EXPECT_EQ(hex(out), v.md4);
        MD5Context md5;
        md5.update(v.input, std::strlen(v.input));
        md5.finalize(out);
        EXPECT_EQ(hex(out), v.md5);
        UniqueID id;
        md4String(id, v.input);
        EXPECT_EQ(id.toHex(), v.md4);
    }
}

TEST(Digest, PiecewiseUpdatesMatchOneUpdate) {
    // Every split of a 200-byte message, including unaligned starts, gives the
    // digest of the whole.
    unsigned char data[201];
    // 37 is odd, so the 201 bytes all differ, and a piece taken from the wrong offset changes the
    // digest.
    for (int i = 0; i < 201; ++i) data[i] = static_cast<unsigned char>(i * 37 + 11);
    unsigned char whole4[16], whole5[16];
    MD4Context a;
    a.update(data + 1, 200);
    a.finalize(whole4);
    MD5Context b;
    b.update(data + 1, 200);
    b.finalize(whole5);
    // Steps of 7 put the cut at 63 and 70 around the end of the first block and at 126 and 133
    // around the second; at 0 the first piece is empty.
    for (int split = 0; split <= 200; split += 7) {
        unsigned char out[16];
        MD4Context c4;
        c4.update(data + 1, split);
        c4.update(data + 1 + split, 200 - split);
        c4.finalize(out);
        EXPECT_EQ(hex(out), hex(whole4)) << split;
        MD5Context c5;
        c5.update(data + 1, split);
        c5.update(data + 1 + split, 200 - split);
        c5.finalize(out);
        EXPECT_EQ(hex(out), hex(whole5)) << split;
    }
}

TEST(Digest, PairedUpdatesMatchSeparateUpdates) {
    // Two digests fed side by side equal the same digests fed one by one, whether
    // the contexts start at a block boundary or inside a block (a fed prefix of
    // 0, 5 or 64 bytes), for lengths around the block size.
    unsigned char first[1000], second[1000];
    for (int i = 0; i < 1000; ++i) {
        first[i] = static_cast<unsigned char>(i * 31 + 7);
        second[i] = static_cast<unsigned char>(i * 17 + 3);
    }
    const size_t prefixes[] = {0, 5, 64};
    const size_t lengths[] = {0, 1, 63, 64, 65, 128, 500, 640};
    for (size_t prefixA : prefixes) {
        for (size_t prefixB : prefixes) {
            for (size_t length : lengths) {
                // The two prefixes vary independently, so the contexts of a pair can stand at
                // different places in their blocks, such as 5 buffered bytes beside none.
                MD4Context pairA, pairB, aloneA, aloneB;
                pairA.update(first, prefixA);
                aloneA.update(first, prefixA);
                pairB.update(second, prefixB);
                aloneB.update(second, prefixB);
                md4UpdatePair(pairA, first + 100, pairB, second + 300, length);
                // The second call starts from whatever the first left buffered. With a prefix of 5
                // and a length of 63, that is 68 bytes: one block done and 4 bytes waiting, to
                // which these 7 are added.
                md4UpdatePair(pairA, first + 100 + length, pairB, second + 300 + length, 7);
                aloneA.update(first + 100, length + 7);
                aloneB.update(second + 300, length + 7);
                unsigned char a[16], b[16], c[16], d[16];
                pairA.finalize(a);
                aloneA.finalize(b);
                pairB.finalize(c);
                aloneB.finalize(d);
                EXPECT_EQ(hex(a), hex(b)) << prefixA << " " << prefixB << " " << length;
                EXPECT_EQ(hex(c), hex(d)) << prefixA << " " << prefixB << " " << length;
            }
        }
    }
}

TEST(Digest, LanedUpdatesMatchSeparateUpdates) {
    // Digests fed side by side, four or eight to a vector, equal the same digests
    // fed one by one: contexts at a block boundary or inside a block (mixed in one
    // call), for lengths around the block size and beyond; more contexts than
    // lanes go a group of lanes at a time.
    constexpr int MOST = 2 * md4_lanes::MAX_LANES + 3;
    // Gives each context its own 5000 bytes. The furthest read ends at 100 + 4103 + 64 = 4267,
    // inside that stretch.
    std::vector<unsigned char> bytes(MOST * 5000);
    // The i / 977 term keeps the pattern from repeating every 256 bytes, so a lane that reads at a
    // wrong offset is noticed.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 131 + i / 977);
    const size_t lengths[] = {0, 1, 63, 64, 65, 128, 500, 4103};
    for (int width : {4, 8}) {
        // Covers a partly filled group of lanes, exactly full groups, and two full groups with
        // three contexts left over.
        for (int count = 1; count <= MOST; ++count) {
            for (size_t length : lengths) {
                MD4Context laned[MOST], alone[MOST];
                MD4Context* contexts[MOST];
                const unsigned char* data[MOST];
                for (int i = 0; i < count; ++i) {
                    // Lanes 1 and 5 of each group start inside a block, lane 6
                    // after one whole block.
                    int lane = i % md4_lanes::MAX_LANES;
                    size_t prefix = lane == 1 || lane == 5 ? 5 : lane == 6 ? 64 : 0;
                    laned[i].update(&bytes[size_t(i) * 5000], prefix);
                    alone[i].update(&bytes[size_t(i) * 5000], prefix);
                    contexts[i] = &laned[i];
                    data[i] = &bytes[size_t(i) * 5000 + 100];
                }
                // After a length of 63 the lanes stand apart: lane 0 has 63 bytes buffered, lane 1
                // has had 68 and keeps 4, and lane 6 has had 127 and keeps 63.
                md4_lanes::updateAtWidth(contexts, data, length, count, width);
                // The next call must go on where this one stopped, so the pointers are moved by
                // hand.
                for (int i = 0; i < count; ++i) data[i] += length;
                // update takes no width, so this round also covers the entry point that chooses
                // one itself.
                if (width == 8) md4_lanes::update(contexts, data, 64, count);
                else md4_lanes::updateAtWidth(contexts, data, 64, count, width);
                for (int i = 0; i < count; ++i) {
                    // The reference gets both pieces in one call, so the laned contexts must also
                    // carry their state correctly between calls.
                    alone[i].update(&bytes[size_t(i) * 5000 + 100], length + 64);
                    unsigned char a[16], b[16];
                    laned[i].finalize(a);
                    alone[i].finalize(b);
                    EXPECT_EQ(hex(a), hex(b)) << "width " << width << " count " << count << " lane " << i << " length "
                                              << length;
                }
            }
        }
    }
}

TEST(Digest, FinalizeWipesAndCopyKeepsState) {
    MD4Context c;
    c.update("ab", 2);
    // The copy is taken before finalize, with "ab" already in it. Adding "c" later must give the
    // digest of "abc", even though the original has been wiped by then.
    MD4Context copy = c;
    unsigned char out[16];
    c.finalize(out);
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(&c);
    // Looks at every byte of the object, so the state, the length and any buffered input must all
    // be zero.
    for (size_t i = 0; i < sizeof c; ++i) ASSERT_EQ(raw[i], 0);
    copy.update("c", 1);
    copy.finalize(out);
    EXPECT_EQ(hex(out), "a448017aaf21d8525fc10ae87aa6729d");
}

TEST(Digest, FileDigests) {
    TempDir dir;
    std::string empty = dir.file("empty", "");
    std::string abc = dir.file("abc", "abc");
    char text[33];
    md5File(empty.c_str(), text);
    EXPECT_STREQ(text, "d41d8cd98f00b204e9800998ecf8427e");
    md5File(abc.c_str(), text);
    EXPECT_STREQ(text, "900150983cd24fb0d6963f7d28e17f72");

    // A file that cannot be opened, or a null path, leaves the text as it was. A caller that wants
    // to notice this has to fill the buffer beforehand.
    std::strcpy(text, "untouched");
    md5File((dir.path + "/absent").c_str(), text);
    md5File(nullptr, text);
    EXPECT_STREQ(text, "untouched");

    UniqueID id;
    EXPECT_TRUE(md4File(id, abc.c_str()));
    EXPECT_EQ(id.toHex(), "a448017aaf21d8525fc10ae87aa6729d");
    EXPECT_FALSE(md4File(id, (dir.path + "/absent").c_str()));
}

TEST(Digest, PrintedLines) {
    TempDir dir;
    std::string abc = dir.file("abc", "abc");
    std::string absent = dir.path + "/absent";
    // Capturing must start before the first print, and reading the captured text ends it. The
    // absent file gives a line of output, not an exception.
    testing::internal::CaptureStdout();
    md4PrintString("abc");
    md4PrintFile(abc.c_str());
    md4PrintFile(absent.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "MD4 (\"abc\") = a448017aaf21d8525fc10ae87aa6729d\n"
              "MD4 (" + abc + ") = a448017aaf21d8525fc10ae87aa6729d\n" +
              absent + " can't be opened\n");
}

TEST(UniqueIDTest, FromHex) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"0123456789abcdef0123456789ABCDEF", true},
        {"0123456789abcdef0123456789abcde", false},     // 31
        {"0123456789abcdef0123456789abcdef0", false},   // 33
        {"0123456789abcdef0123456789abcdeg", false},    // not hex
        {"0123456789abcdef 123456789abcdef", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        UniqueID id;
        // The marker shows that a refused text changes nothing: 31 good digits must still leave 55
        // in front and zeros behind. In the accepted row it is overwritten, and capital digits
        // come back in lower case.
        id.data[0] = 0x55;
        EXPECT_EQ(id.fromHex(c.text), c.ok);
        if (c.ok)
            EXPECT_EQ(id.toHex(), "0123456789abcdef0123456789abcdef");
        else
            EXPECT_EQ(id.toHex(), "55000000000000000000000000000000");
    }
    UniqueID id;
    EXPECT_FALSE(id.fromHex(nullptr));
}

TEST(UniqueIDTest, FromHexNeverWritesPastSixteenBytes) {
    // A guard right behind the value stays intact whatever the text.
    struct {
        UniqueID id;
        unsigned char guard[16];
    } s;
    // The 200 digits must be refused without spilling over, and the 32 digits fill all sixteen
    // bytes, the largest write there is.
    std::memset(s.guard, 0xA5, sizeof s.guard);
    std::string longText(200, 'f');
    EXPECT_FALSE(s.id.fromHex(longText.c_str()));
    EXPECT_TRUE(s.id.fromHex("ffffffffffffffffffffffffffffffff"));
    for (unsigned char g : s.guard) EXPECT_EQ(g, 0xA5);
}

TEST(UniqueIDTest, BitsTextAndDistance) {
    UniqueID a;
    EXPECT_TRUE(a.isZero());
    EXPECT_EQ(a.toHex(), "00000000000000000000000000000000");
    // Bits are numbered from the highest bit of the first byte: 0x80 there is bit 0, 0x01 is bit
    // 7, and bit 127 is the lowest bit of byte 15. Positions outside 0 to 127 read as 0.
    a.data[0] = 0x80;
    EXPECT_EQ(a.testBit(0), 1);
    EXPECT_EQ(a.testBit(7), 0);
    a.data[0] = 0x01;
    EXPECT_EQ(a.testBit(7), 1);
    EXPECT_EQ(a.testBit(128), 0);
    EXPECT_EQ(a.testBit(-1), 0);

    UniqueID b;
    b.setBit(127, 1);
    EXPECT_EQ(b.data[15], 0x01);
    b.setBit(128, 1);  // outside: nothing changes
    b.setBit(127, 0);
    EXPECT_TRUE(b.isZero());

    // Ten characters leave room for nine digits and the terminator: the eight bits of 0x01, then
    // the first bit of the next byte.
    char buf[10];
    a.toBitText(buf, sizeof buf);
    EXPECT_STREQ(buf, "000000010");
    char full[200];
    a.toBitText(full, sizeof full);
    EXPECT_EQ(std::strlen(full), 128u);

    EXPECT_EQ(UniqueID::distance(a, a), 0.0);
    UniqueID c;
    // Measured from zero, the distance is half the 128-bit value: bit 127 is worth 1 and gives
    // 0.5, bit 0 is worth 2^127 and gives 2^126. Powers of two are exact in a double, so plain
    // equality works.
    c.setBit(127, 1);
    EXPECT_EQ(UniqueID::distance(UniqueID(), c), 0.5);
    UniqueID top;
    top.setBit(0, 1);
    EXPECT_EQ(UniqueID::distance(UniqueID(), top), 0x1p126);
}

TEST(UniqueIDTest, ReadWriteRaw) {
    UniqueID a;
    ASSERT_TRUE(a.fromHex("000102030405060708090a0b0c0d0e0f"));
    // Twice the size of a hash, so the position of 16 shows what write produced and not where the
    // buffer ended.
    char buffer[32] = {};
    zq_ram_file_class file(buffer, sizeof buffer, 0);
    a.write(&file);
    EXPECT_EQ(file.tell(), 16);
    EXPECT_EQ(std::memcmp(buffer, a.data, 16), 0);
    // Reading starts at the current position, which write left behind the hash.
    file.seek(0);
    UniqueID b;
    b.read(&file);
    EXPECT_TRUE(UniqueID::equals(a, b));

    // A short read reports through the library's error handler.
    zq_ram_file_class shortFile(buffer, 10, 0);
    // Only 10 of the 16 bytes are there.
    EXPECT_THROW(b.read(&shortFile), zq_err);
}
