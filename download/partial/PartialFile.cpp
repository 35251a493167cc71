#include "download/partial/PartialFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/digest/MD4Lanes.h"
#include "common/hash/FileHasher.h"
#include "common/records/UserMeta.h"
#include "common/strings/XMLStringTable.h"
#include "common/output/UIGateway.h"
#include "download/partial/FilePart.h"
#include "download/partial/OpenFileRescue.h"
#include "download/partial/PartialFileContext.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/fs/zq_fs.h"

namespace {

constexpr int TEXT_CORRUPTION_FOUND_IN = 38;
constexpr int TEXT_AT = 39;

}  // namespace

PartialFile::PartialFile(Download* owner, PartialFileContext* environment)
    : joinProgress(0), dataFile(nullptr), version(SINGLE_FILE_VERSION), partCount(0), sharedEntry(nullptr),
      state(PFS_DOWNLOADING), number(0), download(owner), size(0), transferred(0), hashKnown(false),
      context(environment) {
    for (int k = 0; k < CHECK_THREADS; k++) checkers.push_back(std::make_unique<CheckThread>(this));
}

void PartialFile::waitForCheckers() {
    for (auto& checker : checkers) checker->waitUntilIdle();
}

PartialFile::~PartialFile() {
    // A batch of checks still being hashed uses the parts.
    waitForCheckers();
    closeData();
    delete sharedEntry;
    deleteParts();
}

void PartialFile::leaveDownload() {
    // The check threads reach the context while they judge.
    waitForCheckers();
    zq_mutex_guard guard(lock);
    context = nullptr;
    download = nullptr;
}

void PartialFile::waitForRecordJobs() {
    // Bounded by the record thread's work on this file: a save (or removal)
    // queued before this call ends, and none is queued meanwhile by the caller.
    while (recordJobs.load() > 0) zq_sleep_ms(1);
}

void PartialFile::deleteParts() {
    for (FilePart* part : parts) delete part;
    parts.clear();
}

int PartialFile::getCrumbCount() const { return crumbCountOf(size); }

void PartialFile::partRange(int part, uint32_t& start, uint32_t& end) const {
    if (!partBounds(size, part, start, end)) start = end = 0;
}

void PartialFile::crumbRange(int crumb, uint32_t& start, uint32_t& end) const {
    uint64_t from = uint64_t(crumb) * CRUMB_SIZE;
    uint64_t to = from + CRUMB_SIZE < size ? from + CRUMB_SIZE : size;
    if (crumb < 0 || from >= size) from = to = 0;
    start = uint32_t(from);
    end = uint32_t(to);
}

uint32_t PartialFile::modificationTime(const char* path) {
    zq_file_status status;
    return path && zq_get_file_status(path, status) ? status.modified : 0;
}

zq_str PartialFile::dataDirectory() {
    zq_str out = context ? context->tempDirectory() : zq_str("");
    out.append("/");
    return out;
}

int PartialFile::getProgress() { return joinProgress; }

bool PartialFile::isPartVerified(int part) {
    zq_mutex_guard guard(lock);
    return part >= 0 && uint32_t(part) < verifiedParts.getCount() && verifiedParts.get(uint32_t(part));
}

bool PartialFile::isCrumbVerified(int crumb) {
    zq_mutex_guard guard(lock);
    return crumb >= 0 && uint32_t(crumb) < verifiedCrumbs.getCount() && verifiedCrumbs.get(uint32_t(crumb));
}

BoolArray PartialFile::verifiedCrumbMap() {
    zq_mutex_guard guard(lock);
    return verifiedCrumbs;
}

bool PartialFile::lacksAnyOf(const BoolArray* map) {
    zq_mutex_guard guard(lock);
    if (!map || map->getCount() != verifiedCrumbs.getCount()) return false;
    for (uint32_t j = 0; j < map->getCount(); j++)
        if (map->get(j) && !verifiedCrumbs.get(j)) return true;
    return false;
}

