#pragma once
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "common/digest/UniqueID.h"

// The metadata at the start of a FLAC file: the stream information and the
// Vorbis comment block (a vendor text and NAME=value comments). Never decodes audio.
class VorbisTag {
public:
    static constexpr int VENDOR_MAX = 127;
    static constexpr int FIELD_MAX = 256;   // a comment's name, or its '=' and value, stay below
    static constexpr int STREAM_INFO_SIZE = 34;

    VorbisTag();
    virtual ~VorbisTag();

    // Reads the metadata blocks after the 4-byte "fLaC" mark (which the caller
    // has checked). False when a read fails, including a block that claims more
    // bytes than the stream holds; the stream is then left failed.
    bool read(std::istream& in);

    // Copies the vendor text when there is one; false (out untouched) otherwise.
    bool getVendor(std::string& out) const;
    // Splits comment 'index' at its first '=' into name and value. False for an
    // index out of range, an empty comment, one without '=', a name of FIELD_MAX
    // characters or more or a '=' and value of FIELD_MAX characters or more.
    bool getComment(int index, std::string& name, std::string& value) const;
    // The whole text of comment 'index' ("" for an empty one or out of range).
    std::string getCommentText(int index) const;
    int getCommentCount() const { return int(comments.size()); }

    uint32_t getSampleRate() const { return sampleRate; }
    uint32_t getChannels() const { return channels; }
    uint32_t getBitsPerSample() const { return bitsPerSample; }
    uint64_t getTotalSamples() const { return totalSamples; }
    const UniqueID& getMD5() const { return md5; }

    // The play time as "mm:ss" or "hh:mm:ss"; false (out untouched) when the
    // sample count or the sample rate is 0.
    bool lengthText(std::string& out) const;

private:
    struct Span {
        uint32_t at;
        uint32_t length;            // 0: an empty comment
    };
    void clear();
    void takeStreamInfo(const unsigned char* data);
    void parseComments();

    uint32_t sampleRate;
    uint32_t channels;
    uint32_t bitsPerSample;
    uint64_t totalSamples;
    std::string vendor;
    // The comments point into the comment block, kept whole: a block of many tiny
    // comments then costs a few bytes per comment, not a heap text each.
    std::string block;
    std::vector<Span> comments;
    UniqueID md5;
};
