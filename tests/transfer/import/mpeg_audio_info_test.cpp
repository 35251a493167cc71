#include <gtest/gtest.h>

#include <sstream>

#include "tests/transfer/import/import_fixtures.h"
#include "transfer/import/Id3v1Tag.h"
#include "transfer/import/MpegAudioInfo.h"

using namespace importtest;

TEST(MpegAudioInfo, HeaderValidity) {
    struct Case {
        const char* what;
        uint32_t header;
        bool valid;
    } cases[] = {
        {"MPEG 1 Layer III 128k", mp3Header128(), true},
        {"MPEG 2.5 Layer I", mpegHeader(0, 3, 1, 2), true},
        {"sync bit missing", mp3Header128() & ~0x00200000u, false},
        {"reserved version", mpegHeader(1, 1, 9, 0), false},
        {"reserved layer", mpegHeader(3, 0, 9, 0), false},
        {"free-format bitrate", mpegHeader(3, 1, 0, 0), false},
        {"bitrate index 15", mpegHeader(3, 1, 15, 0), false},
        {"sample-rate index 3", mpegHeader(3, 1, 9, 3), false},
        {"emphasis 2", mpegHeader(3, 1, 9, 0, 0, 2), false},
        {"emphasis 3", mpegHeader(3, 1, 9, 0, 0, 3), true},
    };
    for (const Case& c : cases) EXPECT_EQ(MpegAudioInfo::isValidHeader(c.header), c.valid) << c.what;
}

// Files built from a frame header at an offset, optional bytes after it, and a
// total size; the numbers the reader derives from them.
TEST(MpegAudioInfo, ReadsBitrateAndPlayTime) {
    struct Case {
        const char* what;
        uint32_t at;
        uint32_t header;
        std::string after;          // bytes right after the header
        uint64_t size;
        int result;
        uint32_t bitrate;
        uint32_t seconds;
        const char* length;
    } cases[] = {
        {"128k constant bitrate", 0, mp3Header128(), "", 4800000, 0, 128, 300, "05:00"},
        {"over an hour", 0, mp3Header128(), "", 3725u * 16000u, 0, 128, 3725, "01:02:05"},
        {"header at the last searched byte", 204800, mp3Header128(), "", 4800000, 0, 128, 300, "05:00"},
        {"header one byte too far", 204801, mp3Header128(), "", 4800000, 4, 0, 0, "00:00"},
        // 1000 frames of 480 bytes at 44,100 Hz: 480 x 44100 / 144000 = 147 kbit/s.
        {"Xing frame count", 0, mp3Header128(), std::string(32, '\0') + xing(true, 1000), 480000, 0, 147, 26,
         "00:26"},
        {"Xing without frame count", 0, mp3Header128(), std::string(32, '\0') + xing(false, 1000), 4800000, 0,
         128, 300, "05:00"},
        {"Xing frame count 0", 0, mp3Header128(), std::string(32, '\0') + xing(true, 0), 4800000, 0, 128, 300,
         "05:00"},
        {"Xing negative frame count", 0, mp3Header128(), std::string(32, '\0') + xing(true, 0xFFFFFFF0u),
         4800000, 0, 128, 300, "05:00"},
        // MPEG 2 mono: the side information is 9 bytes; 576 samples per frame at 24,000 Hz.
        {"MPEG 2 mono Xing", 10, mpegHeader(2, 1, 8, 1, 3), std::string(9, '\0') + xing(true, 100), 14410, 0,
         48, 2, "00:02"},
        {"Xing in the wrong place is not seen", 0, mp3Header128(), std::string(17, '\0') + xing(true, 1000),
         4800000, 0, 128, 300, "05:00"},
        // One Layer I frame at 48,000 Hz claimed for 4 GB: the largest rate a file
        // below 4 GiB can give, still a u32.
        {"absurd Xing rate", 0, mpegHeader(3, 3, 1, 1), std::string(32, '\0') + xing(true, 1), 4000000000u, 0,
         4000000000u, 0, "00:00"},
        {"no header at all", 0, 0, "", 1000, 4, 0, 0, "00:00"},
        {"three bytes", 0, 0, "", 3, 4, 0, 0, "00:00"},
        {"a file of 4 GiB is refused", 0, mp3Header128(), "", 0x100000000ull, 4, 0, 0, "00:00"},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        std::string bytes = std::string(c.at, '\x11');
        if (c.header) bytes += be32(c.header) + c.after;
        if (c.size < bytes.size()) bytes.resize(size_t(c.size));
        std::string path = dir.write("a.mp3", bytes, c.size);
        MpegAudioInfo info;
        EXPECT_EQ(info.read(path.c_str()), c.result) << c.what;
        EXPECT_EQ(info.bitrate(), c.bitrate) << c.what;
        EXPECT_EQ(info.seconds(), c.seconds) << c.what;
        EXPECT_EQ(info.lengthText(), c.length) << c.what;
    }
}