bool PartialFile::hasAnyNotIn(const BoolArray* map) {
    zq_mutex_guard guard(lock);
    // No bits: the peer has the whole file.
    if (map && map->getCount() == 0) return false;
    bool sameShape = map && map->getCount() == verifiedCrumbs.getCount();
    for (uint32_t j = 0; j < verifiedCrumbs.getCount(); j++)
        if (verifiedCrumbs.get(j) && (!sameShape || !map->get(j))) return true;
    return false;
}

// Data

void PartialFile::openedDataFile(zq_file* file) {
    dataFile = file;
    for (FilePart* part : parts) part->setFile(file);
}

void PartialFile::closeData() {
    zq_mutex_guard guard(lock);
    for (FilePart* part : parts) {
        if (part->getFile() == dataFile) part->setFile(nullptr);
        else part->closeFile();
    }
    openParts.clear();
    delete dataFile;
    dataFile = nullptr;
}

FilePart* PartialFile::usePart(size_t i) {
    if (i >= parts.size()) return nullptr;
    // The data file that an end could not open again is opened by its next use.
    if (reopenWanted && !dataFile && state == PFS_DOWNLOADING) {
        if (zq_file* file = zq_open_file(fileRecord.getPath(), ZQ_READ | ZQ_WRITE)) {
            openedDataFile(file);
            reopenWanted = false;
        } else {
            noteStoreProblem(errno);
        }
    }
    for (size_t k = 0; k < openParts.size(); k++) {
        if (openParts[k] != i) continue;
        openParts.erase(openParts.begin() + long(k));
        // A file that could not be opened last time is looked after below.
        if (!parts[i]->getFile()) break;
        openParts.push_back(i);
        return parts[i];
    }
    // A download of thousands of parts must not hold a descriptor for each:
    // the part used longest ago gives its file back (it reopens on demand).
    while (openParts.size() >= MAX_OPEN_PART_FILES) {
        size_t oldest = openParts.front();
        openParts.erase(openParts.begin());
        if (oldest < parts.size() && parts[oldest]->getFile() != dataFile) {
            // A part file deleted while open keeps its bytes only until it is closed.
            if (!parts[oldest]->keepOnDisk()) noteStoreProblem(parts[oldest]->lastError());
            parts[oldest]->closeFile();
        }
    }
    // A part file opened again must still be there, with what it held.
    if (!parts[i]->getFile()) {
        uint32_t a, b;
        partRange(int(i), a, b);
        if (!ensureDirectory()) noteStoreProblem(errno);
        else if (parts[i]->fileGone() && missingIn(a, b) < uint64_t(b - a)) partLost(int(i));
    }
    openParts.push_back(i);
    return parts[i];
}

// Keeping the files on disk

bool PartialFile::ensureDirectory() {
    zq_str directory = dataDirectory();
    zq_file_status status;
    if (directory.length() <= 1 || (zq_get_file_status(directory.c_str(), status) && status.is_directory)) return true;
    if (!zq_make_path(directory.c_str())) return false;
    // Made again: the record went with it, and so did the names of the open
    // files, whose copies are new files to be forced to the disk.
    recordLag = RECORD_URGENT;
    directoryNew = true;
    unsyncedParts.assign(parts.size(), true);
    keepOpenFiles();
    return true;
}

bool PartialFile::keepOpenFiles() {
    bool kept = true;
    for (FilePart* part : parts) {
        if (!part->getFile() || part->getFile() == dataFile || part->keepOnDisk()) continue;
        noteStoreProblem(part->lastError());
        kept = false;
    }
    if (dataFile && hasNoName(dataFile)) {
        if (zq_file* copy = copyUnderName(dataFile, fileRecord.getPath())) {
            delete dataFile;
            openedDataFile(copy);
            recordLag = RECORD_URGENT;
        } else {
            noteStoreProblem(errno);
            kept = false;
        }
    }
    return kept;
}

