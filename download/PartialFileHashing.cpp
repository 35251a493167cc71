// Reading a partial file's bytes back for their checks, with the running part
// digests (PartHashFeed) advanced in step.
#include <algorithm>

#include "common/hash/FileHasher.h"
#include "download/FilePart.h"
#include "download/PartialFile.h"

namespace {

// Bytes read and hashed at a time, from each of the two places.
constexpr uint32_t HASH_CHUNK = 64 * 1024;
// Parts whose running digests one range may carry along: each one's file is
// opened, and the part being hashed must stay among the files kept open.
constexpr int MAX_CATCH_UP_PARTS = 4;
static_assert(MAX_CATCH_UP_PARTS + 1 < int(PartialFile::MAX_OPEN_PART_FILES), "the hashed part's file stays open");

}  // namespace

uint32_t PartialFile::catchUpEnd(int k) {
    uint32_t a, b;
    partRange(k, a, b);
    uint32_t end = partFeeds.covered(k);
    if (end < a || end >= b) return end;
    // Only verified crumbs are fed: their bytes are never written again unless
    // the whole part is reopened, which starts its running digest over.
    for (uint32_t j = end / CRUMB_SIZE; j < uint32_t(getCrumbCount()) && verifiedCrumbs.get(j); j++) {
        uint32_t crumbStart, crumbEnd;
        crumbRange(int(j), crumbStart, crumbEnd);
        end = std::min(crumbEnd, b);
        if (end >= b) break;
    }
    return end;
}

int PartialFile::catchUpPart(int preferred, int exclude, int broken) {
    auto ready = [&](int k) {
        return k >= 0 && k < partCount && k < partFeeds.count() && k != exclude && k != broken &&
               !verifiedParts.get(uint32_t(k)) && catchUpEnd(k) > partFeeds.covered(k);
    };
    if (ready(preferred)) return preferred;
    for (int k = 0; k < partCount; k++)
        if (ready(k)) return k;
    return -1;
}

bool PartialFile::hashRange(int i, uint32_t a, uint32_t b, MD4Context& context, int exclude) {
    FilePart* part = usePart(size_t(i));
    if (!part) return false;
    if (hashBuffers.size() < 2 * size_t(HASH_CHUNK)) hashBuffers.resize(2 * size_t(HASH_CHUNK));
    unsigned char* mine = hashBuffers.data();
    unsigned char* theirs = mine + HASH_CHUNK;
    int broken = -1;
    int partners = 0;
    uint32_t at = a;
    while (at < b) {
        int k = partners < MAX_CATCH_UP_PARTS ? catchUpPart(i, exclude, broken) : -1;
        partners++;
        // Opening the other part's file may find it lost, which starts its
        // running digest over: where it may go is looked at afterwards.
        FilePart* other = k >= 0 ? usePart(size_t(k)) : nullptr;
        uint32_t from = other ? partFeeds.covered(k) : 0;
        uint32_t to = other ? catchUpEnd(k) : 0;
        if (!other || to <= from) {
            // Nothing to go along: the rest alone.
            for (; at < b;) {
                uint32_t n = std::min(b - at, HASH_CHUNK);
                if (!part->readBack(mine, at, n)) return false;
                context.update(mine, n);
                at += n;
            }
            return true;
        }
        MD4Context& feed = partFeeds.context(k);
        uint32_t pairEnd = at + std::min(b - at, to - from);
        while (at < pairEnd) {
            uint32_t n = std::min(pairEnd - at, HASH_CHUNK);
            if (!part->readBack(mine, at, n)) {
                partFeeds.advance(k, from);
                return false;
            }
            if (!other->readBack(theirs, from, n)) {
                // The other part's bytes are not there as they were: its digest
                // starts over, and it is left alone for the rest of this range.
                partFeeds.restart(k);
                broken = k;
                context.update(mine, n);
                at += n;
                break;
            }
            md4UpdatePair(context, mine, feed, theirs, n);
            at += n;
            from += n;
        }
        if (broken != k) partFeeds.advance(k, from);
    }
    return true;
}
