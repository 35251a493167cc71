// Reads a list of records from arbitrary bytes: plain, file or user records
// (first byte), in the disk or the wire form. A short marker or count of the
// disk form raises zq_err to the caller, as loading expects.
#include <memory>

#include "common/meta/MetaList.h"
#include "common/records/FileList.h"
#include "common/records/UserList.h"
#include "fuzz/record_fuzz_support.h"
#include "zqmin/error/zq_error.h"

namespace {

template <class List>
void fuzzList(const uint8_t* data, size_t size, bool disk) {
    FuzzReader in(data, size);
    List list;
    bool read = false;
    try {
        read = fuzzRead(list, disk, in.get());
    } catch (const zq_err&) {
        fuzzCheck(disk);
    }
    if (read) {
        checkStable(list, disk);
        List copy;
        copy.copyFrom(&list);
        fuzzCheck(fuzzWrite(copy, disk) == fuzzWrite(list, disk));
        copy.deleteAll();
    }
    list.deleteAll();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > k_fuzzMaxInput) return 0;
    bool disk = data[0] & 1;
    switch ((data[0] >> 1) % 3) {
    case 0: fuzzList<MetaList>(data + 1, size - 1, disk); break;
    case 1: fuzzList<FileList>(data + 1, size - 1, disk); break;
    default: fuzzList<UserList>(data + 1, size - 1, disk); break;
    }
    return 0;
}
