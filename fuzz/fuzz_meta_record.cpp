// Reads one plain record from arbitrary bytes in the disk or the wire form
// (first byte), checks that it writes back stably, and runs every getter over
// its tags: none may write, and a tag of the wrong kind counts as absent.
#include <cstring>

#include "common/meta/Meta.h"
#include "common/meta/MetaTag.h"
#include "common/meta/OneByteTags.h"
#include "fuzz/record_fuzz_support.h"

namespace {

void askEverything(Meta& record) {
    FuzzBytes before = fuzzWrite(record, true);
    char text[64];
    fuzzCheck(record.getName() != nullptr);
    record.getSize();
    for (int id = -2; id < SPECIAL_TAG_COUNT + 2; id++) {
        record.getSpecialInt(id);
        record.getSpecialTagValue(id);
        record.getSpecialTagText(id, text, sizeof text);
        fuzzCheck(memchr(text, 0, sizeof text) != nullptr);
    }
    LLNode* cursor = nullptr;
    while (MetaTag* tag = static_cast<MetaTag*>(LL::nextElement(record.getTagList(), cursor))) {
        const char* name = tag->getName();
        uint32_t number = 0;
        record.lookupInt(name, &number);
        record.getInt(name);
        record.getFloat(name);
        record.getTagValue(name);
        record.getTagText(name, text, 5);
        fuzzCheck(memchr(text, 0, 5) != nullptr);
    }
    // Asking changed nothing.
    fuzzCheck(fuzzWrite(record, true) == before);

    // Setting a special tag over one of another kind leaves one of the right kind.
    uint32_t size = 1234;
    record.setSize(size);
    fuzzCheck(record.getSize() == size);
    record.setName("fuzz");
    fuzzCheck(strcmp(record.getName(), "fuzz") == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > k_fuzzMaxInput) return 0;
    bool disk = data[0] & 1;
    FuzzReader in(data + 1, size - 1);
    Meta record;
    if (!fuzzRead(record, disk, in.get())) return 0;
    checkStable(record, disk);
    askEverything(record);
    return 0;
}