bool PartialFile::keepStore() {
    zq_mutex_guard guard(lock);
    if (state != PFS_DOWNLOADING) return true;
    if (!ensureDirectory()) {
        noteStoreProblem(errno);
        return false;
    }
    bool kept = keepOpenFiles();
    // A write that found no directory can go on now that there is one again.
    if (kept && storeProblem == ENOENT) storeProblem = 0;
    return kept;
}

void PartialFile::partLost(int i) {
    uint32_t a, b;
    partRange(i, a, b);
    uint64_t had = uint64_t(b - a) - missingIn(a, b);
    transferred = transferred > had ? transferred - had : 0;
    markPart(i, false);
    for (int j = i * CRUMBS_PER_PART; j < (i + 1) * CRUMBS_PER_PART && j < getCrumbCount(); j++) {
        if (size_t(j) < crumbFailures.size()) crumbFailures[size_t(j)] = 0;
        if (context) context->resetCrumb(uint32_t(j));
    }
    resetRanges.push_back(Gap{a, b});
    addGap(a, b);
    recordLag = RECORD_URGENT;
    if (g_uiGateway)
        g_uiGateway->printLine("Part file deleted: %s (%llu bytes to fetch again)", parts[size_t(i)]->getPath(),
                               static_cast<unsigned long long>(had));
}

void PartialFile::noteStoreProblem(int cause) {
    if (storeProblem == 0) storeProblem = cause ? cause : EIO;
}

int PartialFile::takeStoreProblem(zq_str& directory, bool& told) {
    zq_mutex_guard guard(lock);
    int cause = storeProblem;
    storeProblem = 0;
    told = storeProblemTold;
    if (cause) storeProblemTold = true;
    directory = dataDirectory();
    return cause;
}

bool PartialFile::storeTroubled() {
    zq_mutex_guard guard(lock);
    return storeProblemTold;
}

void PartialFile::forgetStoreProblem() {
    zq_mutex_guard guard(lock);
    storeProblem = 0;
    storeProblemTold = false;
}

int PartialFile::takeRecordLag() {
    zq_mutex_guard guard(lock);
    int lag = recordLag;
    recordLag = RECORD_CURRENT;
    return lag;
}

bool PartialFile::dataComplete() {
    if (state != PFS_DOWNLOADING || size == 0 || !isEmpty()) return false;
    // Every check must be judged first: one may yet put bytes back.
    zq_mutex_guard guard(lock);
    return !checking() && !checksDue();
}

void PartialFile::countWrite(uint32_t from, uint32_t to) {
    if (crumbWrites.size() != size_t(getCrumbCount())) crumbWrites.assign(size_t(getCrumbCount()), 0);
    for (size_t j = from / CRUMB_SIZE; from < to && j <= (to - 1) / CRUMB_SIZE && j < crumbWrites.size(); j++)
        crumbWrites[j]++;
}

std::vector<Gap> PartialFile::takeResetRanges() {
    zq_mutex_guard guard(lock);
    std::vector<Gap> out;
    out.swap(resetRanges);
    return out;
}

std::vector<UserMeta*> PartialFile::takeBannedSources() {
    zq_mutex_guard guard(lock);
    std::vector<UserMeta*> out;
    for (int origin : bannedOrigins)
        if (UserMeta* user = failures.userOf(origin)) out.push_back(user);
    bannedOrigins.clear();
    return out;
}

bool PartialFile::isSourceBanned(UserMeta* user) {
    zq_mutex_guard guard(lock);
    return failures.isBanned(user);
}

int PartialFile::sourceFailures(UserMeta* user) {
    zq_mutex_guard guard(lock);
    return failures.failuresOf(user);
}

void PartialFile::tickBans(int elapsed) {
    zq_mutex_guard guard(lock);
    failures.tick(elapsed);
}

