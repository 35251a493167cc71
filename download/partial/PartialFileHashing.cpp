// The checks of a partial file's crumbs and parts: which are due, and hashing
// them in batches, several messages side by side (md4_lanes), with the running
// part digests (PartHashFeed) advanced in the lanes left over.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "common/digest/MD4Lanes.h"
#include "common/hash/FileHasher.h"
#include "common/output/UIGateway.h"
#include "common/text/TextUtil.h"
#include "download/partial/FilePart.h"
#include "download/partial/PartialFile.h"
#include "download/partial/PartialFileContext.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/fs/zq_fs.h"

namespace {

// Bytes read and hashed at a time in each lane.
constexpr uint32_t HASH_CHUNK = 64 * 1024;
// Every lane may read from a part file of its own: they must all stay open.
static_assert(size_t(md4_lanes::MAX_LANES) <= PartialFile::MAX_OPEN_PART_FILES, "each lane's part file stays open");
// The most checks in one batch of the check thread, so that what a failed
// check puts back is not held up long behind the others.
constexpr size_t MAX_HANDED_CHECKS = 4 * md4_lanes::MAX_LANES;

bool listed(const std::vector<int>& list, int value) { return std::find(list.begin(), list.end(), value) != list.end(); }

// Hashes every check, several side by side, with read(check, at, length, out)
// filling out with the check's bytes from at on (false when it can't).
// buffers holds one chunk per lane.
template <class Read>
void hashInLanes(std::vector<PartialFile::Check>& checks, std::vector<unsigned char>& buffers, Read read) {
    const int lanes = md4_lanes::MAX_LANES;
    if (buffers.size() < size_t(lanes) * HASH_CHUNK) buffers.resize(size_t(lanes) * HASH_CHUNK);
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
            PartialFile::Check& check = checks[next];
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
                PartialFile::Check& check = checks[active[l].check];
                unsigned char* buffer = buffers.data() + l * HASH_CHUNK;
                if (!read(check, active[l].at, step, buffer)) {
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
            PartialFile::Check& check = checks[lane.check];
            lane.at += step;
            if (check.read && lane.at < lane.bulkEnd) {
                still.push_back(lane);
                continue;
            }
            // Whole blocks done: the few bytes left, then the lane is free.
            if (check.read && lane.at < check.to) {
                unsigned char* buffer = buffers.data() + l * HASH_CHUNK;
                if (read(check, lane.at, check.to - lane.at, buffer)) check.context.update(buffer, check.to - lane.at);
                else check.read = false;
            }
        }
        active.swap(still);
    }
}

// The check thread's own read-only handles on the part files, so that it reads
// without the partial file's lock while the core thread writes other bytes.
class CheckFiles {
public:
    bool read(const PartialFile::Check& check, uint32_t at, uint32_t length, unsigned char* out) {
        errno = 0;
        zq_file* file = fileOf(check.path);
        int64_t offset = int64_t(at) - int64_t(check.baseOffset);
        if (!file || offset < 0 || file->seek(offset) != offset) return failed(errno);
        for (uint32_t done = 0; done < length;) {
            errno = 0;
            int got = file->read(out + done, int(length - done));
            // Nothing more to read: the file ends before the check's bytes do.
            if (got == 0) return false;
            if (got < 0) return failed(errno);
            done += uint32_t(got);
        }
        return true;
    }

    // The errno of the first open or read that failed; 0 when none did (a
    // file that is only too short is not a failure).
    int error = 0;

private:
    bool failed(int cause) {
        if (!error) error = cause ? cause : EIO;
        return false;
    }

    zq_file* fileOf(const std::string& path) {
        for (auto& open : files)
            if (open.first == path) return open.second.get();
        // As many as a batch's lanes read at once; the oldest goes first.
        if (files.size() >= size_t(md4_lanes::MAX_LANES)) files.erase(files.begin());
        std::unique_ptr<zq_file> file(zq_open_file(path.c_str(), ZQ_READ));
        if (!file) return nullptr;
        files.emplace_back(path, std::move(file));
        return files.back().second.get();
    }

    std::vector<std::pair<std::string, std::unique_ptr<zq_file>>> files;
};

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
            if (overlaps(ca, cb)) continue;
            dueCrumbs.push_back(j);
            if (!unprovenDue && holdsUnprovenData(ca, cb)) unprovenDue = true;
        }
    }
}

bool PartialFile::checksDue() const { return !dueCrumbs.empty() || !dueParts.empty(); }

bool PartialFile::holdsUnprovenData(uint32_t start, uint32_t end) const {
    for (int origin : origins.originsIn(start, end))
        if (!failures.isProven(origin)) return true;
    return false;
}

bool PartialFile::checksWanted(bool whole) const {
    int lanes = md4_lanes::MAX_LANES;
    return whole || unprovenDue || int(dueCrumbs.size()) >= lanes || int(dueParts.size()) >= lanes;
}

