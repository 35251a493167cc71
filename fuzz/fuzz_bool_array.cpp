// Reads a bit array from arbitrary bytes (the availability maps of peer
// messages): the count is trusted only to its u16 limit, missing bytes stay
// zero, and what was read writes back to the same form and reads back equal.
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/bits/BoolArray.h"
#include "zqmin/error/zq_error.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/memory/zq_memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    std::vector<uint8_t> copy(data, data + size);
    zq_ram_file_class in(copy.data(), static_cast<int>(copy.size()), 0);
    BoolArray array;
    try {
        array.read(&in);
    } catch (const zq_err&) {
        return 0;  // not even a count
    }
    if (array.getCount() > 0xFFFF) __builtin_trap();
    for (uint32_t i = 0; i < array.getCount(); i += 97) array.set(i, !array.get(i));

    zq_ram_file_class out(nullptr, 0, 256);
    array.write(&out);
    if (out.size() != array.serializedSize()) __builtin_trap();
    std::vector<char> bytes(out.buffer(), out.buffer() + out.size());
    zq_free(out.buffer());

    zq_ram_file_class again(bytes.data(), static_cast<int>(bytes.size()), 0);
    BoolArray back;
    back.read(&again);
    if (back.getCount() != array.getCount() || back.storageSize() != array.storageSize()) __builtin_trap();
    if (array.storageSize() && std::memcmp(back.getStorage(), array.getStorage(), size_t(array.storageSize())) != 0)
        __builtin_trap();
    return 0;
}
