/*
 * Pairs each part's open MD4 with the offset it has reached: feed context from covered on, then
 * call advance.
 */
#include "download/partial/PartHashFeed.h"

void PartHashFeed::reset(const std::vector<uint32_t>& starts) {
    feeds.assign(starts.size(), Feed());
    for (size_t k = 0; k < starts.size(); k++) feeds[k].start = feeds[k].end = starts[k];
}

void PartHashFeed::restart(int part) {
    if (part < 0 || size_t(part) >= feeds.size()) return;
    Feed& feed = feeds[size_t(part)];
    feed.context.init();
    feed.end = feed.start;
}

uint32_t PartHashFeed::covered(int part) const {
    return part >= 0 && size_t(part) < feeds.size() ? feeds[size_t(part)].end : 0;
}

// An index out of range throws here, as there is no digest to return.
MD4Context& PartHashFeed::context(int part) { return feeds.at(size_t(part)).context; }

void PartHashFeed::advance(int part, uint32_t end) {
    // Hashes nothing itself: end must match what context was fed.
    if (part >= 0 && size_t(part) < feeds.size()) feeds[size_t(part)].end = end;
}
