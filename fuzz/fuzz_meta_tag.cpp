// Reads tags one after another from arbitrary bytes, as every record reader does;
// each tag read is written back, read again and cloned, and its text is taken
// into buffers of every small length.
#include <cstring>
#include <memory>

#include "common/meta/MetaTag.h"
#include "fuzz/record_fuzz_support.h"

namespace {

FuzzBytes tagBytes(MetaTag& tag) {
    FuzzWriter out;
    fuzzCheck(tag.toBytes(out.get()));
    return out.bytes();
}

void checkTag(MetaTag& tag) {
    FuzzBytes first = tagBytes(tag);
    fuzzCheck(tag.size() == static_cast<int>(first.size()));
    FuzzReader in(first);
    std::unique_ptr<MetaTag> again(MetaTag::readTag(in.get()));
    fuzzCheck(again != nullptr && in.atEnd());
    fuzzCheck(tagBytes(*again) == first);
    fuzzCheck(again->getSpecialId() == tag.getSpecialId());
    std::unique_ptr<MetaTag> copy(tag.clone());
    fuzzCheck(tagBytes(*copy) == first);

    // The text always ends inside the buffer.
    char text[260];
    for (int len = 1; len < 40; len++) {
        memset(text, 'X', sizeof text);
        tag.toText(text, len);
        fuzzCheck(memchr(text, 0, static_cast<size_t>(len)) != nullptr);
    }
    tag.toText(text, 0);
    fuzzCheck(tag.label() != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > k_fuzzMaxInput) return 0;
    FuzzReader in(data, size);
    while (!in.atEnd()) {
        std::unique_ptr<MetaTag> tag(MetaTag::readTag(in.get()));
        if (!tag) break;
        checkTag(*tag);
    }
    return 0;
}
