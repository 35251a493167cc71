// Reads a saved gap list from arbitrary bytes: a count past the data is refused
// without allocating, and what is read covers exactly the bytes of the
// non-empty ranges given, as gaps that neither overlap nor touch. The bytes left
// over then drive adds, fills and queries checked against a byte bitmap, in a
// window at 0 or just below 2^32.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "download/partial/GapList.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/memory/zq_memory.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool wellFormed(const std::vector<Gap>& gaps) {
    std::vector<Gap> sorted = gaps;
    std::sort(sorted.begin(), sorted.end(), [](const Gap& a, const Gap& b) { return a.start < b.start; });
    for (size_t i = 0; i < sorted.size(); i++) {
        if (sorted[i].start >= sorted[i].end) return false;
        if (i > 0 && sorted[i - 1].end >= sorted[i].start) return false;
    }
    return true;
}

// The union of the non-empty ranges, sorted and merged.
std::vector<Gap> unionOf(std::vector<Gap> ranges) {
    std::vector<Gap> out;
    ranges.erase(std::remove_if(ranges.begin(), ranges.end(), [](const Gap& g) { return g.start >= g.end; }),
                 ranges.end());
    std::sort(ranges.begin(), ranges.end(), [](const Gap& a, const Gap& b) { return a.start < b.start; });
    for (const Gap& g : ranges) {
        if (!out.empty() && g.start <= out.back().end)
            out.back().end = std::max(out.back().end, g.end);
        else
            out.push_back(g);
    }
    return out;
}

uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    std::vector<uint8_t> copy(data, data + size);
    zq_ram_file_class in(copy.data(), int(copy.size()), 0);
    GapList loaded;
    loaded.append(Gap{1, 2});
    bool ok = loaded.read(&in);
    size_t used = size_t(in.tell());
    if (!ok) {
        // A refused list is left as it was.
        check(loaded.gapCount() == 1);
    } else {
        size_t n = size_t(copy[0]) | size_t(copy[1]) << 8;
        check(used == 2 + n * 8);
        std::vector<Gap> raw;
        for (size_t i = 0; i < n; i++) raw.push_back(Gap{get32(&copy[2 + i * 8]), get32(&copy[6 + i * 8])});
        std::vector<Gap> gaps = loaded.gaps();
        check(wellFormed(gaps));
        std::vector<Gap> expected = unionOf(raw);
        std::sort(gaps.begin(), gaps.end(), [](const Gap& a, const Gap& b) { return a.start < b.start; });
        check(gaps == expected);
        // It writes back to a form that reads back the same.
        zq_ram_file_class out(nullptr, 0, 256);
        check(loaded.write(&out));
        std::vector<char> bytes(out.buffer(), out.buffer() + out.size());
        zq_free(out.buffer());
        zq_ram_file_class again(bytes.data(), int(bytes.size()), 0);
        GapList back;
        check(back.read(&again));
        check(back.gaps() == loaded.gaps());
    }

    // Operations: a window byte, then records of op, a, b (u16 offsets into it).
    if (used >= size) return 0;
    const uint32_t width = 2048;
    const uint32_t base = (copy[used] & 1) ? 0xFFFFFFFFu - width : 0;
    std::vector<bool> model(width, false);
    GapList list;
    auto at = [&](const uint8_t* p) { return base + (uint32_t(p[0] | p[1] << 8) % (width + 1)); };
    for (size_t i = used + 1; i + 5 <= size; i += 5) {
        uint8_t op = copy[i] % 4;
        uint32_t a = at(&copy[i + 1]), b = at(&copy[i + 3]);
        if (op == 0) {
            list.addGap(a, b);
            for (uint64_t x = a; x < b; x++) model[size_t(x - base)] = true;
        } else if (op == 1) {
            list.fill(a, b);
            for (uint64_t x = a; x < b; x++) model[size_t(x - base)] = false;
        } else {
            uint64_t missing = 0;
            for (uint64_t x = a; x < b; x++) missing += model[size_t(x - base)];
            check(list.missingIn(a, b) == missing);
            check(list.overlaps(a, b) == (missing > 0));
            Gap first{0, 0};
            check(list.firstGapIn(a, b, first) == (missing > 0));
        }
        std::vector<Gap> gaps = list.gaps();
        check(wellFormed(gaps));
        std::vector<bool> seen(width, false);
        for (const Gap& g : gaps) {
            check(g.start >= base && uint64_t(g.end) <= uint64_t(base) + width);
            for (uint64_t x = g.start; x < g.end; x++) seen[size_t(x - base)] = true;
        }
        check(seen == model);
    }
    return 0;
}
