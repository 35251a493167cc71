#pragma once
// Small hand-built media files for the importer tests, and a private directory
// to write them into.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "common/meta/MetaTag.h"
#include "common/records/FileMeta.h"

namespace importtest {

class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/twimport.XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back(0);
        if (mkdtemp(name.data())) dir = name.data();
    }
    ~ScratchDir() {
        std::error_code ignored;
        if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    // Writes the bytes, then (when 'size' is larger) extends the file with a hole
    // up to 'size' bytes, so big fixtures cost no disk space.
    std::string write(const std::string& name, const std::string& bytes, uint64_t size = 0) const {
        std::string where = path(name);
        {
            std::ofstream out(where, std::ios::binary | std::ios::trunc);
            out << bytes;
        }
        if (size > bytes.size()) std::filesystem::resize_file(where, size);
        return where;
    }
    std::string dir;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string be32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[size_t(i)] = char(v >> (24 - 8 * i));
    return s;
}

inline std::string le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[size_t(i)] = char(v >> (8 * i));
    return s;
}

// An MPEG audio frame header: version field (3 MPEG 1, 2 MPEG 2, 0 MPEG 2.5),
// layer field (1 Layer III, 2 Layer II, 3 Layer I), bitrate and sample-rate
// indexes, channel mode, emphasis.
inline uint32_t mpegHeader(int version, int layer, int bitrateIndex, int rateIndex, int mode = 0,
                           int emphasis = 0) {
    return 0xFFE00000u | uint32_t(version) << 19 | uint32_t(layer) << 17 | 1u << 16 |
           uint32_t(bitrateIndex) << 12 | uint32_t(rateIndex) << 10 | uint32_t(mode) << 6 |
           uint32_t(emphasis);
}

// MPEG 1 Layer III, 128 kbit/s, 44,100 Hz, stereo.
inline uint32_t mp3Header128() { return mpegHeader(3, 1, 9, 0); }

// A Xing header: "Xing", the flags (bit 0: frame count present), the frame count.
inline std::string xing(bool withFrames, uint32_t frames) {
    return "Xing" + be32(withFrames ? 0x0F : 0x0E) + be32(frames);
}

// A 128-byte ID3v1 block; a track of -1 makes a version 1.0 block.
inline std::string id3Block(const std::string& title, const std::string& artist, const std::string& album,
                            const std::string& year, const std::string& comment, int track, int genre) {
    std::string b(128, '\0');
    std::memcpy(&b[0], "TAG", 3);
    auto put = [&](size_t at, const std::string& text, size_t room) {
        std::memcpy(&b[at], text.data(), text.size() < room ? text.size() : room);
    };
    put(3, title, 30);
    put(33, artist, 30);
    put(63, album, 30);
    put(93, year, 4);
    put(97, comment, track >= 0 ? 28 : 30);
    if (track >= 0) b[126] = char(track);
    b[127] = char(genre);
    return b;
}

// A FLAC metadata block: header byte (last flag, type), 24-bit length, data.
inline std::string flacBlock(bool last, int type, const std::string& data, uint32_t claimed = 0xFFFFFFFF) {
    uint32_t length = claimed == 0xFFFFFFFF ? uint32_t(data.size()) : claimed;
    std::string b;
    b += char((last ? 0x80 : 0) | type);
    b += char(length >> 16);
    b += char(length >> 8);
    b += char(length);
    return b + data;
}

inline std::string streamInfo(uint32_t rate, uint32_t channels, uint32_t bits, uint64_t samples,
                              const std::string& md5 = std::string(16, '\0')) {
    std::string d(10, '\x10');      // block and frame sizes, not kept
    uint32_t word = rate << 12 | (channels - 1) << 9 | (bits - 1) << 4 | uint32_t(samples >> 32 & 15);
    d += be32(word);
    d += be32(uint32_t(samples));
    d += md5;
    return d;
}

inline std::string vorbisComments(const std::string& vendor, const std::vector<std::string>& comments) {
    std::string d = le32(uint32_t(vendor.size())) + vendor + le32(uint32_t(comments.size()));
    for (const std::string& c : comments) d += le32(uint32_t(c.size())) + c;
    return d;
}

// A RIFF chunk with its pad byte.
inline std::string chunk(const std::string& code, const std::string& data) {
    std::string c = code + le32(uint32_t(data.size())) + data;
    if (data.size() & 1) c += '\0';
    return c;
}

inline std::string list(const std::string& type, const std::string& body) { return chunk("LIST", type + body); }

// A video stream header: "vids", handler, scale at 20, rate at 24, length at 32.
inline std::string videoStreamHeader(const std::string& handler, uint32_t scale, uint32_t rate,
                                     uint32_t length, size_t size = 56) {
    std::string d(size, '\0');
    std::memcpy(&d[0], "vids", 4);
    std::memcpy(&d[4], handler.data(), 4);
    auto put = [&](size_t at, uint32_t v) { if (at + 4 <= d.size()) std::memcpy(&d[at], le32(v).data(), 4); };
    put(20, scale);
    put(24, rate);
    put(32, length);
    return d;
}

// A whole AVI file around a header-list body, with a movie list after it.
inline std::string aviFile(const std::string& headerBody) {
    std::string body = "AVI " + list("hdrl", headerBody) + list("movi", "");
    return "RIFF" + le32(uint32_t(body.size())) + body;
}

// The tags of a record in order, as (name, text); the special Type and Format
// tags by those names.
inline std::vector<std::pair<std::string, std::string>> tagsOf(FileMeta& meta) {
    std::vector<std::pair<std::string, std::string>> out;
    LLNode* cursor = nullptr;
    while (MetaTag* tag = static_cast<MetaTag*>(LL::nextElement(meta.getTagList(), cursor))) {
        std::string name;
        switch (tag->getSpecialId()) {
        case 0: name = tag->getName() ? tag->getName() : ""; break;
        case 1: name = "Name"; break;
        case 3: name = "Type"; break;
        case 4: name = "Format"; break;
        default: name = "special " + std::to_string(tag->getSpecialId());
        }
        char text[300];
        tag->toText(text, sizeof text);
        out.emplace_back(name, text);
    }
    return out;
}

}  // namespace importtest
