#include "download/DLProgress.h"

#include <algorithm>

#include "common/bits/BoolArray.h"
#include "common/output/UIGateway.h"
#include "zqmin/string/zq_str.h"

namespace {

constexpr uint32_t HALF_CRUMB = DLProgress::CRUMB_SIZE / 2;
// More than one crumb in this many moved since the last sort: the whole order
// is sorted in one pass instead of placing each moved crumb.
constexpr size_t FULL_SORT_SHARE = 16;

uint32_t ceilDiv(uint32_t a, uint32_t b) { return a / b + (a % b ? 1 : 0); }

}  // namespace

uint64_t DLProgress::Crumb::missing() const {
    uint64_t sum = 0;
    for (const Gap& gap : gaps) sum += gap.length();
    return sum;
}

DLProgress::DLProgress() {}

DLProgress::~DLProgress() {}

Gap DLProgress::crumbRange(uint32_t i) const {
    uint64_t c = uint64_t(i) * CRUMB_SIZE;
    uint64_t d = std::min<uint64_t>(c + CRUMB_SIZE, fileSize);
    return Gap{static_cast<uint32_t>(c), static_cast<uint32_t>(d)};
}

void DLProgress::init(GapList* gaps, uint32_t size) {
    // Read the gaps before taking the table's mutex, which stays a leaf.
    std::vector<Gap> missing = gaps ? gaps->gaps() : std::vector<Gap>();
    zq_mutex_guard guard(mutex);
    partial = gaps;
    fileSize = size;
    crumbCount = ceilDiv(size, CRUMB_SIZE);
    table.assign(crumbCount, Crumb());
    preferred.assign(crumbCount, 0);
    place.assign(crumbCount, 0);
    movedCrumbs.clear();
    isMoved.assign(crumbCount, false);

    // Each gap is cut at the crumb boundaries; every crumb keeps its pieces in
    // the gap list's order.
    for (const Gap& gap : missing) {
        uint32_t a = gap.start, b = std::min(gap.end, size);
        while (a < b) {
            uint32_t i = a / CRUMB_SIZE;
            uint32_t limit = crumbRange(i).end;
            uint32_t e = std::min(b, limit);
            table[i].gaps.push_back(Gap{a, e});
            a = e;
        }
    }
    for (uint32_t i = 0; i < crumbCount; i++) {
        Crumb& crumb = table[i];
        if (crumb.gaps.empty()) {
            crumb.done = true;
            continue;
        }
        // A whole crumb still missing is offered as two halves, so that two
        // sources can fetch it at once.
        Gap range = crumbRange(i);
        if (crumb.gaps[0] == range && range.end - range.start == CRUMB_SIZE) {
            crumb.gaps[0].end = range.start + HALF_CRUMB;
            crumb.gaps.push_back(Gap{range.start + HALF_CRUMB, range.end});
        }
    }
    shuffleOrder();
    // The random order is far from sorted: a merge sort (stable too) is faster here.
    std::stable_sort(preferred.begin(), preferred.end(), [this](uint32_t a, uint32_t b) { return compare(a, b) < 0; });
    for (uint32_t k = 0; k < crumbCount; k++) place[preferred[k]] = k;
}

void DLProgress::shuffleOrder() {
    std::fill(preferred.begin(), preferred.end(), 0);
    for (uint32_t i = 1; i < crumbCount; i++) {
        uint32_t j = static_cast<uint32_t>(zq_random(static_cast<int>(crumbCount)));
        if (j >= crumbCount) j = 0;
        while (preferred[j] != 0) j = j + 1 < crumbCount ? j + 1 : 0;
        preferred[j] = i;
    }
}

int DLProgress::compare(uint32_t a, uint32_t b) const {
    int32_t wa = table[a].weight(), wb = table[b].weight();
    if (wa == -1) return wb == -1 ? 0 : 1;
    if (wb == -1) return -1;
    if (wa != wb) return wa < wb ? -1 : 1;
    uint64_t ma = table[a].missing(), mb = table[b].missing();
    if (ma == mb) return 0;
    return ma < mb ? -1 : 1;
}

void DLProgress::moved(uint32_t i) {
    if (i >= crumbCount || isMoved[i]) return;
    isMoved[i] = true;
    movedCrumbs.push_back(i);
}

void DLProgress::sortAll() {
    // Insertion sort: stable, and cheap when only a few crumbs moved.
    for (uint32_t i = 1; i < crumbCount; i++) {
        uint32_t x = preferred[i];
        if (compare(x, preferred[i - 1]) != -1) continue;
        uint32_t j = i;
        while (j > 0 && compare(preferred[j - 1], x) == 1) {
            preferred[j] = preferred[j - 1];
            j--;
        }
        preferred[j] = x;
    }
    for (uint32_t k = 0; k < crumbCount; k++) place[preferred[k]] = k;
    for (uint32_t i : movedCrumbs) isMoved[i] = false;
    movedCrumbs.clear();
}