bool PartialFile::writeBlock(zq_file* stream, uint32_t start, uint32_t end, UserMeta* from) {
    zq_mutex_guard guard(lock);
    if (state != PFS_DOWNLOADING || start >= end || start > size || end > size || !stream) return true;
    int origin = from ? failures.originOf(from) : -1;
    // Whatever is still on its way from a source dropped for bad data is not taken.
    if (failures.isBanned(origin)) return !isEmpty();
    transferred += end - start;

    // Only the bytes still missing are written: data already here (and above all
    // verified data) is never overwritten by a later copy of the same range.
    int64_t blockStart = stream->tell();
    std::vector<Gap> missing = gapsIn(start, end);
    for (const Gap& gap : missing) {
        // A piece never spans two parts: it is cut at every part boundary.
        for (uint32_t from = gap.start; from < gap.end;) {
            size_t index = from / PART_SIZE;
            uint64_t boundary = (uint64_t(index) + 1) * PART_SIZE;
            uint32_t to = boundary < gap.end ? uint32_t(boundary) : gap.end;
            // Each piece is taken from its own place in the block, whatever the
            // write of the piece before it left behind.
            stream->seek(blockStart + int64_t(from - start));
            FilePart* part = usePart(index);
            if (!part) {
                if (g_uiGateway) g_uiGateway->verbosePrint("NULL parts: %d\n", int(index));
            } else if (part->write(stream, from, to - from)) {
                fill(from, to);
                countWrite(from, to);
                if (index < unsyncedParts.size()) unsyncedParts[index] = true;
                if (recordLag == RECORD_CURRENT) recordLag = RECORD_DATA;
                storeProblemTold = false;
                origins.wrote(from, to, origin);
            } else {
                // Reported once by the download, not once per block.
                noteStoreProblem(part->lastError());
            }
            from = to;
        }
    }
    stream->seek(blockStart + int64_t(end - start));
    verifyTouched(start, end);
    return !isEmpty();
}

int PartialFile::readForUpload(void* buffer, uint32_t start, uint32_t end) {
    if (!buffer || start >= end) return READ_UNAVAILABLE;
    zq_mutex_guard guard(lock);
    if (state != PFS_DOWNLOADING) return state;
    // Joined parts are read only by the end, which is still to come.
    if (end > size || overlaps(start, end) || joined) return READ_UNAVAILABLE;
    uint32_t p = start / PART_SIZE;
    uint32_t q = (end - 1) / PART_SIZE;
    if (p >= parts.size() || q >= parts.size() || q > p + 1) return READ_UNAVAILABLE;
    unsigned char* out = static_cast<unsigned char*>(buffer);
    if (p == q) return usePart(p)->read(out, start, end - start) ? READ_OK : READ_UNAVAILABLE;
    uint32_t split = q * PART_SIZE;
    if (!usePart(p)->read(out, start, split - start)) return READ_UNAVAILABLE;
    if (!usePart(q)->read(out + (split - start), split, end - split)) return READ_UNAVAILABLE;
    return READ_OK;
}

// Verification

bool PartialFile::verifyPass() {
    // Joined parts are checked whole by the end, every byte read.
    if (!hashKnown || joined) return true;
    // A few parts at a time, so that uploads and writes on the core thread wait
    // at most for one batch of checks.
    for (int i = 0; i < partCount;) {
        zq_mutex_guard guard(lock);
        if (state != PFS_DOWNLOADING) break;
        int lanes = md4_lanes::MAX_LANES;
        for (; i < partCount && int(dueCrumbs.size()) < lanes && int(dueParts.size()) < lanes; i++) {
            uint32_t a, b;
            partRange(i, a, b);
            noteDue(a, b);
        }
        runDueChecks(true);
    }
    return true;
}

