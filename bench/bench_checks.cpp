// The least CPU a verified download spends per GB beyond receiving and writing
// the bytes, measured with the client's own code on a file in the page cache:
//  - one check pass: eight 486,400-byte pieces at a time, read with pread in
//    64 KiB steps and hashed side by side (md4_lanes::update), as the check
//    threads hash a batch of crumbs or parts; beside `openssl md4`;
//  - the join of a directory of parts as a finished download pays it: the file,
//    no longer in the page cache (its pages were written out long ago), appended
//    to an empty one (zq_append_file, a copy inside the kernel where it can) and
//    the result synced to the disk before it counts as done; beside `cp` and
//    `sync` of the copy, from the same uncached file.
// Every crumb of an unfinished part and then every part is checked, and the
// finished file is checked whole once more before it is moved, so a download
// hashes each byte in three passes (the last crumb of each part, 1 in 20, in
// two), and a directory of parts is joined once at the end.
// Usage: bench_checks [--repeat N] <file>; the file should be large (1 GB, of
// random bytes) and on the disk that holds the client's temp and incoming
// folders. Each round measures the client's code and its reference in turn (the
// first of each pair changing from round to round); the minimum, median and
// maximum over the rounds are printed with the load average.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

// Takes the file's pages out of the page cache, as for part files written
// earlier in a long download (they are clean once written out).
void dropFromCache(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
}

// The join as the client does it: appended to a new file that is then synced.
// The CPU seconds of this process; -1 when it fails.
double joinCpu(const std::string& from, const std::string& to) {
    unlink(to.c_str());
    close(open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    double start = cpuSeconds(RUSAGE_SELF);
    bool joined = zq_append_file(to.c_str(), from.c_str());
    int fd = open(to.c_str(), O_WRONLY | O_CLOEXEC);
    bool synced = fd >= 0 && fsync(fd) == 0;
    if (fd >= 0) close(fd);
    double took = cpuSeconds(RUSAGE_SELF) - start;
    return joined && synced ? took : -1;
}

// Minimum, median and maximum of the rounds, per GB.
std::string spread(std::vector<double> values, double gb) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    char text[96];
    std::snprintf(text, sizeof text, "min %6.3f, median %6.3f, max %6.3f", values.front() / gb, median / gb,
                  values.back() / gb);
    return text;
}

std::string loadText() {
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    char text[64];
    std::snprintf(text, sizeof text, "load average %.2f %.2f %.2f", load[0], load[1], load[2]);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 3;
    std::string path;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc)
            rounds = std::atoi(argv[++i]);
        else if (path.empty() && argv[i][0] != '-')
            path = argv[i];
        else {
            path.clear();  // anything else: show the usage
            break;
        }
    }
    if (path.empty() || rounds < 1) {
        std::fprintf(stderr, "usage: bench_checks [--repeat N] <file>   (N at least 1, default 3)\n");
        return 2;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int64_t size = fd < 0 ? -1 : lseek(fd, 0, SEEK_END);
    if (size <= 0) {
        std::fprintf(stderr, "%s can't be read\n", path.c_str());
        return 1;
    }
    double gb = double(size) / 1e9;
    std::string copy = path + ".joined";
    std::string quoted = "'" + path + "'";
    std::printf("file %s, %lld bytes, %d rounds, each side in turn; %s\n", path.c_str(), (long long)size, rounds,
                loadText().c_str());
    std::fflush(stdout);
    // The check threads read what was written just before: from the page cache.
    if (!checkPass(fd, size)) {
        std::fprintf(stderr, "%s can't be read\n", path.c_str());
        return 1;
    }
    std::vector<double> pass, md4, join, cp;
    bool failed = false;
    std::function<void()> hashSides[2] = {
        [&] {
            double start = cpuSeconds(RUSAGE_SELF);
            if (!checkPass(fd, size)) failed = true;
            pass.push_back(cpuSeconds(RUSAGE_SELF) - start);
        },
        [&] {
            double took = commandCpu("openssl md4 -provider legacy -provider default " + quoted);
            if (took >= 0) md4.push_back(took);
        }};
    std::function<void()> joinSides[2] = {
        [&] {
            dropFromCache(path);
            double took = joinCpu(path, copy);
            unlink(copy.c_str());
            if (took < 0) failed = true;
            join.push_back(took);
        },
        [&] {
            dropFromCache(path);
            double took = commandCpu("cp " + quoted + " '" + copy + "' && sync '" + copy + "'");
            unlink(copy.c_str());
            if (took >= 0) cp.push_back(took);
        }};
    for (int round = 0; round < rounds && !failed; round++) {
        for (int side = 0; side < 2; side++) hashSides[(round + side) % 2]();
        for (int side = 0; side < 2; side++) joinSides[(round + side) % 2]();
    }
    close(fd);
    if (failed) {
        std::fprintf(stderr, "%s can't be read, or %s written and synced\n", path.c_str(), copy.c_str());
        return 1;
    }
    std::printf("CPU s per GB over %d rounds:\n", rounds);
    std::printf("  %-44s %s\n", "one check pass (8 lanes), cached file", spread(pass, gb).c_str());
    if (!md4.empty()) std::printf("  %-44s %s\n", "openssl md4, cached file", spread(md4, gb).c_str());
    std::printf("  %-44s %s\n", "join of the parts, uncached, synced", spread(join, gb).c_str());
    if (!cp.empty()) std::printf("  %-44s %s\n", "cp and sync, uncached", spread(cp, gb).c_str());
    // Each part's last crumb is checked only with its part, and the finished file
    // is checked once more at the end. The sums pair the
    // rounds in order of their figures: least with least.
    std::vector<double> checks, total;
    std::sort(pass.begin(), pass.end());
    std::sort(join.begin(), join.end());
    for (size_t i = 0; i < pass.size(); i++) {
        checks.push_back(pass[i] * (2 + 19.0 / 20));
        total.push_back(pass[i] * (2 + 19.0 / 20) + join[i]);
    }
    std::printf("  %-44s %s\n", "the checks of a download", spread(checks, gb).c_str());
    std::printf("  %-44s %s\n", "the checks and the join", spread(total, gb).c_str());
    std::printf("%s\n", loadText().c_str());
    return 0;
}
