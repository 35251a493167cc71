// Reads a download's ".part.met" record the way the download pool does when it
// resumes the temp directory: the version byte, then the file record. Whatever
// is accepted is written back, read again to the same version and record, and
// the record's name is reduced to one safe path component as the flat-record
// move does. The leading number of a record name is read from the same bytes.
#include <cstring>
#include <string>

#include "common/records/FileMeta.h"
#include "common/text/SafeFileName.h"
#include "download/DLPool.h"
#include "fuzz/record_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > k_fuzzMaxInput) return 0;

    std::string name(reinterpret_cast<const char*>(data), size);
    int number = DLPool::leadingNumber(name.c_str());
    fuzzCheck(number >= 0);

    FuzzReader in(data, size);
    FileMeta record;
    int version = DLPool::readRecord(in.get(), record);
    if (version < 0) return 0;
    fuzzCheck(version == data[0]);

    FuzzWriter out;
    fuzzCheck(out.get()->write_8(static_cast<uint8_t>(version)) == 1);
    fuzzCheck(record.toDisk(out.get()));
    FuzzBytes written = out.bytes();
    FuzzReader back(written);
    FileMeta again;
    fuzzCheck(DLPool::readRecord(back.get(), again) == version);
    fuzzCheck(back.atEnd());
    fuzzCheck(again.getFileHash() == record.getFileHash());
    fuzzCheck(again.getSize() == record.getSize());
    fuzzCheck(std::strcmp(again.getName(), record.getName()) == 0);

    zq_str safe = safeFileName(record.getName());
    fuzzCheck(!safe.is_empty());
    fuzzCheck(std::strchr(safe.c_str(), '/') == nullptr);
    fuzzCheck(safe != "." && safe != "..");
    return 0;
}
