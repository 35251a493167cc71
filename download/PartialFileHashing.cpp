// The checks of a partial file's crumbs and parts: which are due, and hashing
// them in batches, several messages side by side (md4_lanes), with the running
// part digests (PartHashFeed) advanced in the lanes left over.
#include <algorithm>
#include <cstring>

#include "common/digest/MD4Lanes.h"
#include "common/hash/FileHasher.h"
#include "common/output/UIGateway.h"
#include "download/FilePart.h"
#include "download/PartialFile.h"

namespace {

// Bytes read and hashed at a time in each lane.
constexpr uint32_t HASH_CHUNK = 64 * 1024;
// Every lane may read from a part file of its own: they must all stay open.
static_assert(size_t(md4_lanes::MAX_LANES) <= PartialFile::MAX_OPEN_PART_FILES, "each lane's part file stays open");

bool listed(const std::vector<int>& list, int value) { return std::find(list.begin(), list.end(), value) != list.end(); }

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

// What is due

void PartialFile::noteDue(uint32_t start, uint32_t end) {
    if (!hashKnown || start >= end) return;
    bool crumbChecks = getCrumbCount() >= 2 && fileRecord.hasAllCrumbHashes();
    for (int i = int(start / PART_SIZE); i <= int((end - 1) / PART_SIZE) && i < partCount; i++) {
        if (verifiedParts.get(uint32_t(i)) || listed(dueParts, i)) continue;
        uint32_t a, b;
        partRange(i, a, b);
        if (!overlaps(a, b)) {
            dueParts.push_back(i);
            continue;
        }
        // A file of one crumb is checked as its part; without crumb hashes a part
        // is checked only whole.
        if (!crumbChecks) continue;
        uint32_t from = std::max(a, start), to = std::min(b, end);
        int last = std::min(std::min((i + 1) * CRUMBS_PER_PART, getCrumbCount()) - 1, int((to - 1) / CRUMB_SIZE));
        for (int j = std::max(i * CRUMBS_PER_PART, int(from / CRUMB_SIZE)); j <= last; j++) {
            if (verifiedCrumbs.get(uint32_t(j)) || listed(dueCrumbs, j)) continue;
            uint32_t ca, cb;
            crumbRange(j, ca, cb);
            if (!overlaps(ca, cb)) dueCrumbs.push_back(j);
        }
    }
}

bool PartialFile::checksDue() const { return !dueCrumbs.empty() || !dueParts.empty(); }

void PartialFile::verifyTouched(uint32_t start, uint32_t end) {
    noteDue(start, end);
    // Checks wait until a batch fills the lanes: parts, which are long, for a
    // batch of their own. Once no byte is missing, everything is checked, so
    // that the file is finished only after every check.
    bool whole = isEmpty();
    int lanes = md4_lanes::MAX_LANES;
    if (whole || int(dueCrumbs.size()) >= lanes || int(dueParts.size()) >= lanes) runDueChecks(whole);
}

bool PartialFile::tickChecks(int elapsed) {
    zq_mutex_guard guard(lock);
    if (!checksDue() || state != PFS_DOWNLOADING) {
        dueAge = 0;
        return false;
    }
    dueAge += elapsed > 0 ? elapsed : 0;
    if (dueAge < MAX_CHECK_DELAY_MS) return false;
    runDueChecks(true);
    return true;
}

bool PartialFile::checkDueNow() {
    zq_mutex_guard guard(lock);
    return checksDue() && state == PFS_DOWNLOADING && runDueChecks(true);
}

bool PartialFile::runDueChecks(bool all) {
    std::vector<Check> checks;
    int lanes = md4_lanes::MAX_LANES;
    bool parts = all || int(dueParts.size()) >= lanes;
    std::vector<int> partsNow;
    if (parts) partsNow.swap(dueParts);
    std::vector<int> crumbs;
    crumbs.swap(dueCrumbs);
    for (int j : crumbs) {
        int i = j / CRUMBS_PER_PART;
        uint32_t a, b, pa, pb;
        crumbRange(j, a, b);
        partRange(i, pa, pb);
        if (verifiedCrumbs.get(uint32_t(j)) || verifiedParts.get(uint32_t(i)) || overlaps(a, b)) continue;
        // A part that became whole meanwhile is checked whole instead.
        if (!overlaps(pa, pb)) {
            if (!listed(partsNow, i) && !listed(dueParts, i)) (parts ? partsNow : dueParts).push_back(i);
            continue;
        }
        checks.push_back(crumbCheck(i, j));
    }
    for (int i : partsNow) {
        uint32_t a, b;
        partRange(i, a, b);
        if (!verifiedParts.get(uint32_t(i)) && !overlaps(a, b)) checks.push_back(partCheck(i));
    }
    if (checks.empty()) return false;
    addFeedChecks(checks);
    hashChecks(checks);
    bool any = false;
    for (Check& check : checks) any = judge(check) || any;
    if (any) addToShared();
    if (!checksDue()) dueAge = 0;
    return any;
}

// Building the checks

PartialFile::Check PartialFile::crumbCheck(int i, int j) {
    Check check;
    check.part = i;
    check.crumb = j;
    crumbRange(j, check.from, check.to);
    return check;
}

PartialFile::Check PartialFile::partCheck(int i) {
    Check check;
    check.part = i;
    uint32_t a, b;
    partRange(i, a, b);
    check.from = a;
    check.to = b;
    // What the part's running digest covers is not read again.
    if (i < partFeeds.count() && partFeeds.covered(i) > a && partFeeds.covered(i) <= b) {
        check.context = partFeeds.context(i);
        check.from = partFeeds.covered(i);
    }
    return check;
}

void PartialFile::addFeedChecks(std::vector<Check>& checks) {
    std::vector<int> busy;
    for (const Check& check : checks)
        if (!listed(busy, check.part)) busy.push_back(check.part);
    for (int k = 0; k < partCount && k < partFeeds.count() && int(checks.size()) < md4_lanes::MAX_LANES; k++) {
        // A part checked in this batch starts from its running digest as it is.
        if (verifiedParts.get(uint32_t(k)) || listed(busy, k) || listed(dueParts, k)) continue;
        uint32_t to = catchUpEnd(k);
        if (to <= partFeeds.covered(k)) continue;
        Check check;
        check.part = k;
        check.feed = true;
        check.from = partFeeds.covered(k);
        check.to = to;
        check.context = partFeeds.context(k);
        checks.push_back(check);
    }
}

// Hashing

void PartialFile::hashChecks(std::vector<Check>& checks) {
    const int lanes = md4_lanes::MAX_LANES;
    if (hashBuffers.size() < size_t(lanes) * HASH_CHUNK) hashBuffers.resize(size_t(lanes) * HASH_CHUNK);
    // Each lane hashes one check at a time, in steps of the same whole number of
    // blocks for all; the bytes after a check's last whole block go alone.
    struct Lane {
        size_t check;
        uint32_t at;
        uint32_t bulkEnd;
    };
    std::vector<Lane> active;
    size_t next = 0;
    for (;;) {
        while (int(active.size()) < lanes && next < checks.size()) {
            Check& check = checks[next];
            uint32_t length = check.to > check.from ? check.to - check.from : 0;
            active.push_back(Lane{next++, check.from, check.from + (length - length % 64)});
        }
        if (active.empty()) return;
        uint32_t step = HASH_CHUNK;
        for (const Lane& lane : active) step = std::min(step, lane.bulkEnd - lane.at);
        MD4Context* contexts[md4_lanes::MAX_LANES];
        const unsigned char* data[md4_lanes::MAX_LANES];
        int count = 0;
        if (step > 0) {
            for (size_t l = 0; l < active.size(); l++) {
                Check& check = checks[active[l].check];
                unsigned char* buffer = hashBuffers.data() + l * HASH_CHUNK;
                FilePart* part = usePart(size_t(check.part));
                if (!part || !part->readBack(buffer, active[l].at, step)) {
                    check.read = false;
                    continue;
                }
                contexts[count] = &check.context;
                data[count++] = buffer;
            }
            md4_lanes::update(contexts, data, step, count);
        }
        std::vector<Lane> still;
        for (size_t l = 0; l < active.size(); l++) {
            Lane lane = active[l];
            Check& check = checks[lane.check];
            lane.at += step;
            if (check.read && lane.at < lane.bulkEnd) {
                still.push_back(lane);
                continue;
            }
            // Whole blocks done: the few bytes left, then the lane is free.
            if (check.read && lane.at < check.to) {
                unsigned char* buffer = hashBuffers.data() + l * HASH_CHUNK;
                FilePart* part = usePart(size_t(check.part));
                if (part && part->readBack(buffer, lane.at, check.to - lane.at)) check.context.update(buffer, check.to - lane.at);
                else check.read = false;
            }
        }
        active.swap(still);
    }
}

// Judging

bool PartialFile::judge(Check& check) {
    int i = check.part;
    uint32_t a, b;
    partRange(i, a, b);
    if (check.feed) {
        // Taken only if nothing started the running digest over meanwhile (a
        // lost part file, a reopened part): its crumbs must still be verified.
        if (!check.read) partFeeds.restart(i);
        else if (!verifiedParts.get(uint32_t(i)) && partFeeds.covered(i) == check.from && catchUpEnd(i) >= check.to) {
            partFeeds.context(i) = check.context;
            partFeeds.advance(i, check.to);
        }
        return false;
    }
    unsigned char digest[16];
    check.context.finalize(digest);
    if (check.crumb >= 0) {
        int j = check.crumb;
        uint32_t ca, cb;
        crumbRange(j, ca, cb);
        // An earlier check of this batch may have settled it or reopened its bytes.
        if (verifiedCrumbs.get(uint32_t(j)) || verifiedParts.get(uint32_t(i)) || overlaps(ca, cb)) return false;
        if (!check.read) {
            if (g_uiGateway) g_uiGateway->print("Error validating crumb: %s (%d-%d)\n", getName(), int(ca), int(cb));
            return false;
        }
        if (crumbHashValue(digest) == fileRecord.getCrumbHash(j)) {
            crumbVerified(j);
            return true;
        }
        crumbFailed(i, j, ca, cb);
        // The part may have been checked whole meanwhile.
        return verifiedParts.get(uint32_t(i));
    }
    if (verifiedParts.get(uint32_t(i)) || overlaps(a, b)) return false;
    const UniqueID* expected = fileRecord.getPartHash(i);
    if (!expected) return false;
    // A part that can't be read whole is not there: it is fetched again.
    bool good = check.read && memcmp(digest, expected->data, 16) == 0;
    if (good) {
        partVerified(i);
        return true;
    }
    partFailed(i);
    return false;
}

bool PartialFile::verifyPart(int i) {
    uint32_t a, b;
    partRange(i, a, b);
    if (!fileRecord.getPartHash(i) || !usePart(size_t(i)) || overlaps(a, b)) return false;
    std::vector<Check> checks{partCheck(i)};
    hashChecks(checks);
    return judge(checks[0]);
}
