/*
 * Converts between the fixed 128-byte ID3v1 block and a record of strings and numbers. Parsing and
 * building share the same offsets, so a change of layout has to be made once, in the constants
 * below. The version decides how the comment area is split: 1.1 gives up its last two bytes to a
 * zero mark and the track number. Texts are handled as plain bytes, with no character set
 * conversion.
 */
#include "transfer/import/Id3v1Tag.h"

#include <cstdio>
#include <cstring>

namespace {

// The fields lie end to end: the title takes bytes 3 to 32 and the artist starts at 33. The track
// bytes 125 and 126 overlap the end of the 30-byte comment, which runs from 97 to 126.
constexpr int TITLE_AT = 3;
constexpr int ARTIST_AT = 33;
constexpr int ALBUM_AT = 63;
constexpr int YEAR_AT = 93;
constexpr int COMMENT_AT = 97;
constexpr int TRACK_MARK_AT = 125;
constexpr int TRACK_AT = 126;
constexpr int GENRE_AT = 127;
constexpr int SHORT_COMMENT = 28;

// The 80 names of the original list and the 46 of its common extension.
const char* const k_genres[] = {
    "Blues", "Classic Rock", "Country", "Dance", "Disco", "Funk", "Grunge", "Hip-Hop",
    "Jazz", "Metal", "New Age", "Oldies", "Other", "Pop", "R&B", "Rap",
    "Reggae", "Rock", "Techno", "Industrial", "Alternative", "Ska", "Death Metal", "Pranks",
    "Soundtrack", "Euro-Techno", "Ambient", "Trip-Hop", "Vocal", "Jazz+Funk", "Fusion", "Trance",
    "Classical", "Instrumental", "Acid", "House", "Game", "Sound Clip", "Gospel", "Noise",
    "AlternRock", "Bass", "Soul", "Punk", "Space", "Meditative", "Instrumental Pop",
    "Instrumental Rock", "Ethnic", "Gothic", "Darkwave", "Techno-Industrial", "Electronic",
    "Pop-Folk", "Eurodance", "Dream", "Southern Rock", "Comedy", "Cult", "Gangsta", "Top 40",
    "Christian Rap", "Pop/Funk", "Jungle", "Native American", "Cabaret", "New Wave",
    "Psychadelic", "Rave", "Showtunes", "Trailer", "Lo-Fi", "Tribal", "Acid Punk", "Acid Jazz",
    "Polka", "Retro", "Musical", "Rock & Roll", "Hard Rock",
    "Folk", "Folk-Rock", "National Folk", "Swing", "Fast Fusion", "Bebob", "Latin", "Revival",
    "Celtic", "Bluegrass", "Avantgarde", "Gothic Rock", "Progressive Rock", "Psychedelic Rock",
    "Symphonic Rock", "Slow Rock", "Big Band", "Chorus", "Easy Listening", "Acoustic",
    "Humour", "Speech", "Chanson", "Opera", "Chamber Music", "Sonata", "Symphony",
    "Booty Bass", "Primus", "Porn Groove", "Satire", "Slow Jam", "Club", "Tango", "Samba",
    "Folklore", "Ballad", "Power Ballad", "Rhythmic Soul", "Freestyle", "Duet", "Punk Rock",
    "Drum Solo", "A capella", "Euro-House", "Dance Hall",
};
constexpr int k_genreCount = sizeof k_genres / sizeof k_genres[0];
// A missing comma in the list would join two names into one and shift the number of each genre
// after it; the count catches that at compile time.
static_assert(k_genreCount == 126, "the genre list has 126 names");

// A field's text: up to its first zero byte, without trailing spaces and zeros.
std::string fieldText(const unsigned char* bytes, int length) {
    // The zero is looked for first and the spaces are trimmed after it, so "Blue", two spaces, a
    // zero and leftover bytes give "Blue". A field with no zero uses its full length.
    int end = 0;
    while (end < length && bytes[end] != 0) ++end;
    while (end > 0 && bytes[end - 1] == ' ') --end;
    return std::string(reinterpret_cast<const char*>(bytes), size_t(end));
}

// Copies at most 'room' bytes and adds no terminator, so a text that fills its field runs right up
// to the next one. The caller must have zeroed the block, which pads the shorter texts.
void putText(unsigned char* block, int at, const std::string& text, int room) {
    size_t n = text.size() < size_t(room) ? text.size() : size_t(room);
    std::memcpy(block + at, text.data(), n);
}

}  // namespace

Id3v1Tag::Id3v1Tag() { clear(); }

void Id3v1Tag::clear() {
    title.clear();
    artist.clear();
    album.clear();
    comment.clear();
    year = 0;
    track = -1;
    version = 1.0f;
    genre = 255;                    // the usual "no genre"
}

bool Id3v1Tag::parse(const unsigned char* block) {
    // Clearing comes before the check so that a rejected block leaves nothing of an earlier tag,
    // and so that the year below adds up from 0.
    clear();
    if (!block || std::memcmp(block, "TAG", 3) != 0) return false;
    title = fieldText(block + TITLE_AT, TEXT_MAX);
    artist = fieldText(block + ARTIST_AT, TEXT_MAX);
    album = fieldText(block + ALBUM_AT, TEXT_MAX);
    // Stops at the first character that is not a digit: "1998" gives 1998, "19 8" gives 19 and a
    // blank field leaves 0.
    for (int i = 0; i < 4 && block[YEAR_AT + i] >= '0' && block[YEAR_AT + i] <= '9'; ++i)
        year = year * 10 + (block[YEAR_AT + i] - '0');
    // A zero at 125 alone is no proof of a track, since a short comment is padded with zeros; the
    // next byte must be nonzero as well.
    if (block[TRACK_MARK_AT] == 0 && block[TRACK_AT] != 0) {
        version = 1.1f;
        track = static_cast<int8_t>(block[TRACK_AT]);
        comment = fieldText(block + COMMENT_AT, SHORT_COMMENT);
    } else {
        comment = fieldText(block + COMMENT_AT, TEXT_MAX);
    }
    genre = block[GENRE_AT];
    return true;
}

void Id3v1Tag::build(unsigned char* block) const {
    std::memset(block, 0, BLOCK_SIZE);
    std::memcpy(block, "TAG", 3);
    putText(block, TITLE_AT, title, TEXT_MAX);
    putText(block, ARTIST_AT, artist, TEXT_MAX);
    putText(block, ALBUM_AT, album, TEXT_MAX);
    // A year of 0 means none and leaves its four bytes zero. Longer numbers keep their first four
    // digits, so 12345 is written as 1234.
    if (year != 0) {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%d", static_cast<int>(year));
        putText(block, YEAR_AT, digits, 4);
    }
    bool withTrack = version > 1.0f;
    // With a track the comment is held to 28 bytes, ending at 124, so it cannot run into the mark
    // and the track number.
    putText(block, COMMENT_AT, comment, withTrack ? SHORT_COMMENT : TEXT_MAX);
    if (withTrack) {
        block[TRACK_MARK_AT] = 0;
        block[TRACK_AT] = static_cast<unsigned char>(track);
    }
    block[GENRE_AT] = genre;
}

const char* Id3v1Tag::genreText(int number) {
    // The genre is a raw byte from the tag, so numbers past 125 do occur: 17 gives "Rock", while
    // the default 255 gives "not supported".
    if (number < 0 || number >= k_genreCount) return "not supported";
    return k_genres[number];
}
