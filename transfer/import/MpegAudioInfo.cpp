#include "transfer/import/MpegAudioInfo.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "zqmin/file/zq_file.h"
#include "zqmin/fs/zq_fs.h"

namespace {

// kbit/s by bitrate index: MPEG 1 Layers I, II, III, then the low-sample-rate
// rows that MPEG 2 and MPEG 2.5 share: Layer I and Layers II/III.
const uint16_t k_bitrates[5][16] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
};

// Hz by version field (2.5, reserved, 2, 1) and sample-rate index. MPEG 2.5
// halves the MPEG 2 rates.
const uint32_t k_sampleRates[4][3] = {
    {11025, 12000, 8000},
    {0, 0, 0},
    {22050, 24000, 16000},
    {44100, 48000, 32000},
};

constexpr int VERSION_1 = 3;
constexpr int MODE_SINGLE = 3;
constexpr uint64_t k_maxFileSize = 0xFFFFFFFFull;

// ID3v2 tags in front of the audio: a 10-byte header ("ID3", version, revision,
// flags, a 28-bit size written 7 bits a byte) and, with the footer flag of
// version 4, a 10-byte footer after the tag's body.
constexpr int ID3V2_HEADER = 10;
constexpr unsigned char ID3V2_FOOTER_FLAG = 0x10;
// Tags read one after the other before the audio is looked for.
constexpr int MAX_ID3V2_TAGS = 8;

// The bytes the ID3v2 tag at 'at' takes, or 0 when there is none there.
uint64_t id3v2TagSize(std::istream& in, uint64_t at) {
    unsigned char h[ID3V2_HEADER];
    in.clear();
    in.seekg(std::streamoff(at));
    in.read(reinterpret_cast<char*>(h), sizeof h);
    bool whole = in.gcount() == std::streamsize(sizeof h);
    in.clear();
    if (!whole || std::memcmp(h, "ID3", 3) != 0 || h[3] == 0xFF || h[4] == 0xFF) return 0;
    if ((h[6] | h[7] | h[8] | h[9]) & 0x80) return 0;
    uint64_t body = uint64_t(h[6]) << 21 | uint64_t(h[7]) << 14 | uint64_t(h[8]) << 7 | h[9];
    uint64_t footer = h[3] >= 4 && (h[5] & ID3V2_FOOTER_FLAG) ? ID3V2_HEADER : 0;
    return ID3V2_HEADER + body + footer;
}

uint32_t bigEndian32(const unsigned char* b) {
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

std::string clockText(uint64_t t) {
    unsigned long long h = t / 3600, m = (t / 60) % 60, s = t % 60;
    char text[64];
    if (h == 0) std::snprintf(text, sizeof text, "%02llu:%02llu", m, s);
    else std::snprintf(text, sizeof text, "%02llu:%02llu:%02llu", h, m, s);
    return text;
}

bool isNoChange(const char* text) { return !text || std::strcmp(text, "n/a") == 0; }

// A whole decimal number from 'text', or false.
bool wholeNumber(const char* text, long& out) {
    if (!text || !*text) return false;
    char* end = nullptr;
    out = std::strtol(text, &end, 10);
    return end && *end == 0;
}

}  // namespace

MpegAudioInfo::MpegAudioInfo()
    : header(0), xingFrames(-1), hasXing(false), hasTag(false), size(0), tagBytes(0) {}

bool MpegAudioInfo::isValidHeader(uint32_t h) {
    if ((h & 0xFFE00000u) != 0xFFE00000u) return false;
    if (((h >> 19) & 3) == 1) return false;
    if (((h >> 17) & 3) == 0) return false;
    uint32_t bitrateIndex = (h >> 12) & 15;
    if (bitrateIndex == 0 || bitrateIndex == 15) return false;
    if (((h >> 10) & 3) == 3) return false;
    return (h & 3) != 2;
}

int MpegAudioInfo::read(const char* filePath) {
    path = filePath ? filePath : "";
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        header = 0;
        hasXing = hasTag = false;
        xingFrames = -1;
        tag.clear();
        size = 0;
        tagBytes = 0;
        return READ_NO_HEADER;
    }
    return read(in);
}

