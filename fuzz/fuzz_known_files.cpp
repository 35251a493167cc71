// "known.met" read into the packed known files from any bytes: a short marker
// or count raises zq_err, as loading expects; what was kept is written as a
// record list that a list reads to the same count, that reads back into the
// packed form to the same bytes, and whose every entry comes back as a record
// found again under its own name and hash.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/records/FileList.h"
#include "common/records/FileMeta.h"
#include "fuzz/record_fuzz_support.h"
#include "transfer/KnownFiles.h"
#include "zqmin/error/zq_error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > k_fuzzMaxInput) return 0;
    FuzzReader in(data, size);
    KnownFiles known;
    int seen = 0;
    try {
        // Every other record is left out, as a damaged one is.
        known.loadFrom(in.get(), [&](FileMeta&) { return seen++ % 2 == 0; });
    } catch (const zq_err&) {
    }
    std::vector<char> bytes = known.diskForm();
    fuzzCheck(bytes.size() >= 5);
    FuzzBytes form(bytes.begin(), bytes.end());

    FileList list;
    FuzzReader listIn(form);
    fuzzCheck(list.fromDisk(listIn.get()));
    fuzzCheck(list.count() == known.count());
    list.deleteAll();

    KnownFiles again;
    FuzzReader againIn(form);
    fuzzCheck(again.loadFrom(againIn.get(), [](FileMeta&) { return true; }));
    fuzzCheck(again.diskForm() == bytes);

    KnownFiles::Guard guard(known);
    std::vector<KnownFiles::Id> ids;
    for (KnownFiles::Id id = 0; id < guard.count(); id++) {
        std::unique_ptr<FileMeta> record(guard.copyOf(id));
        fuzzCheck(record != nullptr);
        fuzzCheck(record->getFileHash() == guard.hashOf(id) && record->getSize() == guard.sizeOf(id));
        guard.collectByName(record->getName(), ids);
        fuzzCheck(std::find(ids.begin(), ids.end(), id) != ids.end());
        guard.collectByHash(record->getFileHash(), ids);
        fuzzCheck(std::find(ids.begin(), ids.end(), id) != ids.end());
    }
    return 0;
}
