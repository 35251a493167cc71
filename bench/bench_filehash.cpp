// Hashes one file two ways and prints the speed of each:
//  - plain MD4 of the whole file (the figure to set beside another MD4 tool);
//  - the full file hashing of a shared file: part hashes, crumb hashes and the
//    file hash, one crumb per step, each byte read once and fed to both the
//    part and the crumb digest.
// Usage: bench_filehash <file> [rounds]; the best of the rounds is reported.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/digest/MD4.h"
#include "common/digest/UniqueID.h"
#include "common/hash/FileHasher.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/fs/zq_fs.h"

namespace {

using Clock = std::chrono::steady_clock;

// Large reads change no result; they only keep the system calls few.
constexpr int PLAIN_READ = 1 << 20;

long maxResidentKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool plainMd4(const char* path, UniqueID& out, int64_t& bytes) {
    std::unique_ptr<zq_file> file(zq_open_file(path, ZQ_READ));
    if (!file) return false;
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[PLAIN_READ]);
    MD4Context context;
    bytes = 0;
    for (;;) {
        int got = file->read(buffer.get(), PLAIN_READ);
        if (got < 0) return false;
        if (got == 0) break;
        context.update(buffer.get(), size_t(got));
        bytes += got;
    }
    md4FinalInto(context, out);
    return true;
}

bool fullHash(const char* path, FileHashJob& job) {
    if (!job.open(path)) return false;
    int more;
    while ((more = job.step()) == 1) {
    }
    return more == 0;
}

void report(const char* what, int64_t bytes, double seconds, const UniqueID& hash) {
    double mbps = seconds > 0 ? double(bytes) / 1e6 / seconds : 0;
    std::printf("%-12s %8.3f s  %9.1f MB/s  %s\n", what, seconds, mbps, hash.toHex().c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: bench_filehash <file> [rounds]\n");
        return 2;
    }
    const char* path = argv[1];
    int rounds = argc == 3 ? std::atoi(argv[2]) : 3;
    if (rounds < 1) rounds = 1;

    double bestPlain = 0, bestFull = 0;
    int64_t bytes = 0;
    UniqueID plain, full;
    long rssBefore = maxResidentKb();
    for (int round = 0; round < rounds; ++round) {
        Clock::time_point start = Clock::now();
        if (!plainMd4(path, plain, bytes)) {
            std::fprintf(stderr, "%s can't be read\n", path);
            return 1;
        }
        double s = secondsSince(start);
        if (round == 0 || s < bestPlain) bestPlain = s;
    }
    long rssAfterPlain = maxResidentKb();
    FileHashJob job;
    for (int round = 0; round < rounds; ++round) {
        Clock::time_point start = Clock::now();
        if (!fullHash(path, job)) {
            std::fprintf(stderr, "%s: %s\n", path, job.errorText());
            return 1;
        }
        double s = secondsSince(start);
        if (round == 0 || s < bestFull) bestFull = s;
    }
    full.copy(job.fileHash);
    long rssAfterFull = maxResidentKb();

    std::printf("file %s, %lld bytes, %d parts, %d crumbs, best of %d rounds\n", path, (long long)bytes,
                job.partCount, job.crumbCount, rounds);
    report("plain MD4", bytes, bestPlain, plain);
    report("file hash", bytes, bestFull, full);
    std::printf("full / plain time: %.2f\n", bestPlain > 0 ? bestFull / bestPlain : 0.0);
    std::printf("peak memory: %ld KB at start, %ld KB after plain MD4, %ld KB after file hashing\n", rssBefore,
                rssAfterPlain, rssAfterFull);
    return 0;
}
