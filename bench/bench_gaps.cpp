// Times what a download does with its gap list against the number of gaps
// (1,000 to 100,000) and the file size (up to 3.9 GB), on a sparse data file in
// a private temp directory, with part and crumb hashes known:
//  - the block check: writing one block inside a gap (which completes no crumb)
//    and checking what it touched, per block;
//  - the record save: building the ".part.met" record with its gap tags and
//    writing it safely, per save;
// and beside each, reference figures measured in the same run: a memcpy of the
// block, a linear pass over the gaps (what any walk of the list costs), and the
// check every block used to make (one locked scan of the gaps per part of the
// file, before any hashing), and the old way of setting the gap tags (a search
// of the tag list per gap; only up to 10,000 gaps, it grows with their square).
// Usage: bench_gaps [temp directory]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/digest/MD4.h"
#include "common/digest/UniqueID.h"
#include "common/hash/FileHasher.h"
#include "common/meta/MetaTag.h"
#include "common/records/FileMeta.h"
#include "download/partial/PartialFile.h"
#include "download/partial/PartialFileContext.h"
#include "zqmin/file/zq_file.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t BLOCK = 10240;
constexpr int BLOCKS_TIMED = 2000;
constexpr int SAVES_TIMED = 3;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

class BenchContext : public PartialFileContext {
public:
    explicit BenchContext(std::string directory) : temp(std::move(directory)) {}
    zq_str tempDirectory() override { return zq_str(temp.c_str()); }
    zq_str incomingDirectory() override { return zq_str(temp.c_str()); }
    bool keepCorrupted() override { return true; }
    void addShared(FileMeta* record) override { delete record; }
    void removeShared(const UniqueID&) override {}
    bool setSharedPath(const UniqueID&, const char*, uint32_t) override { return true; }
    void announceCrumb(const UniqueID&, uint32_t) override {}
    void publish() override {}
    bool isPaused() override { return false; }
    void progressInit(PartialFile*) override {}
    void gotCrumb(uint32_t) override {}
    void resetCrumb(uint32_t) override {}

    std::string temp;
};

// A record of that size whose part hashes combine to its file hash and which
// has crumb hashes: everything the checks look at is known.
FileMeta* recordOf(uint32_t size) {
    int parts = partCountOf(size), crumbs = crumbCountOf(size);
    std::vector<unsigned char> block;
    std::vector<UniqueID> partHashes(static_cast<size_t>(parts));
    MD4Context combined;
    for (int k = 0; k < parts; k++) {
        md4String(partHashes[size_t(k)], std::to_string(k).c_str());
        combined.update(partHashes[size_t(k)].bytes(), 16);
    }
    UniqueID fileHash;
    md4FinalInto(combined, fileHash);
    if (parts >= 2) {
        block.push_back(1);
        for (const UniqueID& hash : partHashes) block.insert(block.end(), hash.bytes(), hash.bytes() + 16);
    }
    if (crumbs >= 2) {
        block.push_back(1);
        block.insert(block.end(), size_t(crumbs) * 8, 0x33);
    }
    FileMeta* record = new FileMeta();
    record->setName("bench.bin");
    record->setSize(size);
    record->setFileHash(parts == 1 ? partHashes[0] : fileHash);
    zq_ram_file_class in(block.data(), int(block.size()), 0);
    if (!record->readHashSets(&in)) fprintf(stderr, "hash set not taken\n");
    return record;
}

// count gaps spread evenly over the file, each of the given length.
std::vector<Gap> spreadGaps(uint32_t size, uint32_t count, uint32_t& length) {
    uint32_t stride = size / count;
    length = stride / 2 < 30000 ? stride / 2 : 30000;
    std::vector<Gap> gaps;
    for (uint32_t g = 0; g < count; g++) gaps.push_back(Gap{g * stride, g * stride + length});
    return gaps;
}

struct Figures {
    double blockUs, scanUs, passUs, memcpyUs, saveMs, oldTagsMs;
};