void PartialFile::verifyTouched(uint32_t start, uint32_t end) {
    noteDue(start, end);
    // Checks wait until a batch fills the lanes: parts, which are long, for a
    // batch of their own. Once no byte is missing, everything is checked, so
    // that the file is finished only after every check.
    bool whole = isEmpty();
    if (checksWanted(whole)) startChecks(whole);
}

bool PartialFile::tickChecks(int elapsed) {
    zq_mutex_guard guard(lock);
    if (!checksDue() || state != PFS_DOWNLOADING || checking()) {
        if (!checking()) dueAge = 0;
        return false;
    }
    dueAge += elapsed > 0 ? elapsed : 0;
    if (dueAge < MAX_CHECK_DELAY_MS) return false;
    startChecks(true);
    return true;
}

bool PartialFile::checkDueNow() {
    // A batch on the check threads is judged first.
    waitForCheckers();
    zq_mutex_guard guard(lock);
    return checksDue() && state == PFS_DOWNLOADING && runDueChecks(true);
}

void PartialFile::startChecks(bool all) {
    if (context && context->checksOnThread()) {
        // The batch on the check thread takes what is due next when it is done.
        if (!checking()) handChecks(all);
        return;
    }
    runDueChecks(all);
}

std::vector<PartialFile::Check> PartialFile::dueChecks(bool all) {
    std::vector<Check> checks;
    int lanes = md4_lanes::MAX_LANES;
    bool parts = all || int(dueParts.size()) >= lanes;
    std::vector<int> partsNow;
    if (parts) partsNow.swap(dueParts);
    std::vector<int> crumbs;
    crumbs.swap(dueCrumbs);
    unprovenDue = false;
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
    if (!checks.empty()) addFeedChecks(checks);
    return checks;
}

bool PartialFile::runDueChecks(bool all) {
    std::vector<Check> checks = dueChecks(all);
    if (checks.empty()) return false;
    hashChecks(checks);
    bool any = judgeAll(checks);
    if (!checksDue()) dueAge = 0;
    return any;
}

// The check thread

uint64_t PartialFile::writesIn(uint32_t from, uint32_t to) const {
    uint64_t sum = 0;
    if (from >= to) return sum;
    for (size_t j = from / CRUMB_SIZE; j <= (to - 1) / CRUMB_SIZE && j < crumbWrites.size(); j++) sum += crumbWrites[j];
    return sum;
}

void PartialFile::handChecks(bool all) {
    std::vector<Check> checks = dueChecks(all);
    // A long list waits for the next batch: what a failed check puts back is
    // asked for again soon.
    while (checks.size() > MAX_HANDED_CHECKS) {
        const Check& last = checks.back();
        if (!last.feed) noteDue(last.from, last.to);
        checks.pop_back();
    }
    if (checks.empty()) return;
    for (Check& check : checks) placeForThread(check);
    handed.swap(checks);
    // A thread for every batch of lanes, as far as there are threads.
    size_t lanes = size_t(md4_lanes::MAX_LANES);
    for (size_t k = 0; k < checkers.size() && k * lanes < handed.size(); k++) checkers[k]->launch();
}

void PartialFile::placeForThread(Check& check) {
    // Only the part's names are needed, not an open file: the thread opens its
    // own, and the files the writes keep open stay open.
    FilePart* part = check.part >= 0 && size_t(check.part) < parts.size() ? parts[size_t(check.part)] : nullptr;
    if (!part) {
        check.read = false;
        return;
    }
    // The check thread reads the file through a handle of its own: what was
    // written must be in the file (a closed file was flushed when it closed).
    if (zq_file* file = part->getFile()) file->flush();
    // The parts of a single data file have names of their own, but their bytes
    // are in the data file, at their place in the whole file.
    bool single = version == SINGLE_FILE_VERSION;
    check.path = single ? fileRecord.getPath() : part->getPath();
    check.baseOffset = single ? 0 : part->getBaseOffset();
    check.writes = writesIn(check.from, check.to);
}

void PartialFile::runHandedChecks() {
    std::vector<unsigned char> buffers;
    CheckFiles files;
    for (;;) {
        // A lane's worth of checks at a time, so that the other threads share
        // a long list.
        std::vector<Check> batch;
        {
            zq_mutex_guard guard(lock);
            size_t take = std::min(handed.size(), size_t(md4_lanes::MAX_LANES));
            if (take == 0) return;
            batch.assign(std::make_move_iterator(handed.begin()), std::make_move_iterator(handed.begin() + long(take)));
            handed.erase(handed.begin(), handed.begin() + long(take));
            hashing += take;
        }
        // The bytes of a whole crumb or part are not written while it waits for
        // its check, so they are read without the lock; whether they were
        // after all is seen when the batch is judged.
        hashInLanes(batch, buffers, [&](const Check& check, uint32_t at, uint32_t length, unsigned char* out) {
            return !check.path.empty() && files.read(check, at, length, out);
        });
        zq_mutex_guard guard(lock);
        hashing -= batch.size();
        if (state != PFS_DOWNLOADING) {
            handed.clear();
            continue;
        }
        judgeHanded(batch);
        if (checking()) continue;
        // The last of them: what came due meanwhile goes next, once it fills a
        // batch or nothing is missing any more; otherwise the tick or the next
        // block hands it on.
        bool whole = isEmpty();
        if (checksWanted(whole)) handChecks(whole);
    }
}