int MpegAudioInfo::read(std::istream& in) {
    header = 0;
    xingFrames = -1;
    hasXing = hasTag = false;
    tag.clear();
    size = 0;
    tagBytes = 0;

    in.seekg(0, std::ios::end);
    std::streamoff end = in.tellg();
    // A size no u32 can hold would give a wrong play time: such files are refused.
    if (end < 4 || uint64_t(end) > k_maxFileSize) return READ_NO_HEADER;
    size = uint32_t(end);

    // The audio starts after any ID3v2 tags, found by their own size headers: the
    // text inside a tag (UTF-16 above all) can look like a frame header.
    uint64_t start = 0;
    for (int n = 0; n < MAX_ID3V2_TAGS && start < size; ++n) {
        uint64_t tagSize = id3v2TagSize(in, start);
        if (tagSize == 0) break;
        start += tagSize;
    }
    if (start >= size) return READ_NO_HEADER;
    tagBytes = uint32_t(start);

    // Every candidate position, plus the three bytes that complete the last header.
    uint64_t left = size - start;
    uint32_t want = left < SEARCH_LIMIT + 4 ? uint32_t(left) : SEARCH_LIMIT + 4;
    std::vector<unsigned char> head(want);
    in.clear();
    in.seekg(std::streamoff(start));
    in.read(reinterpret_cast<char*>(head.data()), want);
    uint32_t got = uint32_t(in.gcount());
    in.clear();
    bool found = false;
    uint32_t at = 0;
    for (uint32_t p = 0; p <= SEARCH_LIMIT && p + 4 <= got; ++p) {
        uint32_t candidate = bigEndian32(head.data() + p);
        if (isValidHeader(candidate)) {
            header = candidate;
            at = uint32_t(start) + p;
            found = true;
            break;
        }
    }
    if (!found) return READ_NO_HEADER;
    readXing(in, at);
    readTag(in);
    return READ_OK;
}

int MpegAudioInfo::sideInfoLength() const {
    bool single = (int(header >> 6) & 3) == MODE_SINGLE;
    if (versionField() == VERSION_1) return single ? 17 : 32;
    return single ? 9 : 17;
}

void MpegAudioInfo::readXing(std::istream& in, uint32_t frameAt) {
    unsigned char xing[12];
    in.clear();
    in.seekg(std::streamoff(frameAt) + 4 + sideInfoLength());
    in.read(reinterpret_cast<char*>(xing), sizeof xing);
    bool whole = in.gcount() == std::streamsize(sizeof xing);
    in.clear();
    if (!whole || std::memcmp(xing, "Xing", 4) != 0) return;
    hasXing = true;
    xingFrames = (xing[7] & 1) ? int32_t(bigEndian32(xing + 8)) : -1;
}

void MpegAudioInfo::readTag(std::istream& in) {
    if (size < uint32_t(Id3v1Tag::BLOCK_SIZE)) return;
    unsigned char block[Id3v1Tag::BLOCK_SIZE];
    in.clear();
    in.seekg(std::streamoff(size) - Id3v1Tag::BLOCK_SIZE);
    in.read(reinterpret_cast<char*>(block), sizeof block);
    bool whole = in.gcount() == std::streamsize(sizeof block);
    in.clear();
    if (whole) hasTag = tag.parse(block);
}

uint32_t MpegAudioInfo::sampleRate() const {
    int index = int(header >> 10) & 3;
    return index < 3 ? k_sampleRates[versionField()][index] : 0;
}

int MpegAudioInfo::layer() const {
    int field = layerField();
    return field == 0 ? 0 : 4 - field;
}

int MpegAudioInfo::samplesPerFrame() const {
    switch (layer()) {
    case 1: return 384;
    case 2: return 1152;
    case 3: return versionField() == VERSION_1 ? 1152 : 576;
    default: return 0;
    }
}

