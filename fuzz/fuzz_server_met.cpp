// Reads server records from arbitrary bytes: a whole "server.met" (the pool's
// list in its disk form) or one record in the wire form a server identifies
// itself with (first byte). Whatever is accepted must write back stably.
#include "fuzz/record_fuzz_support.h"
#include "server/ExServerList.h"
#include "server/ServerMeta.h"
#include "zqmin/error/zq_error.h"

namespace {

void fuzzServerMet(const uint8_t* data, size_t size) {
    FuzzReader in(data, size);
    ExServerList list;
    bool read = false;
    try {
        read = list.fromDisk(in.get());
    } catch (const zq_err&) {
        // Only a short marker or list count reaches here, as loading expects.
    }
    if (read) {
        checkStable(list, true);
        ExServerList copy;
        copy.copyFrom(&list);
        fuzzCheck(fuzzWrite(copy, true) == fuzzWrite(list, true));
        copy.deleteAll();
    }
    list.deleteAll();
}

void fuzzServerIdent(const uint8_t* data, size_t size) {
    FuzzReader in(data, size);
    ServerMeta server;
    if (!server.fromNetwork(in.get())) return;
    checkStable(server, false);
    zq_str name;
    server.displayName(name);
    server.setPing(static_cast<int32_t>(server.ip));
    server.setPref(static_cast<int32_t>(server.port) - 3);
    fuzzCheck(fuzzWrite(server, false).size() == static_cast<size_t>(server.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > k_fuzzMaxInput) return 0;
    if (data[0] & 1) fuzzServerMet(data + 1, size - 1);
    else fuzzServerIdent(data + 1, size - 1);
    return 0;
}