namespace {

// An ID3v2 tag of the given body length: its header (version, revision, flags,
// a size written 7 bits a byte), then the body.
std::string id3v2(int version, int flags, const std::string& body, uint32_t claimed) {
    std::string h = "ID3";
    h += char(version);
    h += '\0';
    h += char(flags);
    for (int shift = 21; shift >= 0; shift -= 7) h += char((claimed >> shift) & 0x7F);
    return h + body;
}

std::string id3v2(const std::string& body) { return id3v2(3, 0, body, uint32_t(body.size())); }

// UTF-16 text as tags hold it: the byte-order mark FF FE and 'T' read as an MPEG
// 1 Layer I header at 160 kbit/s.
const std::string k_utf16Title = std::string("\x01\xFF\xFET\0u\0n\0e\0", 10);

}  // namespace

// The frame search starts after the ID3v2 tags at the start, found by their own
// size headers; the play time and the average bitrate count the audio only.
TEST(MpegAudioInfo, SkipsId3v2TagsByTheirSize) {
    const std::string frames = be32(mpegHeader(3, 1, 11, 1)) + std::string(572, '\0');   // 192k, 48 kHz
    const std::string title = "TIT2" + be32(uint32_t(k_utf16Title.size())) + std::string(2, '\0') + k_utf16Title;
    struct Case {
        const char* what;
        std::string front;
        int result;
        uint32_t skipped;
    } cases[] = {
        {"UTF-16 title", id3v2(title + std::string(20, '\0')), 0, 10 + 40},
        {"two tags", id3v2(title) + id3v2(std::string(5, '\xFF')), 0, 30 + 15},
        // The footer is not counted in the size.
        {"version 4 with footer", id3v2(4, 0x10, title + "3DI" + std::string(7, '\0'), 20), 0, 40},
        {"footer flag of version 3 counts nothing", id3v2(3, 0x10, title, 20), 0, 30},
        {"size with a high bit is no tag", std::string("ID3\x03\0\0\0\0\0\x80", 10) + title, 0, 0},
        {"tag past the end of the file", id3v2(3, 0, title, 0x0FFFFFFF), 4, 0},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        std::string bytes = c.front;
        // 12,500 frames: five minutes of audio at 192 kbit/s.
        uint64_t size = bytes.size() + 12500ull * 576;
        for (int i = 0; i < 4; ++i) bytes += frames;
        std::string path = dir.write("a.mp3", bytes, size);
        MpegAudioInfo info;
        EXPECT_EQ(info.read(path.c_str()), c.result) << c.what;
        EXPECT_EQ(info.id3v2Bytes(), c.skipped) << c.what;
        if (c.result != 0) continue;
        if (c.skipped == 0) {
            // Not skipped: the false header in the text is taken.
            EXPECT_EQ(info.bitrate(), 160u) << c.what;
            continue;
        }
        EXPECT_EQ(info.frameHeader(), mpegHeader(3, 1, 11, 1)) << c.what;
        EXPECT_EQ(info.bitrate(), 192u) << c.what;
        EXPECT_EQ(info.lengthText(), "05:00") << c.what;
        EXPECT_EQ(info.fileSize(), uint32_t(size)) << c.what;
    }
}

// MPEG 2.5 with a Xing frame count: 5000 frames of 144 bytes at 12,000 Hz
// (576 samples each) are 24 kbit/s on average and four minutes long.
TEST(MpegAudioInfo, Mpeg25XingUsesItsOwnSampleRates) {
    ScratchDir dir;
    std::string first = be32(mpegHeader(0, 1, 3, 1, 3)) + std::string(9, '\0') + xing(true, 5000);
    std::string path = dir.write("low.mp3", first, 5000 * 144);
    MpegAudioInfo info;
    ASSERT_EQ(info.read(path.c_str()), 0);
    EXPECT_EQ(info.sampleRate(), 12000u);
    EXPECT_EQ(info.bitrate(), 24u);
    EXPECT_EQ(info.lengthText(), "04:00");
}

