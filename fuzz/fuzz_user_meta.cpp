// Reads one user record from arbitrary bytes in the disk or the wire form
// (first byte) and checks that it writes back stably.
#include "common/records/UserMeta.h"
#include "fuzz/record_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > k_fuzzMaxInput) return 0;
    bool disk = data[0] & 1;
    FuzzReader in(data + 1, size - 1);
    UserMeta user;
    int64_t start = in.get()->tell();
    if (!fuzzRead(user, disk, in.get())) return 0;
    // A record from the wire stays within its limits.
    if (!disk) {
        fuzzCheck(static_cast<uint32_t>(user.tagCount()) <= UserMeta::MAX_WIRE_TAGS);
        fuzzCheck(in.get()->tell() - start <= UserMeta::MAX_WIRE_BYTES);
    }
    checkStable(user, disk);
    UserMeta copy(user);
    fuzzCheck(copy.isSameUser(&user));
    fuzzCheck(fuzzWrite(copy, false) == fuzzWrite(user, false));
    user.getName();
    // A kept copy holds the identity and at most the name.
    UserMeta kept;
    kept.assignKept(&user);
    fuzzCheck(kept.isSameUser(&user) && kept.tagCount() <= 1);
    fuzzCheck(zq_strcmp(kept.getName(), user.getName()) == 0);
    return 0;
}
