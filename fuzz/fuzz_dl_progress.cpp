// The crumb chooser driven by what peers send: availability maps of any size,
// crumb numbers, ranges handed back, against gaps of any shape.
#include <cstddef>
#include <cstdint>

#include "common/bits/BoolArray.h"
#include "download/DLProgress.h"
#include "download/partial/GapList.h"

namespace {

// Reads up to four bytes, low byte first, and moves p past them. Bytes missing at the end count as
// zero, so a remaining 01 02 gives 0x0201 = 513.
uint32_t take32(const uint8_t*& p, const uint8_t* end) {
    uint32_t v = 0;
    for (int i = 0; i < 4 && p < end; i++) v |= uint32_t(*p++) << (8 * i);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint8_t* p = data;
    const uint8_t* end = data + size;
    // At most 64 crumbs keep a run short.
    uint32_t fileSize = take32(p, end) % (64 * DLProgress::CRUMB_SIZE + 1);
    GapList gaps;
    int gapCount = p < end ? *p++ % 8 : 0;
    for (int i = 0; i < gapCount; i++) {
        // The + 1 lets a bound equal fileSize and keeps the modulo valid for an empty file. The
        // bounds are not sorted, so a gap may be empty or reversed.
        uint32_t a = take32(p, end) % (fileSize + 1), b = take32(p, end) % (fileSize + 1);
        gaps.append(Gap{a, b});
    }
    DLProgress progress;
    progress.init(&gaps, fileSize);
    uint32_t crumbs = progress.getCrumbCount();
    // Each round consumes at least the op byte, so the loop ends; progress carries its state from
    // one operation to the next.
    while (p < end) {
        uint8_t op = *p++;
        uint32_t x = take32(p, end);
        // With the top bit of op set the map fits the crumb count; otherwise it has 0 to 69 bits,
        // whatever the file needs.
        BoolArray map(op & 0x80 ? crumbs : x % 70);
        for (uint32_t i = 0; i < map.getCount(); i++) map.set(i, (x >> (i % 32)) & 1);
        uint32_t start = 0, stop = 0;
        switch (op % 8) {
        case 0: progress.changeWeight(&map, int(x % 5) - 2); break;
        case 1: progress.changeCrumbs(&map, &map, 1); break;
        // The + 2 also yields crumbs and crumbs + 1, both past the last valid index.
        case 2: progress.gotCrumb(x % (crumbs + 2)); break;
        case 3: progress.resetCrumb(x % (crumbs + 2)); break;
        case 4: {
            uint32_t a = x % (fileSize + 1);
            // End of the crumb holding a, cut to the file size below; a == fileSize gives an empty
            // range.
            uint32_t crumbEnd = (a / DLProgress::CRUMB_SIZE + 1) * DLProgress::CRUMB_SIZE;
            progress.refreshCrumb(a, crumbEnd < fileSize ? crumbEnd : fileSize);
            break;
        }
        case 5:
            // The bounds are checked only when a range is reported: it must be non-empty and end
            // within the file.
            if (progress.pickRange(&map, start, stop, x % 300000) && (start >= stop || stop > fileSize))
                __builtin_trap();
            break;
        case 6:
            if (progress.pickChunkRange(start, stop) && (start >= stop || stop > fileSize)) __builtin_trap();
            break;
        default: (void)progress.hasGaps(); (void)progress.allCrumbsAvailable(); break;
        }
    }
    return 0;
}
