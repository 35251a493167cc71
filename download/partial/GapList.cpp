/*
 * Tracks missing byte ranges in a plain vector whose order is that of insertion, so each lookup is
 * a linear scan. Adding a range merges it with its neighbours, filling one trims or splits the
 * gaps it hits, and queries return clipped copies. Locking methods lean on the Unlocked helpers,
 * which expect the mutex to be held already. Work that involves another list, a stream or the
 * printer uses a local copy, so the mutex is not held during it.
 */
#include "download/partial/GapList.h"

#include <algorithm>

#include "common/output/UIGateway.h"
#include "zqmin/file/zq_file.h"

namespace {

// True when gap g and the non-empty range [a, b) share at least one byte.
bool meets(const Gap& g, uint32_t a, uint32_t b) { return g.start < b && a < g.end; }

// Valid only for a gap that meets [a, b); for others the bounds could come out reversed.
Gap clipped(const Gap& g, uint32_t a, uint32_t b) {
    return Gap{std::max(a, g.start), std::min(b, g.end)};
}

}  // namespace

GapList::GapList() {}

GapList::~GapList() {}

void GapList::addGap(uint32_t a, uint32_t b) {
    zq_mutex_guard guard(mutex);
    addGapUnlocked(a, b);
}

void GapList::addGapUnlocked(uint32_t a, uint32_t b) {
    if (a >= b) return;
    // The first gap that overlaps or touches the range takes in the range and
    // every other such gap; growing the union may bring in further gaps of a list
    // whose gaps were appended as they came, so the walk repeats until it is still.
    uint32_t lo = a, hi = b;
    // list.size() stands for "no gap chosen yet". That stays unambiguous because nothing is erased
    // before keep is set.
    size_t keep = list.size();
    bool changed = true;
    while (changed) {
        changed = false;
        for (size_t i = 0; i < list.size();) {
            const Gap g = list[i];
            // The strict comparisons let touching gaps through. With [10,20) and [40,50) listed,
            // adding [20,40) widens the union to [10,40), then to [10,50), and one gap remains.
            // The kept gap is skipped since lo and hi already include it.
            if (i == keep || g.start > hi || g.end < lo) {
                ++i;
                continue;
            }
            if (g.start < lo || g.end > hi) changed = true;
            lo = std::min(lo, g.start);
            hi = std::max(hi, g.end);
            if (keep == list.size()) {
                keep = i;
                ++i;
            } else {
                list.erase(list.begin() + long(i));
                // A later pass can erase a gap in front of the kept one, which moves it down by
                // one place.
                if (i < keep) --keep;
            }
        }
    }
    // No gap was met, so lo and hi are still a and b.
    if (keep == list.size())
        list.push_back(Gap{a, b});
    else
        list[keep] = Gap{lo, hi};
}

void GapList::fill(uint32_t a, uint32_t b) {
    zq_mutex_guard guard(mutex);
    fillUnlocked(a, b);
}

// Filling [30,60) in the gap [0,100) leaves [0,30) in its place and adds [60,100) at the end of
// the list.
void GapList::fillUnlocked(uint32_t a, uint32_t b) {
    if (a >= b) return;
    // One walk: a gap that begins inside the range loses its front (or goes); one
    // that begins before it loses its tail, and when it also reaches past the
    // range, the piece after the range is appended at the end of the list.
    std::vector<Gap> tails;
    for (size_t i = 0; i < list.size();) {
        Gap& g = list[i];
        if (g.start >= a && g.start < b) {
            g.start = b;
            if (g.start >= g.end) {
                list.erase(list.begin() + long(i));
                continue;
            }
        } else if (g.start < a && g.end > a) {
            // The tail is taken before g.end is overwritten, and held aside because growing the
            // list here could invalidate the reference g.
            if (g.end > b) tails.push_back(Gap{b, g.end});
            g.end = a;
        }
        ++i;
    }
    list.insert(list.end(), tails.begin(), tails.end());
}

bool GapList::isEmpty() {
    zq_mutex_guard guard(mutex);
    return list.empty();
}

int GapList::gapCount() {
    zq_mutex_guard guard(mutex);
    return int(list.size());
}

bool GapList::overlaps(uint32_t a, uint32_t b) {
    if (a >= b) return false;
    zq_mutex_guard guard(mutex);
    for (const Gap& g : list)
        if (meets(g, a, b)) return true;
    return false;
}

int GapList::getGapsIn(uint32_t a, uint32_t b, GapList& out) {
    if (a >= b) return 0;
    std::vector<Gap> found;
    {
        zq_mutex_guard guard(mutex);
        for (const Gap& g : list)
            if (meets(g, a, b)) found.push_back(clipped(g, a, b));
    }
    // out may be this list; it is the caller's and is appended to unlocked.
    for (const Gap& g : found) out.append(g);
    return int(found.size());
}

std::vector<Gap> GapList::gapsIn(uint32_t a, uint32_t b) {
    std::vector<Gap> found;
    if (a >= b) return found;
    zq_mutex_guard guard(mutex);
    for (const Gap& g : list)
        if (meets(g, a, b)) found.push_back(clipped(g, a, b));
    return found;
}

// The sum counts each byte once only while the gaps don't overlap; gaps put in by append or
// addLocked are not merged and may.
uint64_t GapList::missingIn(uint32_t a, uint32_t b) {
    if (a >= b) return 0;
    zq_mutex_guard guard(mutex);
    uint64_t sum = 0;
    for (const Gap& g : list)
        if (meets(g, a, b)) sum += clipped(g, a, b).length();
    return sum;
}

