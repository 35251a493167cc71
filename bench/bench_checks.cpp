// The least CPU a verified download spends per GB beyond receiving and writing
// the bytes, measured with the client's own code on a file in the page cache:
//  - one check pass: eight 486,400-byte pieces at a time, read with pread in
//    64 KiB steps and hashed side by side (md4_lanes::update), as the check
//    threads hash a batch of crumbs or parts; beside `openssl md4`;
//  - the join of a directory of parts: the file appended to an empty one
//    (zq_append_file, a copy inside the kernel where it can); beside `cp`.
// Every crumb of an unfinished part and then every part is checked, and the
// finished file is checked whole once more before it is moved, so a download
// hashes each byte in three passes (the last crumb of each part, 1 in 20, in
// two), and a directory of parts is joined once at the end.
// Usage: bench_checks <file> [rounds]; the file should be large (1 GB) and on
// the disk that holds the client's temp and incoming folders. The best of the
// rounds is reported.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/digest/MD4Lanes.h"
#include "zqmin/file/zq_file.h"

namespace {

constexpr int64_t PIECE = 486400;
constexpr int64_t READ_STEP = 64 * 1024;
constexpr int LANES = md4_lanes::MAX_LANES;

double cpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One check pass over the file; false when it can't be read. Whole pieces go
// eight at a time; a last, shorter piece is hashed alone.
bool checkPass(int fd, int64_t size) {
    std::unique_ptr<unsigned char[]> buffers(new unsigned char[LANES * READ_STEP]);
    for (int64_t first = 0; first < size; first += LANES * PIECE) {
        MD4Context contexts[LANES];
        MD4Context* lanes[LANES];
        const unsigned char* data[LANES];
        int count = 0;
        while (count < LANES && first + (count + 1) * PIECE <= size) {
            lanes[count] = &contexts[count];
            data[count] = buffers.get() + count * READ_STEP;
            count++;
        }
        for (int64_t at = 0; count > 0 && at < PIECE; at += READ_STEP) {
            int64_t want = std::min(READ_STEP, PIECE - at);
            for (int l = 0; l < count; l++)
                if (pread(fd, buffers.get() + l * READ_STEP, size_t(want), first + l * PIECE + at) != want) return false;
            md4_lanes::update(lanes, data, size_t(want), count);
        }
        if (count == LANES) continue;
        MD4Context tail;
        for (int64_t at = first + count * PIECE; at < size; at += READ_STEP) {
            int64_t want = std::min(READ_STEP, size - at);
            if (pread(fd, buffers.get(), size_t(want), at) != want) return false;
            tail.update(buffers.get(), size_t(want));
        }
    }
    return true;
}

// The CPU seconds a shell command takes, its output dropped.
double commandCpu(const std::string& command) {
    double before = cpuSeconds(RUSAGE_CHILDREN);
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) return -1;
    return cpuSeconds(RUSAGE_CHILDREN) - before;
}

void line(const char* what, double seconds, double gb, const char* reference, double referenceSeconds) {
    std::printf("%-36s %6.3f CPU s per GB", what, seconds / gb);
    if (referenceSeconds >= 0) std::printf("   %s: %6.3f", reference, referenceSeconds / gb);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: bench_checks <file> [rounds]\n");
        return 2;
    }
    std::string path = argv[1];
    int rounds = argc == 3 ? std::atoi(argv[2]) : 3;
    if (rounds < 1) rounds = 1;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int64_t size = fd < 0 ? -1 : lseek(fd, 0, SEEK_END);
    if (size <= 0) {
        std::fprintf(stderr, "%s can't be read\n", path.c_str());
        return 1;
    }
    double gb = double(size) / 1e9;
    std::string copy = path + ".joined";
    std::string quoted = "'" + path + "'";
    double pass = -1, join = -1, md4 = -1, cp = -1;
    for (int round = 0; round < rounds; round++) {
        // The first round also brings the file into the page cache.
        double start = cpuSeconds(RUSAGE_SELF);
        if (!checkPass(fd, size)) {
            std::fprintf(stderr, "%s can't be read\n", path.c_str());
            return 1;
        }
        double took = cpuSeconds(RUSAGE_SELF) - start;
        if (round > 0 || rounds == 1) pass = pass < 0 || took < pass ? took : pass;

        unlink(copy.c_str());
        close(open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        start = cpuSeconds(RUSAGE_SELF);
        bool joined = zq_append_file(copy.c_str(), path.c_str());
        took = cpuSeconds(RUSAGE_SELF) - start;
        unlink(copy.c_str());
        if (!joined) {
            std::fprintf(stderr, "%s can't be written\n", copy.c_str());
            return 1;
        }
        join = join < 0 || took < join ? took : join;

        took = commandCpu("openssl md4 -provider legacy -provider default " + quoted);
        if (took >= 0) md4 = md4 < 0 || took < md4 ? took : md4;
        took = commandCpu("cp " + quoted + " '" + copy + "'");
        unlink(copy.c_str());
        if (took >= 0) cp = cp < 0 || took < cp ? took : cp;
    }
    close(fd);
    std::printf("file %s, %lld bytes, best of %d rounds\n", path.c_str(), (long long)size, rounds);
    line("one check pass (8 lanes)", pass, gb, "openssl md4", md4);
    line("join of the parts", join, gb, "cp", cp);
    // Each part's last crumb is checked only with its part; the finished file
    // is checked once more at the end.
    double checks = pass * (2 + 19.0 / 20);
    line("least for the checks", checks, gb, "", -1);
    line("least for the checks and the join", checks + join, gb, "", -1);
    return 0;
}
