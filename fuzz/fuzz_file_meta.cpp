// Reads file records from arbitrary bytes: the disk form with its hash sets (and
// the older disk form), the wire form, a peer's hash-set block and a peer's part
// hashes. For the last two the input gives the size and the file hash; with the
// fix-up flag the file hash is made from the part hashes in the input, so that
// the verified path is reached as well.
#include "common/hash/FileHasher.h"
#include "common/records/FileMeta.h"
#include "fuzz/record_fuzz_support.h"

namespace {

struct HashSetInput {
    uint32_t size;
    UniqueID fileHash;
    bool fixUp;
    const uint8_t* rest;
    size_t restSize;
};

// mode byte, u32 size, 16-byte file hash, fix-up byte, then the block.
bool splitHashSetInput(const uint8_t* data, size_t size, bool bigSizes, HashSetInput& out) {
    if (size < 1 + 4 + 16 + 1) return false;
    uint32_t raw = data[1] | data[2] << 8 | data[3] << 16 | static_cast<uint32_t>(data[4]) << 24;
    // Small sizes keep whole blocks within the fuzzer's input lengths.
    out.size = bigSizes ? raw : raw % 50000000u;
    out.fileHash.set(data + 5);
    out.fixUp = data[21] & 1;
    out.rest = data + 22;
    out.restSize = size - 22;
    return true;
}

// The MD4 of the part hashes found at offset in the block, when they are there.
void fixUp(HashSetInput& input, size_t offset) {
    int parts = partCountOf(input.size);
    if (!input.fixUp || parts < 2 || input.restSize < offset + 16 * static_cast<size_t>(parts)) return;
    std::vector<UniqueID> hashes(static_cast<size_t>(parts));
    for (int i = 0; i < parts; i++) hashes[static_cast<size_t>(i)].set(input.rest + offset + 16 * i);
    md4OfHashes(input.fileHash, hashes.data(), parts);
}

void startRecord(FileMeta& record, const HashSetInput& input) {
    record.setSize(input.size);
    record.setFileHash(input.fileHash);
}

FuzzBytes hashSetBytes(FileMeta& record) {
    FuzzWriter out;
    fuzzCheck(record.writeHashSets(out.get()));
    FuzzBytes bytes = out.bytes();
    fuzzCheck(static_cast<int>(bytes.size()) == record.hashSetsSize());
    return bytes;
}

void fuzzHashSets(HashSetInput input) {
    fixUp(input, 1);
    FileMeta record;
    startRecord(record, input);
    FuzzReader in(input.rest, input.restSize);
    record.readHashSets(in.get());
    int parts = record.partCount();
    // Part hashes are only taken when they make the file hash; crumb hashes only
    // beside them.
    if (parts >= 2 && record.hasAllPartHashes()) {
        std::vector<UniqueID> taken(static_cast<size_t>(parts));
        for (int i = 0; i < parts; i++) taken[static_cast<size_t>(i)].copy(*record.getPartHash(i));
        UniqueID combined;
        md4OfHashes(combined, taken.data(), parts);
        fuzzCheck(combined == record.getFileHash());
    }
    if (record.crumbCount() >= 2 && parts >= 2 && !record.hasAllPartHashes())
        fuzzCheck(!record.hasAllCrumbHashes());

    // What was taken is written back and read again the same way.
    FuzzBytes first = hashSetBytes(record);
    FileMeta again;
    startRecord(again, input);
    FuzzReader back(first);
    again.readHashSets(back.get());
    fuzzCheck(back.atEnd());
    fuzzCheck(hashSetBytes(again) == first);

    // A second block never replaces known crumb hashes.
    uint64_t crumb = record.getCrumbHash(0);
    FuzzReader twice(input.rest, input.restSize);
    record.readHashSets(twice.get());
    if (record.crumbCount() >= 2 && crumb) fuzzCheck(record.getCrumbHash(0) == crumb);
}

void fuzzPartHashes(HashSetInput input) {
    fixUp(input, 2);
    FileMeta record;
    startRecord(record, input);
    FuzzReader in(input.rest, input.restSize);
    if (record.readPartHashes(in.get())) {
        fuzzCheck(record.partCount() >= 2 && record.hasAllPartHashes());
        fuzzCheck(in.position() == 2 + 16 * static_cast<int64_t>(record.partCount()));
    } else {
        fuzzCheck(record.partCount() < 2 || !record.hasAllPartHashes());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > k_fuzzMaxInput) return 0;
    int mode = data[0] % 6;
    HashSetInput input;
    switch (mode) {
    case 0:
    case 1: {
        bool disk = mode == 0;
        FuzzReader in(data + 1, size - 1);
        FileMeta record;
        if (!fuzzRead(record, disk, in.get())) return 0;
        checkStable(record, disk);
        FileMeta copy(record);
        fuzzCheck(fuzzWrite(copy, true) == fuzzWrite(record, true));
        break;
    }
    case 2:
    case 3:
        if (splitHashSetInput(data, size, mode == 3, input)) fuzzHashSets(input);
        break;
    default:
        if (splitHashSetInput(data, size, mode == 5, input)) fuzzPartHashes(input);
        break;
    }
    return 0;
}
