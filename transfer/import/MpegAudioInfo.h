#pragma once
#include <cstdint>
#include <istream>
#include <string>

#include "transfer/import/Id3v1Tag.h"

// What an MPEG audio file says about itself without decoding it: its first valid
// frame header (looked for after any ID3v2 tags at the start), an optional Xing
// header inside that frame (for the frame count of variable-bitrate files) and
// the ID3v1 tag at its end.
class MpegAudioInfo {
public:
    enum ReadResult { READ_OK = 0, READ_NO_STREAM = 2, READ_NO_HEADER = 4 };
    enum WriteResult { WRITE_OK = 0, WRITE_NO_STREAM = 1, WRITE_NO_BLOCK = 8 };
    // The last position, counted from the end of any ID3v2 tags, where the first
    // frame header may start.
    static constexpr uint32_t SEARCH_LIMIT = 204800;

    MpegAudioInfo();

    // Reads the file at path; READ_OK, or READ_NO_HEADER when the file cannot be
    // opened, holds no valid frame header in reach or is too large to describe.
    int read(const char* path);
    // The same over an open stream (the path is left as it is).
    int read(std::istream& in);

    static bool isValidHeader(uint32_t header);

    uint32_t bitrate() const;       // kbit/s
    uint32_t seconds() const;       // play time
    std::string lengthText() const;
    std::string versionLayerText() const;
    const char* channelModeText() const;
    const char* genreText() const { return Id3v1Tag::genreText(tag.genre); }
    uint32_t sampleRate() const;
    int layer() const;              // 1 to 3; 0 for the reserved field
    int samplesPerFrame() const;

    std::string title() const { return tag.title; }
    std::string artist() const { return tag.artist; }
    std::string album() const { return tag.album; }
    std::string comment() const { return tag.comment; }
    bool hasId3v1Tag() const { return hasTag; }
    const Id3v1Tag& id3v1Tag() const { return tag; }
    bool hasXingHeader() const { return hasXing; }
    int32_t xingFrameCount() const { return xingFrames; }
    uint32_t frameHeader() const { return header; }
    uint32_t fileSize() const { return size; }
    // The bytes of the ID3v2 tags in front of the audio.
    uint32_t id3v2Bytes() const { return tagBytes; }
    const std::string& filePath() const { return path; }

    // Changes the tag of the file last read: each text "n/a" leaves its field as
    // it is; a year is taken from 1000 to 3000; a track of -1 makes a version 1.0
    // tag, 0 to 255 a version 1.1 tag; the genre text changes nothing. The file
    // is rewritten whole through a safe save with the tag replaced or appended.
    int writeTag(const char* title, const char* artist, const char* album, const char* year,
                 const char* comment, const char* track, const char* genre);

private:
    int versionField() const { return int(header >> 19) & 3; }
    int layerField() const { return int(header >> 17) & 3; }
    int sideInfoLength() const;
    // The bytes the play time and the average bitrate are taken from.
    uint32_t audioBytes() const { return size - tagBytes; }
    void readXing(std::istream& in, uint32_t frameAt);
    void readTag(std::istream& in);

    uint32_t header;
    int32_t xingFrames;
    Id3v1Tag tag;
    bool hasXing;
    bool hasTag;
    std::string path;
    uint32_t size;
    uint32_t tagBytes;
};
