// Reads MPEG audio files and ID3v1 tags from any bytes: the ID3v2 tags skipped
// at the start, the frame search, the Xing header and the tag block must never
// read outside the input, and the
// figures derived from them must stay defined.
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

#include "transfer/import/Id3v1Tag.h"
#include "transfer/import/MpegAudioInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 300000) return 0;
    std::string bytes(reinterpret_cast<const char*>(data), size);
    std::istringstream in(bytes);
    MpegAudioInfo info;
    int result = info.read(in);
    volatile uint64_t sink = info.bitrate() + info.seconds() + info.sampleRate() + info.samplesPerFrame();
    (void)sink;
    std::string texts = info.lengthText() + info.versionLayerText() + info.channelModeText() + info.genreText();
    if (result == MpegAudioInfo::READ_OK && !MpegAudioInfo::isValidHeader(info.frameHeader())) __builtin_trap();
    // The ID3v2 tags skipped lie inside the file, with audio after them.
    if (result == MpegAudioInfo::READ_OK && info.id3v2Bytes() + 4 > info.fileSize()) __builtin_trap();

    // The tag block alone: whatever parses must build back into a tag that parses
    // to the same texts.
    if (size >= size_t(Id3v1Tag::BLOCK_SIZE)) {
        Id3v1Tag tag;
        if (tag.parse(data)) {
            unsigned char block[Id3v1Tag::BLOCK_SIZE];
            tag.build(block);
            Id3v1Tag again;
            if (!again.parse(block) || again.title != tag.title || again.artist != tag.artist ||
                again.album != tag.album || again.genre != tag.genre)
                __builtin_trap();
        }
    }
    return 0;
}