TEST(MpegAudioInfo, MissingFileHasNoHeader) {
    ScratchDir dir;
    MpegAudioInfo info;
    EXPECT_EQ(info.read(dir.path("absent.mp3").c_str()), MpegAudioInfo::READ_NO_HEADER);
    EXPECT_EQ(info.read(static_cast<const char*>(nullptr)), MpegAudioInfo::READ_NO_HEADER);
}

TEST(MpegAudioInfo, DescribesTheHeader) {
    struct Case {
        uint32_t header;
        const char* versionLayer;
        const char* mode;
        uint32_t rate;
    } cases[] = {
        {mpegHeader(3, 1, 9, 0, 0), "MPEG 1 Layer III", "Stereo", 44100},
        {mpegHeader(3, 2, 9, 1, 1), "MPEG 1 Layer II", "Joint Stereo", 48000},
        {mpegHeader(2, 3, 9, 2, 2), "MPEG 2 Layer I", "Dual Channel", 16000},
        // MPEG 2.5 halves the MPEG 2 rates.
        {mpegHeader(0, 1, 9, 0, 3), "MPEG 2.5 Layer III", "Single Channel", 11025},
        {mpegHeader(0, 1, 9, 1, 3), "MPEG 2.5 Layer III", "Single Channel", 12000},
        {mpegHeader(0, 1, 9, 2, 3), "MPEG 2.5 Layer III", "Single Channel", 8000},
    };
    for (const Case& c : cases) {
        std::istringstream in(be32(c.header) + std::string(200, '\0'));
        MpegAudioInfo info;
        ASSERT_EQ(info.read(in), 0);
        EXPECT_EQ(info.versionLayerText(), c.versionLayer);
        EXPECT_STREQ(info.channelModeText(), c.mode);
        EXPECT_EQ(info.sampleRate(), c.rate);
    }
}

TEST(MpegAudioInfo, BitrateTablesByVersionAndLayer) {
    struct Case {
        int version, layer, index;
        uint32_t kbits;
    } cases[] = {
        {3, 3, 14, 448}, {3, 2, 14, 384}, {3, 1, 14, 320}, {3, 1, 1, 32},
        {2, 3, 14, 256}, {2, 2, 14, 160}, {2, 1, 1, 8}, {0, 1, 10, 96},
        // MPEG 2.5 has the rows of MPEG 2.
        {0, 3, 14, 256}, {0, 2, 3, 24}, {0, 1, 3, 24},
    };
    for (const Case& c : cases) {
        std::istringstream in(be32(mpegHeader(c.version, c.layer, c.index, 0)));
        MpegAudioInfo info;
        ASSERT_EQ(info.read(in), 0);
        EXPECT_EQ(info.bitrate(), c.kbits) << c.version << " " << c.layer << " " << c.index;
    }
}

TEST(Id3v1Tag, ParsesBlocks) {
    struct Case {
        const char* what;
        std::string block;
        bool isTag;
        const char* title;
        const char* artist;
        const char* comment;
        int year;
        int track;
        float version;
        int genre;
    } cases[] = {
        {"version 1.0, full comment", id3Block("Song", "Band", "Disc", "1999", std::string(30, 'c'), -1, 17), true,
         "Song", "Band", "cccccccccccccccccccccccccccccc", 1999, -1, 1.0f, 17},
        {"version 1.1, track 7", id3Block("Song", "Band", "Disc", "2001", std::string(28, 'c'), 7, 0), true,
         "Song", "Band", "cccccccccccccccccccccccccccc", 2001, 7, 1.1f, 0},
        {"trailing spaces and zeros", id3Block("Song   ", "Band  ", "", "19", "hi  ", -1, 255), true, "Song",
         "Band", "hi", 19, -1, 1.0f, 255},
        {"a zero byte ends a field", id3Block(std::string("Ti\0tle", 6), std::string("Band \0 x", 8), "", "", "", -1, 0),
         true, "Ti", "Band", "", 0, -1, 1.0f, 0},
        {"year with a letter", id3Block("", "", "", "19a9", "", -1, 1), true, "", "", "", 19, -1, 1.0f, 1},
        {"year without digits", id3Block("", "", "", "abcd", "", -1, 1), true, "", "", "", 0, -1, 1.0f, 1},
        {"track is a signed byte", id3Block("", "", "", "", "", 200, 1), true, "", "", "", 0, -56, 1.1f, 1},
        {"not a tag", "TAB" + std::string(125, 'x'), false, "", "", "", 0, -1, 1.0f, 255},
    };
    for (const Case& c : cases) {
        Id3v1Tag tag;
        ASSERT_EQ(c.block.size(), 128u);
        EXPECT_EQ(tag.parse(reinterpret_cast<const unsigned char*>(c.block.data())), c.isTag) << c.what;
        EXPECT_EQ(tag.title, c.title) << c.what;
        EXPECT_EQ(tag.artist, c.artist) << c.what;
        EXPECT_EQ(tag.comment, c.comment) << c.what;
        EXPECT_EQ(tag.year, c.year) << c.what;
        EXPECT_EQ(tag.track, c.track) << c.what;
        EXPECT_FLOAT_EQ(tag.version, c.version) << c.what;
        EXPECT_EQ(tag.genre, c.genre) << c.what;
    }
}