void DLProgress::sortOrder() {
    if (movedCrumbs.empty()) return;
    // Many moved crumbs (a source's whole map): one pass over the order is cheaper.
    if (movedCrumbs.size() * FULL_SORT_SHARE > crumbCount) {
        sortAll();
        return;
    }
    // The crumbs that did not move are still sorted among themselves. A stable
    // sort of the order keeps equal crumbs in their order of now, so it is the
    // order by (weight and missing bytes, place now): the moved crumbs are
    // taken out and put back where that order puts them.
    auto before = [this](uint32_t a, uint32_t b) {
        int c = compare(a, b);
        return c != 0 ? c < 0 : place[a] < place[b];
    };
    std::vector<uint32_t> moving;
    moving.swap(movedCrumbs);
    std::sort(moving.begin(), moving.end(), [this](uint32_t a, uint32_t b) { return place[a] < place[b]; });
    uint32_t first = place[moving.front()];
    uint32_t kept = first;
    for (uint32_t k = first; k < crumbCount; k++)
        if (!isMoved[preferred[k]]) preferred[kept++] = preferred[k];
    std::stable_sort(moving.begin(), moving.end(), [this](uint32_t a, uint32_t b) { return compare(a, b) < 0; });
    std::vector<uint32_t> at(moving.size());
    for (size_t m = 0; m < moving.size(); m++)
        at[m] = uint32_t(std::upper_bound(preferred.begin(), preferred.begin() + kept, moving[m], before) -
                         preferred.begin());
    // Merged from the back, so that nothing is overwritten before it moved.
    uint32_t out = crumbCount, restEnd = kept;
    for (size_t m = moving.size(); m-- > 0;) {
        std::move_backward(preferred.begin() + at[m], preferred.begin() + restEnd, preferred.begin() + out);
        out -= restEnd - at[m];
        restEnd = at[m];
        preferred[--out] = moving[m];
    }
    for (uint32_t k = std::min(first, at.front()); k < crumbCount; k++) place[preferred[k]] = k;
    for (uint32_t i : moving) isMoved[i] = false;
}

bool DLProgress::fitsMap(const BoolArray* map) const { return map && map->getCount() == crumbCount; }

bool DLProgress::changeOne(uint32_t i, int delta, const char* operation) {
    Crumb& crumb = table[i];
    int32_t holders = crumb.holders + delta;
    if (holders < 0) {
        if (g_uiGateway) g_uiGateway->print("%s\n", operation);
        holders = 0;
    }
    crumb.holders = holders;
    // A done crumb keeps its place: only its count changed.
    if (crumb.done) return false;
    moved(i);
    return true;
}

void DLProgress::changeWeight(const BoolArray* map, int delta) {
    zq_mutex_guard guard(mutex);
    if (!fitsMap(map)) return;
    bool changed = false;
    for (uint32_t i = 0; i < crumbCount; i++) {
        if (!map->get(i)) continue;
        changed = changeOne(i, delta, "DLProgress::changeWeight") || changed;
    }
    if (changed) sortOrder();
}

void DLProgress::changeCrumbs(const BoolArray* oldMap, const BoolArray* newMap, int delta) {
    zq_mutex_guard guard(mutex);
    if (!fitsMap(oldMap) || !fitsMap(newMap)) return;
    bool changed = false;
    for (uint32_t i = 0; i < crumbCount; i++) {
        bool was = oldMap->get(i), is = newMap->get(i);
        if (was == is) continue;
        changed = changeOne(i, was ? -delta : delta, "DLProgress::changeCrumbs") || changed;
    }
    if (changed) sortOrder();
}

void DLProgress::gotCrumb(uint32_t i) {
    zq_mutex_guard guard(mutex);
    if (i >= crumbCount) {
        if (g_uiGateway) g_uiGateway->print("ERROR: DLProgress::gotCrumb(%u) %u\n", i, crumbCount);
        return;
    }
    table[i].done = true;
    moved(i);
    sortOrder();
}

void DLProgress::resetCrumb(uint32_t i) {
    zq_mutex_guard guard(mutex);
    if (i >= crumbCount) return;
    // The sources that have it still count.
    table[i].done = false;
    table[i].gaps.assign(1, crumbRange(i));
    moved(i);
    sortOrder();
}

void DLProgress::refreshCrumb(uint32_t a, uint32_t b) {
    if (a >= b || b == 0) return;
    GapList* gaps;
    {
        zq_mutex_guard guard(mutex);
        gaps = partial;
    }
    if (!gaps) return;
    GapList found;
    gaps->getGapsIn(a, b, found);
    std::vector<Gap> pieces = found.gaps();
    zq_mutex_guard guard(mutex);
    uint32_t i = a / CRUMB_SIZE;
    if (i >= crumbCount) return;
    Gap range = crumbRange(i);
    std::vector<Gap>& held = table[i].gaps;
    for (const Gap& gap : pieces) {
        // A range given back must stay inside its crumb's own bounds.
        uint32_t s = std::max(gap.start, range.start), e = std::min(gap.end, range.end);
        if (s >= e) continue;
        // What the crumb offers already is not added twice: a range may be
        // given back by more than one holder (a reset crumb and a source's
        // dropped request), and each byte is handed out once.
        std::vector<Gap> rest{Gap{s, e}};
        for (const Gap& offered : held) {
            std::vector<Gap> left;
            for (const Gap& piece : rest) {
                if (offered.end <= piece.start || piece.end <= offered.start) {
                    left.push_back(piece);
                    continue;
                }
                if (piece.start < offered.start) left.push_back(Gap{piece.start, offered.start});
                if (offered.end < piece.end) left.push_back(Gap{offered.end, piece.end});
            }
            rest.swap(left);
        }
        held.insert(held.end(), rest.begin(), rest.end());
    }
    // Its place is looked at by the next sort, not now.
    moved(i);
}