uint32_t MpegAudioInfo::bitrate() const {
    if (hasXing && xingFrames > 0 && samplesPerFrame() > 0) {
        double frameBytes = double(audioBytes()) / double(xingFrames);
        double rate = frameBytes * 8.0 * double(sampleRate()) / (1000.0 * samplesPerFrame());
        // A tiny frame count in a big file gives a rate past any u32: cap it
        // rather than convert an out-of-range double.
        if (rate >= 4294967295.0) return 0xFFFFFFFFu;
        return rate > 0 ? uint32_t(rate) : 0;
    }
    int l = layer();
    if (l == 0) return 0;
    int row = versionField() == VERSION_1 ? l - 1 : (l == 1 ? 3 : 4);
    return k_bitrates[row][(header >> 12) & 15];
}

uint32_t MpegAudioInfo::seconds() const {
    uint32_t rate = bitrate();
    if (rate == 0) return 0;
    return uint32_t(uint64_t(audioBytes()) * 8 / 1000 / rate);
}

std::string MpegAudioInfo::lengthText() const { return clockText(seconds()); }

std::string MpegAudioInfo::versionLayerText() const {
    double number = 0;
    switch (versionField()) {
    case 0: number = 2.5; break;
    case 2: number = 2; break;
    case 3: number = 1; break;
    default: break;
    }
    static const char* const k_layers[] = {"", "I", "II", "III"};
    char text[64];
    std::snprintf(text, sizeof text, "MPEG %g Layer %s", number, k_layers[layer()]);
    return text;
}

const char* MpegAudioInfo::channelModeText() const {
    static const char* const k_modes[] = {"Stereo", "Joint Stereo", "Dual Channel", "Single Channel"};
    return k_modes[(header >> 6) & 3];
}

int MpegAudioInfo::writeTag(const char* newTitle, const char* newArtist, const char* newAlbum,
                            const char* newYear, const char* newComment, const char* newTrack,
                            const char* newGenre) {
    (void)newGenre;                 // the genre is never changed from a text
    if (path.empty()) return WRITE_NO_STREAM;
    Id3v1Tag changed = hasTag ? tag : Id3v1Tag();
    if (!isNoChange(newTitle)) changed.title = newTitle;
    if (!isNoChange(newArtist)) changed.artist = newArtist;
    if (!isNoChange(newAlbum)) changed.album = newAlbum;
    if (!isNoChange(newComment)) changed.comment = newComment;
    long number = 0;
    if (!isNoChange(newYear) && wholeNumber(newYear, number) && number >= 1000 && number <= 3000)
        changed.year = int32_t(number);
    if (!isNoChange(newTrack) && wholeNumber(newTrack, number)) {
        if (number == -1) {
            changed.track = -1;
            changed.version = 1.0f;
        } else if (number >= 0 && number <= 255) {
            changed.track = int32_t(number);
            changed.version = 1.1f;
        }
    }
    unsigned char block[Id3v1Tag::BLOCK_SIZE];
    changed.build(block);

    // The audio is copied and the tag put after it under a temporary name, so
    // that a failure leaves the original whole.
    std::unique_ptr<zq_file> source(zq_open_file(path.c_str(), ZQ_READ));
    if (!source) return WRITE_NO_STREAM;
    int64_t whole = source->size();
    int64_t keep = hasTag && whole >= Id3v1Tag::BLOCK_SIZE ? whole - Id3v1Tag::BLOCK_SIZE : whole;
    zq_safe_file save(path.c_str(), ZQ_WRITE | ZQ_TRUNCATE);
    zq_file* out = save.getFile();
    if (!out) return WRITE_NO_STREAM;
    std::vector<char> chunk(64 * 1024);
    for (int64_t left = keep; left > 0;) {
        int piece = left < int64_t(chunk.size()) ? int(left) : int(chunk.size());
        int got = source->read(chunk.data(), piece);
        if (got <= 0 || out->write(chunk.data(), got) != got) {
            save.abandon();
            return WRITE_NO_STREAM;
        }
        left -= got;
    }
    if (out->write(block, sizeof block) != int(sizeof block) || !save.commit()) {
        save.abandon();
        return WRITE_NO_STREAM;
    }
    tag = changed;
    hasTag = true;
    size = uint32_t(keep + Id3v1Tag::BLOCK_SIZE);
    return WRITE_OK;
}