void PartialFile::partVerified(int i) {
    uint32_t a, b;
    partRange(i, a, b);
    failures.proven(origins.originsIn(a, b));
    origins.forget(a, b);
    // A crumb whose data was kept against its crumb hash is right after all:
    // the hash was wrong, and its sources were blamed for nothing.
    for (int j = i * CRUMBS_PER_PART; j < (i + 1) * CRUMBS_PER_PART && size_t(j) < crumbBlame.size(); j++) {
        bool kept = size_t(j) < crumbFailures.size() && crumbFailures[size_t(j)] >= CRUMB_FAILURES_KEPT;
        if (kept && !verifiedCrumbs.get(uint32_t(j))) failures.forgive(crumbBlame[size_t(j)]);
        crumbBlame[size_t(j)].clear();
    }
    markPart(i, true);
}

void PartialFile::partFailed(int i) {
    int first = i * CRUMBS_PER_PART;
    int last = std::min((i + 1) * CRUMBS_PER_PART, getCrumbCount());
    std::vector<int> unverified;
    for (int j = first; j < last; j++)
        if (!verifiedCrumbs.get(uint32_t(j))) unverified.push_back(j);
    // Every crumb proven good, yet the part wrong: the crumb hashes lied.
    if (unverified.empty()) {
        reopenPart(i);
        return;
    }
    // With crumb hashes, each unverified crumb is judged on its own: the good
    // ones are kept, each bad one counts against its own sources.
    bool wentBack = false;
    if (getCrumbCount() >= 2 && fileRecord.hasAllCrumbHashes()) {
        std::vector<int> rest;
        for (int j : unverified) {
            uint32_t a, b;
            crumbRange(j, a, b);
            // A source dropped by a crumb before this one took its bytes back:
            // what is left of this crumb is not whole, and a check of it now
            // would blame the sources of the bytes that stay for bytes that
            // are gone. It is checked again once it is whole.
            if (overlaps(a, b)) {
                wentBack = true;
                continue;
            }
            unsigned char check[8];
            unsigned char digest[16] = {};
            bool read = usePart(size_t(i))->hash(a, b, check);
            if (read) memcpy(digest, check, 8);
            if (read && crumbHashValue(digest) == fileRecord.getCrumbHash(j)) {
                crumbVerified(j);
                continue;
            }
            reopenCrumbs({j}, true);
            wentBack = true;
        }
        if (wentBack) return;
        for (int j : unverified)
            if (!verifiedCrumbs.get(uint32_t(j))) rest.push_back(j);
        unverified.swap(rest);
        if (unverified.empty()) {
            reopenPart(i);
            return;
        }
    }
    // Which crumb is wrong can't be told: every unverified one is fetched again,
    // as one failed check.
    reopenCrumbs(unverified, true);
}

void PartialFile::crumbVerified(int j) {
    uint32_t a, b;
    crumbRange(j, a, b);
    verifiedCrumbs.set(uint32_t(j), true);
    failures.proven(origins.originsIn(a, b));
    origins.forget(a, b);
    if (size_t(j) < crumbBlame.size()) crumbBlame[size_t(j)].clear();
    if (context) {
        context->announceCrumb(fileRecord.getFileHash(), uint32_t(j));
        context->gotCrumb(uint32_t(j));
    }
}

void PartialFile::reopenCrumbs(const std::vector<int>& crumbs, bool resetCounts) {
    std::vector<int> culprits;
    for (int j : crumbs) {
        uint32_t a, b;
        crumbRange(j, a, b);
        for (int origin : origins.originsIn(a, b))
            if (std::find(culprits.begin(), culprits.end(), origin) == culprits.end()) culprits.push_back(origin);
    }
    // Neighbouring crumbs go back as one range.
    for (size_t k = 0; k < crumbs.size();) {
        uint32_t a, b, ignored;
        crumbRange(crumbs[k], a, b);
        size_t next = k + 1;
        while (next < crumbs.size() && crumbs[next] == crumbs[next - 1] + 1) crumbRange(crumbs[next++], ignored, b);
        reAddGap(a, b, culprits);
        origins.forget(a, b);
        k = next;
    }
    for (int j : crumbs) {
        // A crumb's own failures run on until its part is judged whole.
        if (resetCounts && size_t(j) < crumbFailures.size()) crumbFailures[size_t(j)] = 0;
        if (size_t(j) < crumbBlame.size()) crumbBlame[size_t(j)].clear();
        if (context) context->resetCrumb(uint32_t(j));
    }
    blame(culprits);
}

