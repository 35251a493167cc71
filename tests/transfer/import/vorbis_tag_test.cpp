/*
 * Feeds hand-built FLAC metadata from memory into VorbisTag and checks the stream numbers, vendor
 * text and comments it gives back. readFlac puts the mark in front, so a test supplies only the
 * blocks after it. A flacBlock call gives the last-block flag, the type (0 stream information, 1
 * padding, 4 comments), the bytes and, in the garbled cases, a length that may differ from the
 * real one. Reading comes first in every test, since the getters answer from what the last read
 * stored.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "tests/transfer/import/import_fixtures.h"
#include "transfer/import/VorbisTag.h"

using namespace importtest;

namespace {

// The caller owns the tag, so one object can be read twice and checked for values left over from
// the first read.
bool readFlac(VorbisTag& tag, const std::string& blocks) {
    std::istringstream in("fLaC" + blocks);
    return tag.read(in);
}

// Sixteen different bytes, A0 to AF, so a swapped or shifted byte shows up in the hex text.
std::string md5Bytes() {
    std::string m;
    for (int i = 0; i < 16; ++i) m += char(0xA0 + i);
    return m;
}

}  // namespace

TEST(VorbisTag, ReadsStreamInformation) {
    // Lengths are whole seconds, rounded down: 0xFFFFFFFFF samples at 96,000 Hz are 715,827.9 s,
    // which gives 198:50:27. That count has all 36 bits set, so a reader that kept only 32 of them
    // would fail here.
    struct Case {
        const char* what;
        uint32_t rate, channels, bits;
        uint64_t samples;
        const char* length;         // null: lengthText leaves its buffer alone
    } cases[] = {
        {"stereo 16-bit CD audio", 44100, 2, 16, 13230000, "05:00"},
        {"over an hour", 48000, 1, 24, 3725ull * 48000, "01:02:05"},
        {"eight channels, 32 bits, 36-bit count", 96000, 8, 32, 0xFFFFFFFFFull, "198:50:27"},
        {"no sample count", 22050, 1, 4, 0, nullptr},
    };
    for (const Case& c : cases) {
        VorbisTag tag;
        ASSERT_TRUE(readFlac(tag, flacBlock(true, 0, streamInfo(c.rate, c.channels, c.bits, c.samples, md5Bytes()))))
            << c.what;
        EXPECT_EQ(tag.getSampleRate(), c.rate) << c.what;
        EXPECT_EQ(tag.getChannels(), c.channels) << c.what;
        EXPECT_EQ(tag.getBitsPerSample(), c.bits) << c.what;
        EXPECT_EQ(tag.getTotalSamples(), c.samples) << c.what;
        EXPECT_EQ(tag.getMD5().toHex(), "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf") << c.what;
        // There is no comment block here, so getVendor has to fail without writing; the marker
        // text proves that, where an empty string could not.
        std::string vendor = "untouched", length = "untouched";
        EXPECT_FALSE(tag.getVendor(vendor));
        EXPECT_EQ(vendor, "untouched");
        EXPECT_EQ(tag.getCommentCount(), 0);
        EXPECT_EQ(tag.lengthText(length), c.length != nullptr) << c.what;
        EXPECT_EQ(length, c.length ? c.length : "untouched") << c.what;
    }
}

TEST(VorbisTag, ReadsCommentsAfterStreamInformation) {
    VorbisTag tag;
    // Only the comment block carries the last flag, so the reader has to step over the padding by
    // its length to reach it. The 441,000 samples at 44,100 Hz make the ten seconds checked below.
    std::string blocks = flacBlock(false, 0, streamInfo(44100, 2, 16, 441000)) + flacBlock(false, 1, "padding") +
                         flacBlock(true, 4, vorbisComments("encoder 1.0", {"TITLE=Song", "plain", "", "ARTIST=A=B"}));
    ASSERT_TRUE(readFlac(tag, blocks));
    std::string vendor;
    EXPECT_TRUE(tag.getVendor(vendor));
    EXPECT_EQ(vendor, "encoder 1.0");
    // Entries without "=" and empty ones count too and keep their index, so getCommentText works
    // on comments that getComment can't split.
    ASSERT_EQ(tag.getCommentCount(), 4);
    EXPECT_EQ(tag.getCommentText(1), "plain");
    EXPECT_EQ(tag.getCommentText(2), "");
    EXPECT_EQ(tag.getSampleRate(), 44100u);
    std::string length;
    EXPECT_TRUE(tag.lengthText(length));
    EXPECT_EQ(length, "00:10");
}

TEST(VorbisTag, SplitsComments) {
    std::string name255(255, 'n'), name256(256, 'n');
    std::string value254(254, 'v'), value255(255, 'v');
    // The two limits differ by one: a name may have 255 bytes, but a value only 254, because its
    // "=" is counted with it. In the last row the split is at the "=" in byte 4, after which each
    // half ends at its own zero byte: "AR\0T" gives "AR" and "va\0lue" gives "va".
    struct Case {
        const char* what;
        std::string comment;
        bool split;
        std::string name, value;
    } cases[] = {
        {"name and value", "TITLE=Song", true, "TITLE", "Song"},
        {"split at the first =", "A=B=C", true, "A", "B=C"},
        {"empty value", "KEY=", true, "KEY", ""},
        {"empty name", "=value", true, "", "value"},
        {"no =", "plain", false, "", ""},
        {"empty comment", "", false, "", ""},
        {"name of 255", name255 + "=x", true, name255, "x"},
        {"name of 256", name256 + "=x", false, "", ""},
        {"= and value of 255", "k=" + value254, true, "k", value254},
        {"= and value of 256", "k=" + value255, false, "", ""},
        {"zero byte ends the texts", std::string("AR\0T=va\0lue", 11), true, "AR", "va"},
    };
    // All cases go into one block in table order, so comment i belongs to cases[i]; a dropped or
    // reordered entry would shift every later check.
    std::vector<std::string> comments;
    for (const Case& c : cases) comments.push_back(c.comment);
    VorbisTag tag;
    ASSERT_TRUE(readFlac(tag, flacBlock(true, 4, vorbisComments("", comments))));
    ASSERT_EQ(tag.getCommentCount(), int(comments.size()));
    for (size_t i = 0; i < comments.size(); ++i) {
        std::string name = "", value = "";
        EXPECT_EQ(tag.getComment(int(i), name, value), cases[i].split) << cases[i].what;
        EXPECT_EQ(name, cases[i].name) << cases[i].what;
        EXPECT_EQ(value, cases[i].value) << cases[i].what;
    }
    std::string name, value;
    EXPECT_FALSE(tag.getComment(-1, name, value));
    EXPECT_FALSE(tag.getComment(int(comments.size()), name, value));
}

// Blocks that lie about their lengths: the reader stops cleanly.
TEST(VorbisTag, GarbledAndTruncatedMetadata) {
    std::string info = flacBlock(false, 0, streamInfo(44100, 2, 16, 1000));
    std::string comments = vorbisComments("vendor", {"A=1", "B=2"});
    // A stream information or comment block running past the end makes read fail, while a skipped
    // block doing so merely ends the metadata. What was parsed before the trouble stays: the rate
    // is still 44100 after a bad comment block, and "A=1" survives a bad second comment. In the
    // wrapping case 0xFFFFFFFC plus the 4 bytes of its length field is 0 in 32 bits, so a check on
    // that sum would let it through.
    struct Case {
        const char* what;
        std::string blocks;
        bool ok;
        int comments;
        const char* vendor;
        uint32_t rate;
    } cases[] = {
        {"nothing after the mark", "", false, 0, "", 0},
        {"ends inside a block header", "\x80\x00", false, 0, "", 0},
        {"stream information past the end", flacBlock(true, 0, "short", 34), false, 0, "", 0},
        {"comment block past the end", info + flacBlock(true, 4, comments, 0xFFFFFF), false, 0, "", 44100},
        {"short stream information is not taken", flacBlock(true, 0, std::string(33, '\x7f')), true, 0, "", 0},
        {"skipped block past the end ends the metadata", flacBlock(false, 1, "pad", 0xFFFFFF), true, 0, "", 0},
        {"unmarked last block ends at the stream's end", info, true, 0, "", 44100},
        {"comments before stream information", flacBlock(false, 4, comments) + info, true, 2, "vendor", 0},
        {"vendor past the block", flacBlock(true, 4, le32(100) + "abc"), true, 0, "", 0},
        {"count past the block", flacBlock(true, 4, le32(1) + "v"), true, 0, "v", 0},
        {"huge comment count", flacBlock(true, 4, le32(0) + le32(0xFFFFFFFF) + le32(3) + "A=1"), true, 1, "", 0},
        {"comment past the block", flacBlock(true, 4, le32(0) + le32(3) + le32(3) + "A=1" + le32(50) + "B=2"), true,
         1, "", 0},
        {"comment length that wraps", flacBlock(true, 4, le32(0) + le32(2) + le32(0xFFFFFFFC) + "A=1"), true, 0, "",
         0},
    };
    for (const Case& c : cases) {
        VorbisTag tag;
        EXPECT_EQ(readFlac(tag, c.blocks), c.ok) << c.what;
        EXPECT_EQ(tag.getCommentCount(), c.comments) << c.what;
        std::string vendor;
        // The result is ignored because a missing vendor and an empty one both leave this fresh
        // string empty.
        tag.getVendor(vendor);
        EXPECT_EQ(vendor, c.vendor) << c.what;
        EXPECT_EQ(tag.getSampleRate(), c.rate) << c.what;
    }
}

TEST(VorbisTag, VendorIsCutAndEachReadStartsAfresh) {
    VorbisTag tag;
    std::string longVendor(300, 'v');
    ASSERT_TRUE(readFlac(tag, flacBlock(false, 0, streamInfo(8000, 1, 8, 8000)) +
                                  flacBlock(true, 4, vorbisComments(longVendor, {"X=1"}))));
    std::string vendor;
    ASSERT_TRUE(tag.getVendor(vendor));
    EXPECT_EQ(vendor, std::string(127, 'v'));

    // A lone empty padding block reads successfully but supplies nothing, so any value still found
    // afterwards would come from the first read.
    ASSERT_TRUE(readFlac(tag, flacBlock(true, 1, "")));
    EXPECT_FALSE(tag.getVendor(vendor));
    EXPECT_EQ(tag.getCommentCount(), 0);
    EXPECT_EQ(tag.getSampleRate(), 0u);
    EXPECT_EQ(tag.getTotalSamples(), 0u);
    EXPECT_TRUE(tag.getMD5().isZero());
}
