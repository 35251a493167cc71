/*
 * Runs media importers over small fixture files and compares the tags they leave on a file record,
 * order included. Most tests go through importAs, which writes the bytes to a scratch file,
 * imports it under a chosen name and returns the tags without the leading Name tag. Tables pair
 * each input with its expected tags, so a changed order fails as surely as a changed value. Two
 * small importers defined here, one that throws and one that counts its calls, show how the master
 * treats an error. The wave format texts and the FLAC comment name rule are checked by direct
 * calls.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/core/capture_ui.h"
#include "tests/transfer/import/import_fixtures.h"
#include "transfer/import/AVIImporter.h"
#include "transfer/import/FlacImporter.h"
#include "transfer/import/ImportMaster.h"
#include "transfer/import/Importer.h"
#include "zqmin/error/zq_error.h"

using namespace importtest;

namespace {

using Tags = std::vector<std::pair<std::string, std::string>>;

// Imports one fixture file, named 'name', through a master with every importer;
// the tags added (the Name tag left out).
Tags importAs(const ScratchDir& dir, const std::string& name, const std::string& bytes, uint64_t size = 0) {
    // The file on disk is called "fixture" whatever the case, so the extension can only come from
    // the name set on the record.
    ImportMaster master;
    master.init();
    FileMeta meta;
    meta.setName(name.c_str());
    meta.setPath(dir.write("fixture", bytes, size).c_str());
    // True means that the file could be opened, not that an importer knew it: names without a
    // usable extension pass here as well and end with no tags.
    EXPECT_TRUE(master.importFile(&meta)) << name;
    Tags tags = tagsOf(meta);
    // at() throws on an empty list, which fails the test before the erase below could run on
    // nothing.
    EXPECT_EQ(tags.at(0).first, "Name");
    tags.erase(tags.begin());
    return tags;
}

// One frame header and 4,000 zero bytes. At 128 kbit/s, or 16,000 bytes a second, these 4,004
// bytes last about a quarter of a second, hence the length "00:00".
std::string mp3Bytes() { return be32(mp3Header128()) + std::string(4000, '\0'); }

}  // namespace

TEST(ImportMaster, InitAppendsEveryImporter) {
    ImportMaster master;
    EXPECT_EQ(master.importerCount(), 0);
    master.init();
    EXPECT_EQ(master.importerCount(), 8);
}

TEST(ImportMaster, ChoosesTheImporterByExtension) {
    // Extensions match in any letter case and the Format tag is in lower case. Only the part after
    // the last dot counts, so "archive.tar.gz" gives "gz", while a dot in a directory name or at
    // the very end gives no tags. An unknown extension still gets Format. For mp3 and avi the Type
    // tag also depends on the content, as the two rows with unusable text show.
    struct Case {
        const char* name;
        std::string bytes;
        Tags tags;
    } cases[] = {
        {"Song.MP3", mp3Bytes(), {{"Type", "Audio"}, {"Format", "mp3"}, {"length", "00:00"}, {"bitrate", "128"}}},
        {"noise.mp3", "not audio at all", {{"Format", "mp3"}}},
        {"tune.ogg", "", {{"Type", "Audio"}, {"Format", "ogg"}}},
        {"tracker.MOD", "", {{"Type", "Audio"}, {"Format", "mod"}}},
        {"clip.avi", "not a RIFF file", {{"Format", "avi"}}},
        {"photo.JPEG", "", {{"Type", "Image"}, {"Format", "jpeg"}}},
        {"film.wmv", "", {{"Type", "Video"}, {"Format", "wmv"}}},
        {"archive.tar.gz", "", {{"Type", "Pro"}, {"Format", "gz"}}},
        {"setup.exe", "", {{"Type", "Pro"}, {"Format", "exe"}}},
        {"page.html", "", {{"Type", "Doc"}, {"Format", "html"}}},
        {"README", "", {}},
        {"dir.d/README", "", {}},
        {"trailing.", "", {}},
        {"data.xyz", "", {{"Format", "xyz"}}},
        {"Mixed.FlAc", "fLaC" + flacBlock(true, 1, ""), {{"Type", "Audio"}, {"Format", "flac"}}},
    };
    ScratchDir dir;
    for (const Case& c : cases) EXPECT_EQ(importAs(dir, c.name, c.bytes), c.tags) << c.name;
}

TEST(ImportMaster, AFileThatCannotBeOpenedGetsNoTags) {
    ScratchDir dir;
    ImportMaster master;
    master.init();
    FileMeta meta;
    meta.setName("gone.mp3");
    meta.setPath(dir.path("gone.mp3").c_str());
    EXPECT_FALSE(master.importFile(&meta));
    // The one tag left is the Name set above.
    EXPECT_EQ(tagsOf(meta).size(), 1u);
}

namespace {

// Adds a tag, then fails the way the library's readers fail.
struct ThrowingImporter : Importer {
    bool import(FileMeta* meta, zq_file*, const char*) override {
        // Added before the throw, so the test can tell whether earlier tags survive the error.
        meta->addTag(MetaTag::makeTag(MetaTag::TYPE_STRING, "before", "kept"));
        throw zq_err("short read");
    }
};

// Records that it was asked.
struct CountingImporter : Importer {
    // The counter belongs to the test, which can therefore read it without keeping a pointer to
    // the importer.
    int* calls;
    explicit CountingImporter(int* counter) : calls(counter) {}
    bool import(FileMeta*, zq_file*, const char*) override {
        ++*calls;
        return false;
    }
};

}  // namespace

TEST(ImportMaster, AnErrorInAnImporterEndsTheImport) {
    ScratchDir dir;
    CaptureUI ui;
    int calls = 0;
    ImportMaster master;
    // The order of adding is the point of the test: the throwing importer runs first, so a count
    // of 0 proves that the one after it was not asked.
    master.add(new ThrowingImporter);
    master.add(new CountingImporter(&calls));
    FileMeta meta;
    meta.setName("x.bin");
    meta.setPath(dir.write("x.bin", "abc").c_str());
    // The error does not reach the caller and does not turn the result to false; it shows up only
    // as the verbose line checked next.
    EXPECT_TRUE(master.importFile(&meta));
    EXPECT_EQ(ui.verbose, "Exception in import\n");
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(tagsOf(meta).back(), (std::pair<std::string, std::string>("before", "kept")));
}

TEST(MP3Importer, AddsTheTagFieldsInOrder) {
    ScratchDir dir;
    // The sizes add up to exactly 4,800,000 bytes, header and ID3v1 block included. Divided by
    // 16,000 bytes a second, that is 300 seconds, or "05:00".
    std::string bytes = be32(mp3Header128()) + std::string(4800000 - 4 - 128, '\0') +
                        id3Block("Title", "Artist", "", "2000", "", -1, 1);
    // The empty album yields no tag, and neither do the year and the genre that the block carries.
    // Artist comes before Title although the block stores them the other way round.
    Tags expected = {{"Type", "Audio"}, {"Format", "mp3"}, {"Artist", "Artist"},
                     {"Title", "Title"}, {"length", "05:00"}, {"bitrate", "128"}};
    EXPECT_EQ(importAs(dir, "a.mp3", bytes), expected);
}

TEST(MP3Importer, ShortenFilesGetTheMD5OfTheirContent) {
    ScratchDir dir;
    // This is the well-known MD5 of "abc", so the digest covers the whole file and nothing else.
    Tags expected = {{"Type", "Audio"}, {"Format", "shn"}, {"MD5 Hash", "900150983cd24fb0d6963f7d28e17f72"}};
    EXPECT_EQ(importAs(dir, "a.shn", "abc"), expected);
}

TEST(AVIImporter, ReadsCodecAndPlayTime) {
    // 56 bytes is the accepted size of the main header; a case below uses 40 to have it rejected.
    std::string mainHeader = chunk("avih", std::string(56, '\0'));
    // 2 h 3 min at 25 frames a second: 184,500 frames.
    std::string video = list("strl", chunk("strh", videoStreamHeader("DIVX", 1, 25, 184500)) + chunk("strf", "abc"));
    // An audio stream header as long as the video one, so that only its "auds" mark sets it apart;
    // it must add neither codec nor length.
    std::string audio = list("strl", chunk("strh", "auds" + std::string(52, '\0')));
    // Play time is length times scale divided by rate, shown as hours and space-padded minutes: 90
    // x 2 / 1 is 180 seconds, "0: 3". The huge case stops at 4,294,967,295 seconds, which is
    // 1,193,046 hours and 28 minutes. A rate of 0 keeps the codec but gives no length. A stream
    // header of 35 bytes is one short of holding the length field at 32 to 35, so it is skipped
    // whole.
    struct Case {
        const char* what;
        std::string bytes;
        // Format is expected in every row, Type only where the header list could be read. A bad
        // chunk inside that list merely ends the walk and keeps Type, whereas a list that runs
        // past the file loses it.
        Tags tags;
    } cases[] = {
        {"video and audio streams", aviFile(mainHeader + video + audio),
         {{"Type", "Video"}, {"Format", "avi"}, {"codec", "DIVX"}, {"length", "2: 3"}}},
        {"odd chunk padded before the streams", aviFile(chunk("JUNK", "abc") + mainHeader + video),
         {{"Type", "Video"}, {"Format", "avi"}, {"codec", "DIVX"}, {"length", "2: 3"}}},
        {"later video header wins",
         aviFile(video + list("strl", chunk("strh", videoStreamHeader("xvid", 1, 1, 3600)))),
         {{"Type", "Video"}, {"Format", "avi"}, {"codec", "xvid"}, {"length", "1: 0"}}},
        {"codec with a zero byte", aviFile(list("strl", chunk("strh", videoStreamHeader(std::string("mp\0g", 4), 2, 1, 90)))),
         {{"Type", "Video"}, {"Format", "avi"}, {"codec", "mp"}, {"length", "0: 3"}}},
        {"no video stream", aviFile(mainHeader + audio), {{"Type", "Video"}, {"Format", "avi"}}},
        {"rate 0", aviFile(list("strl", chunk("strh", videoStreamHeader("DIVX", 1, 0, 100)))),
         {{"Type", "Video"}, {"Format", "avi"}, {"codec", "DIVX"}}},
        {"huge play time is capped", aviFile(list("strl", chunk("strh", videoStreamHeader("DIVX", 0xFFFFFFFF, 1, 0xFFFFFFFF)))),
         {{"Type", "Video"}, {"Format", "avi"}, {"codec", "DIVX"}, {"length", "1193046:28"}}},
        {"short stream header is stepped over", aviFile(list("strl", chunk("strh", videoStreamHeader("DIVX", 1, 1, 1, 35)))),
         {{"Type", "Video"}, {"Format", "avi"}}},
        {"chunk past the list ends the walk", aviFile("strl" + le32(1000) + "x"), {{"Type", "Video"}, {"Format", "avi"}}},
        {"main header of the wrong size", aviFile(chunk("avih", std::string(40, '\0')) + video), {{"Format", "avi"}}},
        {"header list longer than the file", "RIFF" + le32(100) + "AVI " + "LIST" + le32(5000) + "hdrl" + "abc",
         {{"Format", "avi"}}},
        {"header list claiming 4 GB", "RIFF" + le32(100) + "AVI " + "LIST" + le32(0xFFFFFFFF) + "hdrl",
         {{"Format", "avi"}}},
        {"list size below its type", "RIFF" + le32(100) + "AVI " + "LIST" + le32(2) + "hdrl" + "xy",
         {{"Type", "Video"}, {"Format", "avi"}}},
        {"not an AVI RIFF", "RIFF" + le32(4) + "WAVE", {{"Format", "avi"}}},
        {"no header list", "RIFF" + le32(4) + "AVI " + list("movi", ""), {{"Format", "avi"}}},
        {"truncated", "RIFF" + le32(4) + "AV", {{"Format", "avi"}}},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        // The importer prints its size complaint to standard output. Each capture has to be
        // collected before the next begins, because googletest allows one at a time.
        testing::internal::CaptureStdout();
        Tags tags = importAs(dir, "movie.avi", c.bytes);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(tags, c.tags) << c.what;
        // The case is picked out by its text, so renaming that row in the table means changing the
        // string here too.
        bool wrongSize = std::string(c.what) == "main header of the wrong size";
        EXPECT_EQ(out, wrongSize ? "AVI header not correct size!\n" : "") << c.what;
    }
}

TEST(AVIImporter, DivxExtensionAndWaveFormats) {
    ScratchDir dir;
    // An empty header list is enough for Type, and Format repeats the file's own extension instead
    // of a fixed "avi".
    Tags tags = importAs(dir, "x.divx", aviFile(""));
    EXPECT_EQ(tags, (Tags{{"Type", "Video"}, {"Format", "divx"}}));
    EXPECT_EQ(AVIImporter::waveFormatText(1), "PCM");
    EXPECT_EQ(AVIImporter::waveFormatText(80), "MPEG");
    EXPECT_EQ(AVIImporter::waveFormatText(85), "MP3");
    EXPECT_EQ(AVIImporter::waveFormatText(2), "Unknown format (2)");
    // The number is printed signed, so a negative value keeps its minus sign.
    EXPECT_EQ(AVIImporter::waveFormatText(-7), "Unknown format (-7)");
}

TEST(FlacImporter, TagsFromMetadataOrFromAnId3v1Tag) {
    std::string md5;
    // Bytes 0 to 15, so that the expected hex text shows both the byte order and the leading
    // zeros.
    for (int i = 0; i < 16; ++i) md5 += char(i);
    // 13,230,000 samples at 44,100 a second are 300 seconds, "05:00". The block is not marked as
    // last, since the comments follow it.
    std::string info = flacBlock(false, 0, streamInfo(44100, 2, 16, 13230000, md5));
    // Each entry tests one rule: "plain" has no equals sign and is dropped, "=anon" keeps an empty
    // name, the name of byte 1 is dropped, and "DATE=" stays with an empty text.
    std::string comments = flacBlock(true, 4, vorbisComments("enc", {"ARTIST=Band", "tItLe=Song", "plain", "=anon",
                                                                     std::string("\x01=evil"), "DATE="}));
    std::string good = "fLaC" + info + comments;
    // Tags from the comments come before those from the stream information, although the blocks
    // stand in the opposite order in the file.
    Tags full = {{"Type", "Audio"},
                 {"Format", "flac"},
                 {"Vendor", "enc"},
                 {"Artist", "Band"},
                 {"title", "Song"},
                 {"", "anon"},
                 {"Date", ""},
                 {"Num Channels", "2"},
                 {"Sample Rate", "44100"},
                 {"Bits per Sample", "16"},
                 {"Total Samples", "13230000"},
                 {"Length", "05:00"},
                 {"Raw Audio MD5", "000102030405060708090a0b0c0d0e0f"}};
    Tags warned = {{"Type", "Audio"}, {"Format", "flac"}, {"Warning:", "fLaC file misformatted"}};
    // A file that breaks off after the mark is warned about twice, one too short to hold the mark
    // only once, and 200 bytes of other data not at all.
    Tags twice = warned;
    twice.push_back(warned.back());
    // An ID3v1 block at the end replaces the FLAC metadata altogether: not even the channel count
    // remains. A sample count of 0 leaves out both Total Samples and Length.
    struct Case {
        const char* what;
        std::string bytes;
        Tags tags;
    } cases[] = {
        {"stream information and comments", good, full},
        {"ID3v1 tag at the end wins", good + id3Block("T", "A", "B", "", "", -1, 0),
         {{"Type", "Audio"}, {"Format", "flac"}, {"Artist", "A"}, {"Album", "B"}, {"Title", "T"}}},
        {"no sample count", "fLaC" + flacBlock(true, 0, streamInfo(8000, 1, 8, 0)),
         {{"Type", "Audio"}, {"Format", "flac"}, {"Num Channels", "1"}, {"Sample Rate", "8000"},
          {"Bits per Sample", "8"}}},
        {"not FLAC", std::string(200, 'x'), {{"Type", "Audio"}, {"Format", "flac"}}},
        {"metadata cut short", "fLaC" + info.substr(0, 20), twice},
        {"block claims more than the file", "fLaC" + flacBlock(true, 4, "abc", 5000), twice},
        {"shorter than the mark", "fL", warned},
        {"empty file", "", warned},
    };
    ScratchDir dir;
    for (const Case& c : cases) EXPECT_EQ(importAs(dir, "song.flac", c.bytes), c.tags) << c.what;
}

// Special tags are told apart by a small number in place of a name, so a comment name made of such
// a byte must be refused.
TEST(FlacImporter, CommentNamesNeverPoseAsSpecialTags) {
    struct Case {
        std::string comment;
        bool kept;
        // The first byte is kept and later ASCII letters become lower case, so "ARTIST" gives
        // "Artist" and the two UTF-8 bytes before "PFEL" stay as they are. A lone byte 0x18 is
        // refused while 0x19 passes. The name of four bytes needs its explicit length, as its
        // second byte is zero; read as a C string it would be the single byte 0x12.
        std::string name;
    } cases[] = {
        {"ARTIST", true, "Artist"}, {"x", true, "x"}, {std::string("\x01"), false, ""},
        {std::string("\x06"), false, ""}, {std::string("\x18"), false, ""}, {std::string("\x19"), true, "\x19"},
        {std::string("\x12\0ab", 4), false, ""}, {"", true, ""}, {"\xC3\x84PFEL", true, "\xC3\x84pfel"},
    };
    for (const Case& c : cases) {
        std::string name;
        EXPECT_EQ(FlacImporter::tagName(c.comment, name), c.kept) << c.comment;
        // For a refused name the output string is left unchecked, because only the return value
        // counts then.
        if (c.kept) {
            EXPECT_EQ(name, c.name) << c.comment;
        }
    }
}
