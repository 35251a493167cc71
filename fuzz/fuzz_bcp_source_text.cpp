// Peer sources given as "bcp://" text (from a remote controller or a link).
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/records/UserMeta.h"
#include "download/sources/BcpSourceText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    UserMeta user;
    if (parseBcpSourceText(text.c_str(), user)) {
        // Either a direct address with a port, or a server with a port.
        if (user.port == 0 && user.serverPort == 0) __builtin_trap();
        if (!isBcpSourceText(text.c_str())) __builtin_trap();
    }
    return 0;
}