bool PartialFile::judgeHanded(std::vector<Check>& checks) {
    std::vector<Check> ready, again;
    for (Check& check : checks) {
        // Bytes written into the range meanwhile: the hash is not of what is
        // there, and whatever is whole there now is due again.
        if (writesIn(check.from, check.to) != check.writes) {
            if (!check.feed) noteDue(check.from, check.to);
            continue;
        }
        // A file the check thread could not read is read here, as the checks on
        // the writing thread do, so that a lost or unreadable file is handled
        // (and reported) the same way.
        if (!check.read && !check.feed)
            again.push_back(check.crumb >= 0 ? crumbCheck(check.part, check.crumb) : partCheck(check.part));
        else
            ready.push_back(check);
    }
    if (!again.empty()) hashChecks(again);
    ready.insert(ready.end(), again.begin(), again.end());
    return judgeAll(ready);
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
    hashInLanes(checks, hashBuffers, [this](Check& check, uint32_t at, uint32_t length, unsigned char* out) {
        errno = 0;
        FilePart* part = usePart(size_t(check.part));
        if (part && part->readBack(out, at, length)) return true;
        if (!check.readError) check.readError = errno;
        return false;
    });
}

// Judging

const unsigned char* PartialFile::digestOf(Check& check) {
    if (!check.finalized) check.context.finalize(check.digest);
    check.finalized = true;
    return check.digest;
}

bool PartialFile::passes(Check& check) {
    if (check.feed || !check.read) return false;
    const unsigned char* digest = digestOf(check);
    if (check.crumb >= 0) return crumbHashValue(digest) == fileRecord.getCrumbHash(check.crumb);
    const UniqueID* expected = fileRecord.getPartHash(check.part);
    return expected && memcmp(digest, expected->data, 16) == 0;
}

bool PartialFile::judgeAll(std::vector<Check>& checks) {
    // The checks that pass go first: a source proves itself by every crumb of
    // the batch it got right before any failure of the batch is counted, as
    // if each had been judged when its last byte came.
    std::vector<Check*> failing;
    bool any = false;
    for (Check& check : checks) {
        if (check.feed || passes(check)) any = judge(check) || any;
        else failing.push_back(&check);
    }
    for (Check* check : failing) any = judge(*check) || any;
    if (any) addToShared();
    return any;
}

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
    const unsigned char* digest = digestOf(check);
    if (check.crumb >= 0) {
        int j = check.crumb;
        uint32_t ca, cb;
        crumbRange(j, ca, cb);
        // An earlier check of this batch may have settled it or reopened its bytes.
        if (verifiedCrumbs.get(uint32_t(j)) || verifiedParts.get(uint32_t(i)) || overlaps(ca, cb)) return false;
        if (!check.read) {
            if (g_uiGateway) g_uiGateway->print("Error validating crumb: %s (%u-%u)\n", getName(), ca, cb);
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
    // A part whose file could not be opened or read (no descriptors, a read
    // error) is still there: it stays unchecked, and the end reads it whole.
    if (!check.read && check.readError && check.readError != ENOENT) {
        if (g_uiGateway) {
            zq_str reason = zq_error_text(check.readError);
            g_uiGateway->printLine("Can't check part %d of %s now: %s", i + 1, consoleText(getName()).c_str(),
                                   reason.c_str());
        }
        return false;
    }
    // A part too short to be read whole is not there: it is fetched again.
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

// The end check's read

int PartialFile::hashPartsOf(const char* path, PartHashes& partHashes) {
    partHashes.clear();
    if (!path || partCount < 1) return EINVAL;
    // Every part of the one file, read through handles of its own, side by side.
    std::vector<Check> checks;
    for (int i = 0; i < partCount; i++) {
        Check check;
        check.part = i;
        partRange(i, check.from, check.to);
        check.path = path;
        checks.push_back(check);
    }
    std::vector<unsigned char> buffers;
    CheckFiles files;
    hashInLanes(checks, buffers, [&](const Check& check, uint32_t at, uint32_t length, unsigned char* out) {
        return files.read(check, at, length, out);
    });
    if (files.error) return files.error;
    for (Check& check : checks) {
        if (!check.read) {
            partHashes.emplace_back();
            continue;
        }
        UniqueID hash;
        hash.set(digestOf(check));
        partHashes.emplace_back(hash);
    }
    return 0;
}
