// A fetched body read as a whole server list: any bytes are read without fault,
// and a list taken has no more entries than the body has bytes.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/record_fuzz_support.h"
#include "server/ExServerList.h"
#include "server/ServerListFetch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    std::unique_ptr<ExServerList> list(
        ServerListFetch::readWholeList(reinterpret_cast<const char*>(data), static_cast<int>(size)));
    if (!list) return 0;
    fuzzCheck(list->count() <= static_cast<int>(size));
    list->deleteAll();
    return 0;
}
