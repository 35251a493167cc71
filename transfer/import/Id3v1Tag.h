#pragma once
#include <cstdint>
#include <string>

// The 128-byte tag block some audio files carry at their very end: "TAG", then
// title, artist, album (30 bytes each), the year as 4 digits, a 30-byte comment
// (or, in version 1.1, a 28-byte comment, a zero byte and the track number) and
// the genre number.
class Id3v1Tag {
public:
    static constexpr int BLOCK_SIZE = 128;
    static constexpr int TEXT_MAX = 30;

    Id3v1Tag();
    // Fills the record from a block of BLOCK_SIZE bytes; false (and an empty
    // record) when the block is not a tag.
    bool parse(const unsigned char* block);
    // Writes the record as a block of BLOCK_SIZE bytes.
    void build(unsigned char* block) const;
    void clear();

    // The genre's name, or "not supported" past the list.
    static const char* genreText(int genre);

    std::string title;
    std::string artist;
    std::string album;
    std::string comment;
    int32_t year;
    int32_t track;                  // -1 for a version 1.0 tag
    float version;                  // 1.0 or 1.1
    uint8_t genre;
};