bool GapList::firstGapIn(uint32_t a, uint32_t b, Gap& out) {
    if (a >= b) return false;
    zq_mutex_guard guard(mutex);
    for (const Gap& g : list) {
        if (meets(g, a, b)) {
            out = clipped(g, a, b);
            return true;
        }
    }
    return false;
}

void GapList::append(const Gap& gap) { list.push_back(gap); }

void GapList::addLocked(const Gap& gap) {
    zq_mutex_guard guard(mutex);
    list.push_back(gap);
}

void GapList::copyTo(GapList& other) {
    // A snapshot first, so that the two mutexes are never held together.
    std::vector<Gap> copy = gaps();
    for (const Gap& g : copy) other.addLocked(g);
}

// The lock on other is released before this list's own is taken, so assigning a list to itself
// doesn't lock the same mutex twice.
void GapList::assign(GapList& other) {
    std::vector<Gap> copy = other.gaps();
    zq_mutex_guard guard(mutex);
    list = std::move(copy);
}

void GapList::clear() {
    zq_mutex_guard guard(mutex);
    list.clear();
}

// Numbers are stored low byte first: the single gap [1,258) becomes 01 00, 01 00 00 00, 02 01 00
// 00. The largest count, 65,535, makes 524,282 bytes, which fits the int passed to the stream.
bool GapList::write(zq_file* stream) {
    std::vector<Gap> copy = gaps();
    if (!stream || copy.size() > 0xFFFF) return false;
    std::vector<unsigned char> bytes(2 + copy.size() * 8);
    auto put32 = [&bytes](size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++) bytes[at + size_t(i)] = static_cast<unsigned char>(v >> (8 * i));
    };
    bytes[0] = static_cast<unsigned char>(copy.size());
    bytes[1] = static_cast<unsigned char>(copy.size() >> 8);
    for (size_t i = 0; i < copy.size(); i++) {
        put32(2 + i * 8, copy[i].start);
        put32(6 + i * 8, copy[i].end);
    }
    return stream->write(bytes.data(), int(bytes.size())) == int(bytes.size());
}

// A stream may deliver less than asked, so reading goes on until count is used up; an end or error
// before that fails.
static bool readExactly(zq_file* stream, unsigned char* out, int count) {
    while (count > 0) {
        int got = stream->read(out, count);
        if (got <= 0) return false;
        out += got;
        count -= got;
    }
    return true;
}

bool GapList::read(zq_file* stream) {
    if (!stream) return false;
    int64_t available = stream->size() - stream->tell();
    unsigned char head[2];
    if (available < 2 || !readExactly(stream, head, 2)) return false;
    uint32_t number = uint32_t(head[0]) | (uint32_t(head[1]) << 8);
    // A count of 3 needs 24 more bytes. When this refuses, the list is untouched, but the stream
    // has already moved past the two count bytes.
    if (available - 2 < int64_t(number) * 8) return false;
    std::vector<unsigned char> bytes(size_t(number) * 8);
    if (number > 0 && !readExactly(stream, bytes.data(), int(bytes.size()))) return false;
    auto get32 = [&bytes](size_t at) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; i--) v = (v << 8) | bytes[at + size_t(i)];
        return v;
    };
    std::vector<Gap> loaded;
    loaded.reserve(number);
    for (size_t i = 0; i < number; i++) loaded.push_back(Gap{get32(i * 8), get32(i * 8 + 4)});
    zq_mutex_guard guard(mutex);
    // Swapped in and normalized under one lock, so other threads that take the mutex never see the
    // raw gaps.
    list = std::move(loaded);
    normalizeUnlocked();
    return true;
}

// With n = 100, the gaps [20,30) and [50,120) become [0,20) and [30,50). The walk needs ascending
// starts, hence the sorted copy.
void GapList::setComplement(uint32_t n) {
    zq_mutex_guard guard(mutex);
    std::vector<Gap> sorted = list;
    std::sort(sorted.begin(), sorted.end(), [](const Gap& x, const Gap& y) { return x.start < y.start; });
    std::vector<Gap> result;
    uint64_t cursor = 0;
    for (const Gap& g : sorted) {
        if (g.start >= g.end) continue;
        if (cursor >= n) break;
        if (g.start > cursor) result.push_back(Gap{uint32_t(cursor), std::min(g.start, n)});
        // The maximum keeps cursor from moving back when a gap lies inside an earlier one.
        cursor = std::max<uint64_t>(cursor, g.end);
    }
    if (cursor < n) result.push_back(Gap{uint32_t(cursor), n});
    list = std::move(result);
}

void GapList::clipTo(uint32_t n) {
    zq_mutex_guard guard(mutex);
    for (size_t i = 0; i < list.size();) {
        if (list[i].start >= n) {
            list.erase(list.begin() + long(i));
            continue;
        }
        // The start is below n here, so a non-empty gap stays non-empty: [50,120) cut at 100
        // becomes [50,100).
        list[i].end = std::min(list[i].end, n);
        ++i;
    }
}

void GapList::normalize() {
    zq_mutex_guard guard(mutex);
    normalizeUnlocked();
}

// Adds the old gaps one by one to an emptied list; addGapUnlocked drops the empty ones and merges
// the rest.
void GapList::normalizeUnlocked() {
    std::vector<Gap> old = std::move(list);
    list.clear();
    for (const Gap& g : old) addGapUnlocked(g.start, g.end);
}

std::vector<Gap> GapList::gaps() {
    zq_mutex_guard guard(mutex);
    return list;
}

void GapList::dump() {
    UIGateway* ui = g_uiGateway;
    if (!ui) return;
    std::vector<Gap> copy = gaps();
    ui->printLine("\n#   (start- end)");
    int number = 1;
    for (const Gap& g : copy) ui->printLine("(%d) (%u-%u)", number++, g.start, g.end);
    ui->printLine("%s", "");
}