TEST(Id3v1Tag, GenreNames) {
    struct Case {
        int genre;
        const char* name;
    } cases[] = {{0, "Blues"}, {67, "Psychadelic"}, {79, "Hard Rock"}, {80, "Folk"}, {85, "Bebob"},
                 {123, "A capella"}, {125, "Dance Hall"}, {126, "not supported"}, {255, "not supported"}};
    for (const Case& c : cases) EXPECT_STREQ(Id3v1Tag::genreText(c.genre), c.name) << c.genre;
}

TEST(MpegAudioInfo, ReadsTheTagAtTheEnd) {
    ScratchDir dir;
    std::string audio = be32(mp3Header128()) + std::string(1000, '\0');
    std::string path = dir.write("t.mp3", audio + id3Block("Title", "Artist", "Album", "2003", "c", 3, 12));
    MpegAudioInfo info;
    ASSERT_EQ(info.read(path.c_str()), 0);
    EXPECT_TRUE(info.hasId3v1Tag());
    EXPECT_EQ(info.title(), "Title");
    EXPECT_EQ(info.artist(), "Artist");
    EXPECT_EQ(info.album(), "Album");
    EXPECT_EQ(info.comment(), "c");
    EXPECT_STREQ(info.genreText(), "Other");

    // A file shorter than a tag block has none, whatever it holds.
    path = dir.write("short.mp3", be32(mp3Header128()) + "TAG");
    ASSERT_EQ(info.read(path.c_str()), 0);
    EXPECT_FALSE(info.hasId3v1Tag());
    EXPECT_EQ(info.title(), "");
}

TEST(MpegAudioInfo, WritesTheTag) {
    ScratchDir dir;
    std::string audio = be32(mp3Header128()) + std::string(500, 'a');
    std::string path = dir.write("w.mp3", audio);
    MpegAudioInfo info;
    ASSERT_EQ(info.read(path.c_str()), 0);
    ASSERT_FALSE(info.hasId3v1Tag());

    // No tag yet: the block is appended.
    EXPECT_EQ(info.writeTag("Song", "Band", "n/a", "1999", "note", "5", "Rock"), 0);
    std::string bytes = readFile(path);
    ASSERT_EQ(bytes.size(), audio.size() + 128);
    EXPECT_EQ(bytes.substr(0, audio.size()), audio);
    EXPECT_EQ(bytes.substr(audio.size()), id3Block("Song", "Band", "", "1999", "note", 5, 255));

    // A tag already there is replaced; "n/a" keeps a field, a year out of range is
    // ignored, track -1 makes a version 1.0 tag, and long texts are cut to 30 bytes.
    MpegAudioInfo again;
    ASSERT_EQ(again.read(path.c_str()), 0);
    std::string longTitle(40, 't');
    EXPECT_EQ(again.writeTag(longTitle.c_str(), "n/a", "Disc", "999", "n/a", "-1", "n/a"), 0);
    bytes = readFile(path);
    ASSERT_EQ(bytes.size(), audio.size() + 128);
    EXPECT_EQ(bytes.substr(audio.size()), id3Block(std::string(30, 't'), "Band", "Disc", "1999", "note", -1, 255));

    MpegAudioInfo unread;
    EXPECT_EQ(unread.writeTag("a", "b", "c", "2000", "d", "1", "e"), MpegAudioInfo::WRITE_NO_STREAM);
}
