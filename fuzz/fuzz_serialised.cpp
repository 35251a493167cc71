// Reads serialised strings and little-endian integers from arbitrary bytes, the
// way every saved file and packet is read: a bad length must fail cleanly.
#include <cstdint>
#include <vector>

#include "zqmin/error/zq_error.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/memory/zq_memory.h"
#include "zqmin/string/zq_str.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    std::vector<uint8_t> copy(data, data + size);
    zq_ram_file_class file(copy.data(), static_cast<int>(copy.size()), 0);
    try {
        while (file.tell() < file.size()) {
            switch (file.read_8() % 6) {
            case 0: { char* text = nullptr; zq_read_string(text, &file); zq_free(text); break; }
            case 1: { zq_str text; zq_read_string_max(text, 40, &file); break; }
            case 2: { char* text = nullptr; zq_read_fixed_string(text, &file, file.read_8()); zq_free(text); break; }
            case 3: file.read_16(); break;
            case 4: file.read_32(); break;
            default: file.read_64(); break;
            }
        }
    } catch (const zq_err&) {
    }
    return 0;
}
