// The SOCKS5 reply parsers over any bytes: the method choice, the authentication
// reply and the connect reply (head and whole).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "zqmin/proxy/zq_proxy_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int length = size > 64 ? 64 : static_cast<int>(size);
    int method = zq_socks5_method(data, length);
    if (method != -1 && method != 0 && method != 2) abort();
    if (zq_socks5_auth_reply(data, length) && (length < 2 || data[1] != 0)) abort();
    uint16_t port = 0;
    uint32_t ip = 0;
    bool head = zq_socks5_reply_head(data, length);
    bool whole = zq_socks5_reply(data, length, &port, &ip);
    if (whole && (!head || length < ZQ_SOCKS5_REPLY_SIZE)) abort();
    return 0;
}
