// "share.dat" over any bytes: the reader must stop cleanly at a string that runs
// past the end, and what it kept must be written and read back to the same list
// (with the incoming directory added when the kept list lacks it).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/record_fuzz_support.h"
#include "transfer/ShareList.h"
#include "transfer/TransferOptions.h"
#include "zqmin/file/zq_file.h"

namespace {

std::vector<std::string> directoriesOf(ShareList& list) {
    LL copies;
    list.getDirectories(&copies);
    std::vector<std::string> out;
    while (zq_str* path = static_cast<zq_str*>(copies.removeAt(0))) {
        out.push_back(path->c_str() ? path->c_str() : "");
        delete path;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > k_fuzzMaxInput) return 0;
    // A directory that exists on every system and never names itself "/".
    static bool ready = (g_transferOptions.setIncomingDir("/tmp"), true);
    (void)ready;
    FuzzReader in(data, size);
    ShareList list;
    list.loadFrom(in.get());
    std::vector<std::string> loaded = directoriesOf(list);
    bool incoming = false;
    for (const std::string& path : loaded) incoming = incoming || ShareList::samePath(path.c_str(), "/tmp");

    FuzzWriter out;
    for (const std::string& path : loaded) zq_write_string(path.c_str(), out.get());
    FuzzBytes bytes = out.bytes();
    FuzzReader back(bytes);
    ShareList again;
    again.loadFrom(back.get());
    if (!incoming) loaded.push_back("/tmp");
    fuzzCheck(directoriesOf(again) == loaded);
    return 0;
}
