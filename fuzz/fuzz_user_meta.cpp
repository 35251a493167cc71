// Reads one user record from arbitrary bytes in the disk or the wire form
// (first byte) and checks that it writes back stably.
#include "common/records/UserMeta.h"
#include "fuzz/record_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > k_fuzzMaxInput) return 0;
    bool disk = data[0] & 1;
    FuzzReader in(data + 1, size - 1);
    UserMeta user;
    if (!fuzzRead(user, disk, in.get())) return 0;
    checkStable(user, disk);
    UserMeta copy(user);
    fuzzCheck(copy.isSameUser(&user));
    fuzzCheck(fuzzWrite(copy, false) == fuzzWrite(user, false));
    user.getName();
    return 0;
}
