// Reads the header list of AVI files from any bytes: declared list and chunk
// sizes must be checked against the input before they are used.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "common/records/FileMeta.h"
#include "transfer/import/AVIImporter.h"
#include "zqmin/file/zq_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    static bool quiet = [] { return std::freopen("/dev/null", "w", stdout) != nullptr; }();
    (void)quiet;
    std::vector<char> bytes(data, data + size);
    zq_ram_file_class file(bytes.empty() ? nullptr : bytes.data(), int(size), 0);
    FileMeta meta;
    AVIImporter importer;
    importer.import(&meta, &file, "avi");
    return 0;
}
