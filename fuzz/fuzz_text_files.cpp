// Reads arbitrary bytes as the two plain-text files the client takes from its
// directory: "filters.txt" (then filters a record with the words read) and a
// language file. The bytes go through a private file, as the readers take paths.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/records/FileMeta.h"
#include "common/strings/StringTable.h"
#include "core/FilterMaster.h"
#include "quiet_ui.h"

namespace {

std::string scratchPath() {
    static const std::string path = "/tmp/tarnwick-fuzz-text-" + std::to_string(getpid());
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    static FuzzQuietUI quiet;
    g_uiGateway = &quiet;
    const std::string path = scratchPath();
    FILE* out = fopen(path.c_str(), "wb");
    if (!out) return 0;
    fwrite(data, 1, size, out);
    fclose(out);

    FilterMaster filter;
    filter.load(path.c_str());
    FileMeta record;
    record.setName("Some Record Name.mp3");
    filter.matches(&record);
    zq_str text;
    filter.getText(text);

    StringTable table;
    table.load(path.c_str());
    for (int i = 0; i < table.getCount(); ++i) table.get(i);

    unlink(path.c_str());
    return 0;
}
