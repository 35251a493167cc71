// Reads a part request's body from any bytes: a body shorter than the file hash
// and six offsets must be refused before anything is read past its end.
#include <cstdint>
#include <vector>

#include "transfer/UploadPool.h"
#include "zqmin/file/zq_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    std::vector<char> bytes(data, data + size);
    zq_ram_file_class file(bytes.empty() ? nullptr : bytes.data(), int(size), 0);
    PartRequest request;
    bool whole = UploadPool::readPartRequest(&file, request);
    if (whole != (size >= static_cast<size_t>(UploadPool::PART_REQUEST_SIZE))) __builtin_trap();
    return 0;
}
