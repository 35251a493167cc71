// The HTTP CONNECT reply reader fed one byte at a time, as from the socket: it never
// holds more than its room and ends at the first complete header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "zqmin/proxy/zq_proxy_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zq_http_reply reply;
    for (size_t i = 0; i < size; i++) {
        int outcome = reply.add(static_cast<char>(data[i]));
        if (reply.size() > ZQ_HTTP_REPLY_MAX) abort();
        if (outcome != zq_http_reply::MORE) {
            reply.status();
            break;
        }
    }
    return 0;
}
