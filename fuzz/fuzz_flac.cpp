// Reads FLAC metadata (stream information and Vorbis comments) from any bytes
// after the "fLaC" mark: every block and comment length must be bounded by what
// the input holds, and every comment must split without reading past its end.
#include <cstdint>
#include <sstream>
#include <string>

#include "transfer/import/FlacImporter.h"
#include "transfer/import/VorbisTag.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    std::istringstream in("fLaC" + std::string(reinterpret_cast<const char*>(data), size));
    VorbisTag tag;
    tag.read(in);
    if (uint64_t(tag.getCommentCount()) * 4 > size) __builtin_trap();
    std::string vendor, length;
    tag.getVendor(vendor);
    tag.lengthText(length);
    if (vendor.size() > size_t(VorbisTag::VENDOR_MAX)) __builtin_trap();
    for (int i = 0; i < tag.getCommentCount(); ++i) {
        std::string name, value, tagName;
        if (tag.getComment(i, name, value)) {
            if (name.size() >= size_t(VorbisTag::FIELD_MAX) || value.size() >= size_t(VorbisTag::FIELD_MAX))
                __builtin_trap();
            FlacImporter::tagName(name, tagName);
        }
        if (tag.getCommentText(i).size() > size) __builtin_trap();
    }
    return 0;
}
