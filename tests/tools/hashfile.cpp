// Prints every hash the client computes for a file, for comparison with an
// independent model: the incremental record hashing (file hash, part hashes,
// crumb hashes) and the whole-file hashing used at completion.
#include <cstdio>

#include "common/hash/FileHasher.h"
#include "common/list/LL.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: hashfile <path>\n");
        return 2;
    }
    FileHashJob job;
    if (!job.open(argv[1])) {
        std::printf("error %s\n", job.errorText());
        return 1;
    }
    int steps = 0;
    int more;
    while ((more = job.step()) == 1) ++steps;
    if (more < 0) {
        std::printf("error %s\n", job.errorText());
        return 1;
    }
    ++steps;
    std::printf("size %llu\nparts %d\ncrumbs %d\nsteps %d\n", (unsigned long long)job.size, job.partCount,
                job.crumbCount, steps);
    std::printf("filehash %s\n", job.fileHash.toHex().c_str());
    for (size_t i = 0; i < job.partHashes.size(); ++i) std::printf("part %zu %s\n", i, job.partHashes[i].toHex().c_str());
    for (size_t i = 0; i < job.crumbHashes.size(); ++i)
        std::printf("crumb %zu %016llx\n", i, (unsigned long long)__builtin_bswap64(job.crumbHashes[i]));

    LL parts;
    UniqueID whole;
    int count = 0;
    bool ok = hashFile(whole, argv[1], PART_SIZE_UNITS, &parts);
    LLNode* cursor = nullptr;
    while (void* e = LL::nextElement(&parts, cursor)) {
        ++count;
        delete static_cast<UniqueID*>(e);
    }
    std::printf("wholefile %s %s %d\n", ok ? "ok" : "failed", whole.toHex().c_str(), count);
    return 0;
}