void PartialFile::blame(const std::vector<int>& culprits) {
    for (int origin : failures.failed(culprits)) {
        bannedOrigins.push_back(origin);
        // The bytes it sent that no check has judged yet go too: they would only
        // spoil the crumbs they share with good data.
        for (const Gap& range : origins.takeOrigin(origin)) {
            uint64_t length = range.length();
            transferred = transferred > length ? transferred - length : 0;
            addGap(range.start, range.end);
            for (uint32_t from = range.start; from < range.end;) {
                uint64_t crumbEnd = (uint64_t(from) / CRUMB_SIZE + 1) * CRUMB_SIZE;
                uint32_t to = crumbEnd < range.end ? uint32_t(crumbEnd) : range.end;
                if (context) context->refreshRange(from, to);
                from = to;
            }
        }
    }
}

void PartialFile::reopenPart(int i) {
    uint32_t a, b;
    partRange(i, a, b);
    std::vector<int> culprits = origins.originsIn(a, b);
    markPart(i, false);
    reAddGap(a, b, culprits);
    origins.forget(a, b);
    for (int j = i * CRUMBS_PER_PART; j < (i + 1) * CRUMBS_PER_PART && j < getCrumbCount(); j++) {
        if (size_t(j) < crumbFailures.size()) crumbFailures[size_t(j)] = 0;
        if (size_t(j) < crumbBlame.size()) crumbBlame[size_t(j)].clear();
        if (context) context->resetCrumb(uint32_t(j));
    }
    blame(culprits);
}

void PartialFile::crumbFailed(int i, int j, uint32_t a, uint32_t b) {
    uint32_t partStart, partEnd;
    partRange(i, partStart, partEnd);
    // The part hash (checked against the file hash) outranks the crumb hashes,
    // which no one can check: once every byte of the part is here, the part
    // decides, and when it is right the crumb hashes of the part were wrong.
    if (!overlaps(partStart, partEnd)) {
        verifyPart(i);
        return;
    }
    if (crumbFailures.size() != size_t(getCrumbCount())) crumbFailures.assign(size_t(getCrumbCount()), 0);
    if (crumbBlame.size() != size_t(getCrumbCount())) crumbBlame.assign(size_t(getCrumbCount()), {});
    uint8_t& count = crumbFailures[size_t(j)];
    if (count < UINT8_MAX) count++;
    // The same crumb twice unlike its hash: the hash itself is suspect, so the
    // data stays for the check of the whole part instead of being fetched for
    // ever. Its sources are blamed only if the part's check fails too (the
    // crumb is then judged on its own again): a source whose hash set lies
    // about one crumb must not be dropped for data that is right, above all
    // when it is the only source.
    if (count >= CRUMB_FAILURES_KEPT) return;
    std::vector<int> culprits = origins.originsIn(a, b);
    crumbBlame[size_t(j)] = culprits;
    reopenCrumbs({j}, false);
    // reopenCrumbs cleared the record; a crumb fetched again keeps its blame
    // until it proves right.
    crumbBlame[size_t(j)] = culprits;
}

