/*
 * Walks the metadata blocks of a FLAC stream from its front, keeping the stream information and
 * the first comment block, where the walk ends. Every read goes through one bounds-checked helper,
 * so a length taken from the file is compared with the stream size before it is used. Comments are
 * stored as positions inside the raw block and are cut into texts when asked for. Reading starts
 * by clearing the object, so one object can serve several files in turn.
 */
#include "transfer/import/VorbisTag.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int TYPE_STREAM_INFO = 0;
constexpr int TYPE_VORBIS_COMMENT = 4;
constexpr int BLOCK_HEADER_SIZE = 4;

// FLAC's own fields are big-endian, while the lengths inside the comment block are little-endian,
// hence two readers. The casts come before the shifts because a byte of 128 or more shifted by 24
// would overflow an int.
uint32_t bigEndian32(const unsigned char* b) {
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

uint32_t littleEndian32(const unsigned char* b) {
    return uint32_t(b[3]) << 24 | uint32_t(b[2]) << 16 | uint32_t(b[1]) << 8 | b[0];
}

// Reads exactly 'count' bytes at 'at' when the stream holds them; otherwise
// reads nothing and marks the stream failed, so that callers see a failed read.
bool readAt(std::istream& in, uint64_t at, uint64_t streamSize, char* out, uint32_t count) {
    // The position is tested first so that the subtraction cannot wrap, and count is compared with
    // the remainder because a sum of the two could exceed the range.
    if (at > streamSize || count > streamSize - at) {
        in.setstate(std::ios::failbit);
        return false;
    }
    in.seekg(std::streamoff(at));
    in.read(out, std::streamsize(count));
    return in.good() && in.gcount() == std::streamsize(count);
}

}  // namespace

VorbisTag::VorbisTag() { clear(); }

VorbisTag::~VorbisTag() {}

void VorbisTag::clear() {
    sampleRate = channels = bitsPerSample = 0;
    totalSamples = 0;
    vendor.clear();
    block.clear();
    comments.clear();
    md5 = UniqueID();
}

bool VorbisTag::read(std::istream& in) {
    clear();
    if (!in.good()) return false;
    in.seekg(0, std::ios::end);
    std::streamoff end = in.tellg();
    if (end < 0) {
        in.setstate(std::ios::failbit);
        return false;
    }
    uint64_t streamSize = uint64_t(end);
    uint64_t position = 4;
    for (;;) {
        unsigned char head[BLOCK_HEADER_SIZE];
        if (!readAt(in, position, streamSize, reinterpret_cast<char*>(head), sizeof head)) return false;
        position += BLOCK_HEADER_SIZE;
        // The top bit marks the last block and the other seven give the type: 0x84 is a final
        // comment block.
        bool last = (head[0] & 0x80) != 0;
        int type = head[0] & 0x7F;
        uint32_t length = uint32_t(head[1]) << 16 | uint32_t(head[2]) << 8 | head[3];
        if (type == TYPE_STREAM_INFO) {
            // Only the first 34 bytes hold anything we keep, but the whole block
            // must be there, as for any block we read.
            if (position > streamSize || length > streamSize - position) {
                in.setstate(std::ios::failbit);
                return false;
            }
            // A shorter block is passed over without an error, and the stream fields stay 0.
            if (length >= uint32_t(STREAM_INFO_SIZE)) {
                unsigned char info[STREAM_INFO_SIZE];
                if (!readAt(in, position, streamSize, reinterpret_cast<char*>(info), sizeof info))
                    return false;
                takeStreamInfo(info);
            }
        } else if (type == TYPE_VORBIS_COMMENT) {
            // The length is at most 2^24 - 1 and checked against the stream
            // before anything is allocated.
            if (position > streamSize || length > streamSize - position) {
                in.setstate(std::ios::failbit);
                return false;
            }
            block.assign(length, '\0');
            if (!readAt(in, position, streamSize, block.data(), length)) {
                block.clear();
                return false;
            }
            parseComments();
            return true;
        }
        // Blocks of other types are skipped unread, so their length is not checked: one that
        // claims to run past the end finishes the walk here with success.
        position += length;
        if (last || position >= streamSize) return true;
    }
}

