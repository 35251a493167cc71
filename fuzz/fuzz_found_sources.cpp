// The found-sources body an index server sends (over TCP or UDP), read from
// arbitrary bytes: a refused body yields nothing, an accepted one never holds
// more entries than its bytes carry, and the filter only ever removes entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "server/FoundSources.h"
#include "zqmin/file/zq_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    zq_ram_file_class in(const_cast<uint8_t*>(data), static_cast<int>(size), 0);
    FoundSources found;
    if (!found.read(&in)) {
        if (!found.sources.empty()) abort();
        return 0;
    }
    size_t count = size > 16 ? data[16] : 0;
    if (found.sources.size() != count) abort();
    if (static_cast<size_t>(in.tell()) != 17 + count * FoundSources::ENTRY_SIZE) abort();
    size_t before = found.sources.size();
    found.dropUnusable(size > 0 ? data[0] : 0, 4662);
    if (found.sources.size() > before) abort();
    for (const FoundSources::Source& s : found.sources)
        if (s.clientId == 0 || s.port == 0) abort();
    return 0;
}
