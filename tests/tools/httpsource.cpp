// Runs one web-server source of the program against a server, for end-to-end
// tests: a download kept in memory gives out one crumb-sized range after another
// and stores what the source writes.
//
//   httpsource <source text> <file size> <output file> [<max seconds> [until-line]]
//
// The source is ticked about every millisecond with the time that passed; while
// it waits (after a "503" answer or a stall) the ticks count 10,000 ms each, so
// that the waits pass at once. The source's own lines are printed as they come
// (through the program's user interface, on standard output). Prints
// "BUSY <wait ms>" for each wait, "WEIGHT <delta>" for each change of the
// availability counts, "REFRESH <crumb>" for each crumb given back, "STATE <n>
// redirects=<n>" at every change of the source's state, and at the end "RESULT
// done" (every byte received, written to the output file), "RESULT failed
// status=<n>" or "RESULT timeout status=<n>"; with "until-line" it ends at the
// source's first line, with "RESULT line status=<n>".
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/output/UIGateway.h"
#include "download/DownloadInterface.h"
#include "download/http/HttpProtocol.h"
#include "download/http/HttpSource.h"
#include "zqmin/threads/linux/zq_threads.h"

namespace {

class MemoryDownload : public DownloadInterface {
public:
    static constexpr uint32_t CRUMB = 486400;

    explicit MemoryDownload(uint32_t size)
        : size(size), data(size), received(size, false), given((size + CRUMB - 1) / CRUMB, false) {}

    void addSourceUrl(const char*) override {}
    const char* getName() override { return "file"; }
    uint32_t getSize() override { return size; }
    uint32_t getCrumbCount() override { return static_cast<uint32_t>(given.size()); }
    void changeWeight(const unsigned char*, int delta) override { std::printf("WEIGHT %d\n", delta); }
    void changeCrumbs(const unsigned char*, const unsigned char*, int) override {}
    void refreshCrumb(uint32_t crumb) override {
        std::printf("REFRESH %u\n", crumb);
        if (crumb < given.size()) given[crumb] = false;
    }
    bool pickRange(const unsigned char*, uint32_t& start, uint32_t& end) override { return pickChunkRange(start, end); }
    bool pickChunkRange(uint32_t& start, uint32_t& end) override {
        for (uint32_t c = 0; c < given.size(); c++) {
            if (given[c] || crumbDone(c)) continue;
            given[c] = true;
            start = c * CRUMB;
            end = start + CRUMB < size ? start + CRUMB : size;
            return true;
        }
        start = end = 0;
        return false;
    }
    void writeData(const void* buffer, uint32_t start, uint32_t end) override {
        if (!buffer || end > size || start > end) {
            std::printf("BADWRITE %u %u\n", start, end);
            return;
        }
        std::memcpy(data.data() + start, buffer, end - start);
        for (uint32_t i = start; i < end; i++) received[i] = true;
    }
    bool complete() const {
        for (bool r : received)
            if (!r) return false;
        return true;
    }

    uint32_t size;
    std::vector<unsigned char> data;
    std::vector<bool> received;
    std::vector<bool> given;

private:
    bool crumbDone(uint32_t c) const {
        uint32_t end = (c + 1) * CRUMB < size ? (c + 1) * CRUMB : size;
        for (uint32_t i = c * CRUMB; i < end; i++)
            if (!received[i]) return false;
        return true;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: httpsource <source text> <file size> <output file> [<max seconds> [until-line]]\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // Prints the source's lines and counts them.
    struct Console : UIGateway {
        int lines = 0;
        Console() { g_uiGateway = this; }
        ~Console() override { g_uiGateway = nullptr; }
        void printLine(const char* format, ...) override {
            va_list args;
            va_start(args, format);
            vPrintLine(format, args);
            va_end(args);
            lines++;
        }
    } console;
    bool untilLine = argc > 5 && std::strcmp(argv[5], "until-line") == 0;
    MemoryDownload download(static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)));
    int64_t limit = (argc > 4 ? std::atoi(argv[4]) : 20) * 1000LL;
    HttpProtocol protocol;
    std::unique_ptr<OtherSourceInterface> made(protocol.createSource(&download, argv[1]));
    auto* source = dynamic_cast<HttpSource*>(made.get());
    if (!source) {
        std::printf("RESULT nosource\n");
        return 0;
    }
    source->tryConnect();
    int64_t started = zq_now_ms();
    int lastState = -1;
    bool alive = true;
    int64_t lastTick = started;
    while (alive && zq_now_ms() - started < limit) {
        int64_t now = zq_now_ms();
        int elapsed = source->getState() == HttpSource::BUSY_WAITING ? 10000 : static_cast<int>(now - lastTick);
        lastTick = now;
        alive = source->tick(elapsed);
        if (source->getState() != lastState) {
            lastState = source->getState();
            std::printf("STATE %d redirects=%d\n", lastState, source->getRedirectCount());
            if (lastState == HttpSource::BUSY_WAITING) std::printf("BUSY %d\n", source->getBusyTarget());
        }
        if (untilLine && console.lines > 0) {
            std::printf("RESULT line status=%d\n", source->getStatus());
            return 0;
        }
        zq_sleep_ms(1);
    }
    if (alive) {
        std::printf("RESULT timeout status=%d\n", source->getStatus());
        return 0;
    }
    if (download.complete()) {
        FILE* out = std::fopen(argv[3], "wb");
        if (!out || std::fwrite(download.data.data(), 1, download.size, out) != download.size) {
            std::printf("RESULT writeerror\n");
            if (out) std::fclose(out);
            return 0;
        }
        std::fclose(out);
        std::printf("RESULT done\n");
    } else {
        std::printf("RESULT failed status=%d\n", source->getStatus());
    }
    return 0;
}