Figures measure(const std::string& temp, uint32_t size, uint32_t gapCount) {
    Figures out{};
    BenchContext context(temp);
    std::unique_ptr<FileMeta> record(recordOf(size));
    PartialFile* file = new PartialFile(nullptr, &context);
    file->addRef();
    if (!file->createNew(record.get())) {
        fprintf(stderr, "can't create the partial file in %s\n", temp.c_str());
        exit(1);
    }
    uint32_t length = 0;
    std::vector<Gap> gaps = spreadGaps(size, gapCount, length);
    file->clear();
    for (const Gap& gap : gaps) file->append(gap);
    uint32_t piece = length / 2 < BLOCK ? length / 2 : BLOCK;
    std::vector<unsigned char> data(BLOCK, 0x5A), copy(BLOCK);

    // The block check: each block inside another gap, never completing a crumb.
    Clock::time_point start = Clock::now();
    for (int i = 0; i < BLOCKS_TIMED; i++) {
        const Gap& gap = gaps[size_t(i) * gaps.size() / BLOCKS_TIMED];
        zq_ram_file_class stream(data.data(), int(piece), 0);
        file->writeBlock(&stream, gap.start, gap.start + piece);
    }
    out.blockUs = secondsSince(start) * 1e6 / BLOCKS_TIMED;

    // The previous check's floor: one scan of the gaps for every part.
    start = Clock::now();
    int rounds = 20, hits = 0;
    for (int r = 0; r < rounds; r++)
        for (int k = 0; k < file->getPartCount(); k++) {
            uint32_t a, b;
            file->partRange(k, a, b);
            hits += file->overlaps(a, b) ? 1 : 0;
        }
    out.scanUs = secondsSince(start) * 1e6 / rounds;

    // References: a linear pass over the gaps, and a memcpy of the block.
    std::vector<Gap> now = file->gaps();
    start = Clock::now();
    uint64_t missing = 0;
    for (int r = 0; r < rounds; r++)
        for (const Gap& gap : now) missing += gap.length() + uint64_t(hits & 1);
    out.passUs = secondsSince(start) * 1e6 / rounds;
    start = Clock::now();
    for (int r = 0; r < 10000; r++) {
        memcpy(copy.data(), data.data(), piece);
        data[size_t(r) % piece] ^= copy[size_t(r * 7) % piece];
    }
    out.memcpyUs = secondsSince(start) * 1e6 / 10000;

    // The record save.
    start = Clock::now();
    for (int i = 0; i < SAVES_TIMED; i++) file->saveMet(nullptr);
    out.saveMs = secondsSince(start) * 1e3 / SAVES_TIMED;

    // The old way of setting the gap tags: a search of the tag list for each.
    out.oldTagsMs = -1;
    if (gapCount <= 10000) {
        FileMeta tags(*file->getFileMeta());
        start = Clock::now();
        for (size_t g = 0; g < now.size(); g++) {
            std::string startName = std::string(1, char(9)) + std::to_string(g);
            std::string endName = std::string(1, char(10)) + std::to_string(g);
            tags.setTag(startName.c_str(), &now[g].start, MetaTag::TYPE_INT);
            tags.setTag(endName.c_str(), &now[g].end, MetaTag::TYPE_INT);
        }
        out.oldTagsMs = secondsSince(start) * 1e3;
    }
    if (missing == 0) fprintf(stderr, "no gap left\n");
    file->cancel();
    file->release();
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::string temp = argc > 1 ? argv[1] : std::filesystem::temp_directory_path().string() + "/bench_gaps";
    std::filesystem::create_directories(temp);
    const uint32_t sizes[] = {100000000u, 1000000000u, 3900000000u};
    const uint32_t counts[] = {1000u, 10000u, 100000u};
    printf("%-12s %8s | %12s %14s | %12s %12s | %10s %14s\n", "file size", "gaps", "block us", "all-parts us",
           "gap pass us", "memcpy us", "save ms", "old tags ms");
    for (uint32_t size : sizes)
        for (uint32_t count : counts) {
            Figures f = measure(temp, size, count);
            char old[32];
            if (f.oldTagsMs < 0) snprintf(old, sizeof old, "(skipped)");
            else snprintf(old, sizeof old, "%.1f", f.oldTagsMs);
            printf("%-12u %8u | %12.2f %14.1f | %12.2f %12.3f | %10.1f %14s\n", size, count, f.blockUs, f.scanUs,
                   f.passUs, f.memcpyUs, f.saveMs, old);
            fflush(stdout);
        }
    std::filesystem::remove_all(temp);
    return 0;
}