void VorbisTag::takeStreamInfo(const unsigned char* data) {
    // Four fields share this word: 20 bits of sample rate, 3 of channels less one, 5 of bits per
    // sample less one, and the top 4 of the 36-bit sample count. For example 0x0AC442F0 gives
    // 44100 Hz, 2 channels and 16 bits.
    uint32_t word = bigEndian32(data + 10);
    sampleRate = word >> 12;
    channels = ((word >> 9) & 7) + 1;
    bitsPerSample = ((word >> 4) & 31) + 1;
    totalSamples = uint64_t(word & 15) << 32 | bigEndian32(data + 14);
    md5.set(data + 18);
}

// Cut-off data is no failure: parsing stops at the first length that does not fit and keeps what
// it has found. Throughout, at never exceeds size, so size - at cannot wrap.
void VorbisTag::parseComments() {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(block.data());
    uint64_t size = block.size();
    uint64_t at = 0;
    if (size - at < 4) return;
    uint32_t vendorLength = littleEndian32(bytes + at);
    at += 4;
    if (vendorLength > size - at) return;
    if (vendorLength > 0) {
        uint32_t kept = vendorLength < uint32_t(VENDOR_MAX) ? vendorLength : uint32_t(VENDOR_MAX);
        vendor.assign(reinterpret_cast<const char*>(bytes + at), kept);
        vendor.resize(std::strlen(vendor.c_str()));     // a text ends at a zero byte
    }
    // Moves on by the full length, even when only the first VENDOR_MAX bytes were kept.
    at += vendorLength;
    if (size - at < 4) return;
    uint32_t count = littleEndian32(bytes + at);
    at += 4;
    // Each comment takes at least its 4-byte length, so the block bounds the count
    // before anything is reserved.
    uint64_t room = (size - at) / 4;
    // With 40 bytes left, a claimed count of a million reserves 10 entries.
    comments.reserve(size_t(count < room ? count : room));
    for (uint32_t i = 0; i < count; ++i) {
        if (size - at < 4) return;
        uint32_t length = littleEndian32(bytes + at);
        at += 4;
        if (length > size - at) return;
        comments.push_back(Span{uint32_t(at), length});
        at += length;
    }
}

bool VorbisTag::getVendor(std::string& out) const {
    if (vendor.empty()) return false;
    out = vendor;
    return true;
}

std::string VorbisTag::getCommentText(int index) const {
    if (index < 0 || index >= int(comments.size())) return std::string();
    const Span& span = comments[size_t(index)];
    return block.substr(span.at, span.length);
}

bool VorbisTag::getComment(int index, std::string& name, std::string& value) const {
    if (index < 0 || index >= int(comments.size())) return false;
    const Span& span = comments[size_t(index)];
    if (span.length == 0) return false;
    std::string text = block.substr(span.at, span.length);
    size_t equals = text.find('=');
    if (equals == std::string::npos) return false;
    // The second test counts the '=' too, so a value has at most 254 characters and a name 255.
    if (equals >= size_t(FIELD_MAX) || text.size() - equals >= size_t(FIELD_MAX)) return false;
    name = text.substr(0, equals);
    value = text.substr(equals + 1);
    // Both are texts: a zero byte ends them.
    name.resize(std::strlen(name.c_str()));
    value.resize(std::strlen(value.c_str()));
    return true;
}

bool VorbisTag::lengthText(std::string& out) const {
    if (totalSamples == 0 || sampleRate == 0) return false;
    // Part seconds are dropped: 11245500 samples at 44100 Hz make 255 seconds, shown as "04:15".
    unsigned long long t = totalSamples / sampleRate;
    unsigned long long h = t / 3600, m = (t / 60) % 60, s = t % 60;
    char text[64];
    if (h == 0) std::snprintf(text, sizeof text, "%02llu:%02llu", m, s);
    else std::snprintf(text, sizeof text, "%02llu:%02llu:%02llu", h, m, s);
    out = text;
    return true;
}