void PartialFile::markPart(int i, bool ok) {
    if (i < 0 || uint32_t(i) >= verifiedParts.getCount()) return;
    // A verified part is worth saving at once: a crash must not lose it.
    if (ok && !verifiedParts.get(uint32_t(i))) recordLag = RECORD_URGENT;
    verifiedParts.set(uint32_t(i), ok);
    // Its bytes will be written again: the running digest starts over.
    if (!ok) partFeeds.restart(i);
    for (int j = i * CRUMBS_PER_PART; j < (i + 1) * CRUMBS_PER_PART && j < getCrumbCount(); j++) {
        if (ok && !verifiedCrumbs.get(uint32_t(j)) && context)
            context->announceCrumb(fileRecord.getFileHash(), uint32_t(j));
        verifiedCrumbs.set(uint32_t(j), ok);
        if (context) context->gotCrumb(uint32_t(j));
    }
}

void PartialFile::reAddGap(uint32_t a, uint32_t b, const std::vector<int>& culprits) {
    uint64_t length = b > a ? b - a : 0;
    transferred = transferred > length ? transferred - length : 0;
    resetRanges.push_back(Gap{a, b});
    // One line per part and source: a hostile source must not flood the console.
    int part = int(a / PART_SIZE);
    bool news = false;
    if (culprits.empty()) news = corruptionShown.insert({part, -1}).second;
    for (int origin : culprits) news = corruptionShown.insert({part, origin}).second || news;
    if (news && g_uiGateway)
        g_uiGateway->printLine("%s %s %s %u-%u", g_xmlStringTable.get(TEXT_CORRUPTION_FOUND_IN), getName(),
                               g_xmlStringTable.get(TEXT_AT), a, b);
    addGap(a, b);
    // The record on disk still counts these bytes as present.
    recordLag = RECORD_URGENT;
}

void PartialFile::trustCompleteOnLoad() {
    if (!hashKnown) return;
    bool any = false;
    {
        zq_mutex_guard guard(lock);
        for (int i = 0; i < partCount && i < int(parts.size()); i++) {
            if (parts[size_t(i)]->stale) continue;
            uint32_t a, b;
            partRange(i, a, b);
            if (!overlaps(a, b)) {
                markPart(i, true);
                any = true;
                continue;
            }
            for (int j = i * CRUMBS_PER_PART; j < (i + 1) * CRUMBS_PER_PART && j < getCrumbCount(); j++) {
                uint32_t ca, cb;
                crumbRange(j, ca, cb);
                if (overlaps(ca, cb) || verifiedCrumbs.get(uint32_t(j))) continue;
                verifiedCrumbs.set(uint32_t(j), true);
                any = true;
            }
        }
        if (any) addToShared();
    }
}

std::unique_ptr<FileMeta> PartialFile::copyRecord() {
    zq_mutex_guard guard(lock);
    return std::make_unique<FileMeta>(fileRecord);
}

void PartialFile::setRecordSpecialTag(int tag, const void* value) {
    zq_mutex_guard guard(lock);
    fileRecord.setSpecialTag(tag, value);
}

bool PartialFile::setHashSet(zq_file* packet) {
    {
        // The hash thread may be reading the hashes of a resumed download.
        zq_mutex_guard guard(lock);
        if (hashKnown || !packet || !fileRecord.readPartHashes(packet)) return false;
        hashKnown = true;
    }
    verifyPass();
    return true;
}

bool PartialFile::setHashSetEx(zq_file* packet) {
    {
        zq_mutex_guard guard(lock);
        if (!packet || !fileRecord.readHashSets(packet)) return false;
        hashKnown = fileRecord.hasAllPartHashes();
        if (!hashKnown) return false;
    }
    verifyPass();
    return true;
}

// Sharing (the caller holds the lock, or no other thread can reach the file yet)

void PartialFile::addToShared() {
    if (sharedEntry) return;
    sharedEntry = new FileMeta(fileRecord);
    sharedEntry->setPath("");
    if (!context) return;
    context->addShared(new FileMeta(*sharedEntry));
    context->publish();
}

void PartialFile::updateSharedEntry() {
    zq_mutex_guard guard(lock);
    if (sharedEntry && context) context->addShared(new FileMeta(*sharedEntry));
}
