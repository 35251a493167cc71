/*
 * Keeps a count for each stretch of a file's bytes by cutting and joining records as ranges are
 * counted up or down. apply walks the sorted records, splits those that cross an edge of the
 * range, passes the change to GapCounter::add and lets mergeNeighbours join what became equal. One
 * mutex guards records and length together; mergeNeighbours takes no lock and relies on apply
 * holding it.
 */
#include "download/GapCounterList.h"

#include <cstdint>

#include "common/output/UIGateway.h"

GapCounter::GapCounter(uint32_t s, uint32_t e, int32_t c) : start(s), end(e), count(c) {
    if (e < s) {
        if (g_uiGateway) g_uiGateway->printLine("Bad GapCounter");
        end = start;
    }
}

void GapCounter::add(int32_t delta) {
    if (delta == 1000 && count >= 1000) return;
    if (count == 2000 || delta == 2000) {
        count = delta == -2000 ? 0 : 2000;
        return;
    }
    // Summed in 64 bits so that the clamps below see the true value, not an overflowed one.
    int64_t sum = int64_t(count) + delta;
    if (sum > INT32_MAX) sum = INT32_MAX;
    if (sum < INT32_MIN) sum = INT32_MIN;
    // A count of 1000 that loses one source stays 1000, so the mark survives, while 1003 - 1 gives
    // 1002.
    count = sum == 999 ? 1000 : int32_t(sum);
}

GapCounterList::GapCounterList(uint32_t fileLength) : length(fileLength) {}

void GapCounterList::setLength(uint32_t fileLength) {
    zq_mutex_guard guard(mutex);
    // Records already past the new length stay; only later apply calls are cut to it.
    length = fileLength;
}

uint32_t GapCounterList::getLength() {
    zq_mutex_guard guard(mutex);
    return length;
}

void GapCounterList::apply(uint32_t a, uint32_t b, int32_t delta) {
    zq_mutex_guard guard(mutex);
    if (b > length) b = length;
    if (b <= a) return;
    // Walk the records from the first that ends after a. A record that reaches
    // outside the range is split at the range's edge so that only the bytes
    // inside it change; a stretch that no record covers gets a record of its
    // own (positive deltas only), inserted where it keeps the start order.
    size_t i = 0;
    while (i < list.size() && list[i].end <= a) ++i;
    // With [0,100) at 1, apply(50, 150, 1) splits at 50, raises [50,100) to 2 and adds [100,150)
    // at 1.
    uint32_t pos = a;
    while (pos < b) {
        if (i == list.size() || list[i].start >= b) {
            if (delta > 0) list.insert(list.begin() + long(i), GapCounter(pos, b, delta));
            break;
        }
        if (list[i].start > pos) {
            uint32_t next = list[i].start;
            if (delta > 0) {
                list.insert(list.begin() + long(i), GapCounter(pos, next, delta));
                ++i;
            }
            pos = next;
            continue;
        }
        if (list[i].start < pos) {
            GapCounter tail(pos, list[i].end, list[i].count);
            list[i].end = pos;
            list.insert(list.begin() + long(i) + 1, tail);
            ++i;
            continue;
        }
        if (b < list[i].end) {
            GapCounter tail(b, list[i].end, list[i].count);
            list[i].end = b;
            list.insert(list.begin() + long(i) + 1, tail);
        }
        list[i].add(delta);
        pos = list[i].end;
        ++i;
    }
    mergeNeighbours();
}

void GapCounterList::mergeNeighbours() {
    for (size_t i = 1; i < list.size();) {
        if (list[i - 1].end == list[i].start && list[i - 1].count == list[i].count) {
            list[i - 1].end = list[i].end;
            // i stays put, so a run of three or more equal records collapses into one.
            list.erase(list.begin() + long(i));
        } else {
            ++i;
        }
    }
}

void GapCounterList::copyTo(GapCounterList& other) {
    if (&other == this) return;
    std::vector<GapCounter> copy;
    uint32_t copyLength;
    {
        zq_mutex_guard guard(mutex);
        copy = list;
        copyLength = length;
    }
    // The first lock is released by now: two lists copied to each other at once can't deadlock.
    zq_mutex_guard guard(other.mutex);
    other.list = std::move(copy);
    other.length = copyLength;
}

void GapCounterList::clear() {
    zq_mutex_guard guard(mutex);
    list.clear();
}

std::vector<GapCounter> GapCounterList::records() {
    zq_mutex_guard guard(mutex);
    return list;
}

void GapCounterList::dump() {
    UIGateway* ui = g_uiGateway;
    if (!ui) return;
    zq_mutex_guard guard(mutex);
    ui->printLine("#   (start- end)   count");
    int number = 1;
    for (const GapCounter& r : list) ui->printLine("(%d) (%u-%u) %d", number++, r.start, r.end, r.count);
}