bool DLProgress::hasBit(const BoolArray* map, uint32_t i) const {
    if (!map) return false;
    if (map->getCount() == 0) return true;
    return i < map->getCount() && map->get(i);
}

bool DLProgress::pickRange(const BoolArray* map, uint32_t& start, uint32_t& end, uint32_t limit) {
    zq_mutex_guard guard(mutex);
    for (uint32_t position = 0; position < crumbCount; position++) {
        Crumb& crumb = table[preferred[position]];
        // Finished crumbs sort last: nothing after the first one can be picked.
        if (crumb.done) return false;
        if (!hasBit(map, preferred[position])) continue;
        if (crumb.gaps.empty()) continue;
        moved(preferred[position]);
        Gap& first = crumb.gaps.front();
        start = first.start;
        if (limit != 0 && first.end - first.start > limit) {
            end = start + limit;
            first.start = end;
        } else {
            end = first.end;
            crumb.gaps.erase(crumb.gaps.begin());
        }
        return true;
    }
    return false;
}

bool DLProgress::pickChunkRange(uint32_t& outStart, uint32_t& outEnd) {
    zq_mutex_guard guard(mutex);
    if (crumbCount == 0) return false;
    uint32_t parts = ceilDiv(fileSize, PART_SIZE);
    uint32_t first = static_cast<uint32_t>(zq_random(static_cast<int>(parts)));
    if (first >= parts) first = 0;
    uint32_t p = first;
    do {
        uint32_t start = 0, end = 0;
        bool started = false;
        uint32_t from = p * CRUMBS_PER_PART;
        uint32_t to = std::min(from + CRUMBS_PER_PART, crumbCount);
        for (uint32_t j = from; j < to; j++) {
            Crumb& crumb = table[j];
            if (crumb.gaps.empty()) {
                if (started) break;
                continue;
            }
            if (!started) {
                started = true;
                start = end = crumb.gaps.front().start;
            }
            if (crumb.gaps.front().start != end) continue;
            // Bytes already held between two gaps of the crumb are fetched again;
            // the range reaches the end of the furthest gap taken.
            for (const Gap& gap : crumb.gaps) end = std::max(end, gap.end);
            crumb.gaps.clear();
            moved(j);
        }
        if (end > start) {
            outStart = start;
            outEnd = end;
            return true;
        }
        p = p + 1 < parts ? p + 1 : 0;
    } while (p != first);
    return false;
}

int DLProgress::getWeight(uint32_t i) {
    zq_mutex_guard guard(mutex);
    return i < crumbCount ? table[i].weight() : -1;
}

bool DLProgress::hasGaps() {
    zq_mutex_guard guard(mutex);
    for (const Crumb& crumb : table)
        if (!crumb.gaps.empty()) return true;
    return false;
}

bool DLProgress::allCrumbsAvailable() { return unavailableCount() == 0; }

uint32_t DLProgress::unavailableCount() {
    zq_mutex_guard guard(mutex);
    uint32_t n = 0;
    for (const Crumb& crumb : table)
        if (crumb.weight() == 0) n++;
    return n;
}

std::vector<uint32_t> DLProgress::order() {
    zq_mutex_guard guard(mutex);
    return preferred;
}

std::vector<Gap> DLProgress::gapsOf(uint32_t i) {
    zq_mutex_guard guard(mutex);
    return i < crumbCount ? table[i].gaps : std::vector<Gap>();
}

void DLProgress::dump() {
    if (!g_uiGateway) return;
    zq_mutex_guard guard(mutex);
    auto gapText = [](const Crumb& crumb) {
        zq_str text;
        for (const Gap& gap : crumb.gaps) {
            zq_str piece;
            piece.format(" (%u-%u)", gap.start, gap.end);
            text.append(piece.c_str());
        }
        return text;
    };
    g_uiGateway->printLine("Progress Array:");
    for (uint32_t i = 0; i < crumbCount; i++)
        g_uiGateway->printLine("%d) %d%s", static_cast<int>(i), table[i].weight(), gapText(table[i]).c_str());
    g_uiGateway->printLine("Preferred Array:");
    for (uint32_t k = 0; k < crumbCount; k++) {
        const Crumb& crumb = table[preferred[k]];
        g_uiGateway->printLine("%d) %d : %d%s", static_cast<int>(k), static_cast<int>(preferred[k]), crumb.weight(),
                               gapText(crumb).c_str());
    }
}
