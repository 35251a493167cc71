// The reader of search expressions as they arrive from a remote controller or an
// index-server packet, and everything done with what it reads.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/meta/Meta.h"
#include "common/meta/MetaTag.h"
#include "common/meta/OneByteTags.h"
#include "server/Search.h"
#include "server/SearchNode.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/memory/zq_memory.h"

namespace {

std::vector<unsigned char> written(Search& search) {
    zq_ram_file_class out(nullptr, 0, 256);
    std::vector<unsigned char> bytes;
    if (search.write(&out)) {
        const unsigned char* start = reinterpret_cast<const unsigned char*>(out.buffer());
        bytes.assign(start, start + out.tell());
    }
    zq_free(out.buffer());
    return bytes;
}

Meta& sampleRecord() {
    static Meta* record = [] {
        initSpecialTags();
        Meta* r = new Meta();
        r->addTag(MetaTag::makeSpecialTag(ST_NAME, "Some Song.mp3"));
        r->addTag(MetaTag::makeSpecialTag(ST_TYPE, "audio"));
        uint32_t bitrate = 128;
        r->addTag(MetaTag::makeTag(MetaTag::TYPE_INT, "bitrate", &bitrate));
        return r;
    }();
    return *record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<unsigned char> input(data, data + size);
    zq_ram_file_class in(input.data(), static_cast<int>(input.size()), 0);
    Search search;
    if (!search.read(&in)) return 0;

    // What was read writes back at its announced size, and reads back the same.
    std::vector<unsigned char> once = written(search);
    if (static_cast<int>(once.size()) != search.wireSize()) __builtin_trap();
    zq_ram_file_class again(once.data(), static_cast<int>(once.size()), 0);
    Search back;
    if (!back.read(&again) || written(back) != once) __builtin_trap();

    search.matchesRecord(&sampleRecord());
    zq_str text;
    search.toText(text);
    SearchNode* copy = search.getRoot()->clone();
    copy->weight();
    delete copy;
    search.normalise();
    search.matchesRecord(&sampleRecord());
    return 0;
}
