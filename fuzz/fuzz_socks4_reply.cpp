// The SOCKS4 reply parser over any bytes: accepted only when complete and valid.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "zqmin/proxy/zq_proxy_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint16_t port = 0;
    uint32_t ip = 0;
    int length = size > 64 ? 64 : static_cast<int>(size);
    bool accepted = zq_socks4_reply(data, length, &port, &ip);
    if (accepted && (length < ZQ_SOCKS4_REPLY_SIZE || data[1] != 90)) abort();
    return 0;
}
