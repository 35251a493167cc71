#include "transfer/import/AVIImporter.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "transfer/import/ImportTags.h"
#include "zqmin/file/zq_file.h"

using namespace import_tags;

namespace {

constexpr uint32_t CHUNK_HEADER = 8;
constexpr uint32_t MAIN_HEADER_SIZE = 56;
constexpr uint32_t STREAM_HEADER_MIN = 36;     // up to and including the length in frames
// Real header lists take a few kilobytes; a larger claim is not read into memory.
constexpr uint32_t HEADER_LIST_MAX = 64u << 20;

uint32_t littleEndian32(const unsigned char* b) {
    return uint32_t(b[3]) << 24 | uint32_t(b[2]) << 16 | uint32_t(b[1]) << 8 | b[0];
}

bool isCode(const unsigned char* bytes, const char* code) { return std::memcmp(bytes, code, 4) == 0; }

// Reads until 'count' bytes are in or the file has no more.
bool readExactly(zq_file* file, void* out, uint32_t count) {
    char* at = static_cast<char*>(out);
    while (count > 0) {
        int piece = count < (1u << 30) ? int(count) : (1 << 30);
        int got = file->read(at, piece);
        if (got <= 0) return false;
        at += got;
        count -= uint32_t(got);
    }
    return true;
}

// Calls visit(code, data, size) for each chunk that fits wholly in the body;
// a chunk that does not fit ends the walk. visit returns false to stop.
template <class Visit>
bool forEachChunk(const unsigned char* body, uint32_t size, Visit visit) {
    uint64_t at = 0;
    while (at + CHUNK_HEADER <= size) {
        uint32_t chunkSize = littleEndian32(body + at + 4);
        if (chunkSize > size - at - CHUNK_HEADER) break;
        if (!visit(body + at, body + at + CHUNK_HEADER, chunkSize)) return false;
        at += CHUNK_HEADER + uint64_t(chunkSize) + (chunkSize & 1);
    }
    return true;
}

}  // namespace

void AVIImporter::walkStreamList(const unsigned char* body, uint32_t size, VideoHeader& video) {
    forEachChunk(body, size, [&](const unsigned char* code, const unsigned char* data, uint32_t chunkSize) {
        // A stream header too short to hold the fields we read is stepped over.
        if (isCode(code, "strh") && chunkSize >= STREAM_HEADER_MIN && isCode(data, "vids")) {
            video.found = true;
            std::memcpy(video.handler, data + 4, 4);
            video.scale = littleEndian32(data + 20);
            video.rate = littleEndian32(data + 24);
            video.length = littleEndian32(data + 32);
        }
        return true;
    });
}

bool AVIImporter::walkHeaderList(const unsigned char* body, uint32_t size, VideoHeader& video) {
    return forEachChunk(body, size, [&](const unsigned char* code, const unsigned char* data, uint32_t chunkSize) {
        if (isCode(code, "avih")) {
            if (chunkSize != MAIN_HEADER_SIZE) {
                std::fputs("AVI header not correct size!\n", stdout);
                std::fflush(stdout);
                return false;
            }
        } else if (isCode(code, "LIST") && chunkSize >= 4 && isCode(data, "strl")) {
            walkStreamList(data + 4, chunkSize - 4, video);
        }
        return true;
    });
}

bool AVIImporter::import(FileMeta* meta, zq_file* file, const char* extension) {
    if (!extensionIn(extension, {"avi", "divx"})) return false;
    unsigned char head[12];
    if (!readExactly(file, head, 12) || !isCode(head, "RIFF") || !isCode(head + 8, "AVI ")) return false;
    if (!readExactly(file, head, 12) || !isCode(head, "LIST") || !isCode(head + 8, "hdrl")) return false;
    uint32_t listSize = littleEndian32(head + 4);
    // The declared size is checked against what the file holds before any allocation.
    int64_t left = file->size() - file->tell();
    if (listSize > HEADER_LIST_MAX || left < 0 || int64_t(listSize) > left) return false;
    std::vector<unsigned char> list(listSize);
    if (listSize > 0 && !readExactly(file, list.data(), listSize)) return false;

    VideoHeader video;
    uint32_t bodySize = listSize >= 4 ? listSize - 4 : 0;
    if (!walkHeaderList(list.data(), bodySize, video)) return false;

    addTypeAndFormat(meta, "Video", extension);
    // Without a video stream header there is no codec to name and no play time.
    if (video.found) {
        char codec[5] = {0, 0, 0, 0, 0};
        std::memcpy(codec, video.handler, 4);
        addText(meta, "codec", codec);
        if (video.rate != 0) {
            double playTime = double(video.length) * double(video.scale) / double(video.rate);
            uint32_t t = playTime >= 4294967295.0 ? 0xFFFFFFFFu : uint32_t(playTime);
            char text[32];
            std::snprintf(text, sizeof text, "%u:%2u", t / 3600, (t / 60) % 60);
            addText(meta, "length", text);
        }
    }
    return true;
}

std::string AVIImporter::waveFormatText(int code) {
    switch (code) {
    case 1: return "PCM";
    case 80: return "MPEG";
    case 85: return "MP3";
    default: {
        char text[48];
        std::snprintf(text, sizeof text, "Unknown format (%d)", code);
        return text;
    }
    }
}
