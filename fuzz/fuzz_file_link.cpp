// File and server links typed at the console or sent by a remote controller.
#include <cstddef>
#include <cstdint>
#include <string>

#include "transfer/FileLink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string line(reinterpret_cast<const char*>(data), size);
    FileLink link = FileLink::parse(line.c_str());
    if (link.kind == FileLink::FILE) {
        // The name may join a path: never a separator, never "." or "..".
        const char* name = link.name.c_str();
        std::string text = name ? name : "";
        if (text.empty() || text.find('/') != std::string::npos || text == "." || text == "..") __builtin_trap();
        if (link.size == 0) __builtin_trap();
    }
    if (link.kind == FileLink::SERVER && (link.ip == 0 || link.port == 0)) __builtin_trap();
    (void)link.errorText();
    return 0;
}
