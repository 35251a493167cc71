#include "download/PartialFile.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/hash/FileHasher.h"
#include "common/strings/XMLStringTable.h"
#include "common/output/UIGateway.h"
#include "download/FilePart.h"
#include "download/PartialFileContext.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/fs/zq_fs.h"

namespace {

constexpr int TEXT_CORRUPTION_FOUND_IN = 38;
constexpr int TEXT_AT = 39;

}  // namespace

PartialFile::PartialFile(Download* owner, PartialFileContext* environment)
    : joinProgress(0), dataFile(nullptr), version(SINGLE_FILE_VERSION), partCount(0), sharedEntry(nullptr),
      state(PFS_DOWNLOADING), number(0), download(owner), size(0), transferred(0), hashKnown(false),
      context(environment) {}

PartialFile::~PartialFile() {
    closeData();
    delete sharedEntry;
    deleteParts();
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
    for (size_t k = 0; k < openParts.size(); k++) {
        if (openParts[k] != i) continue;
        openParts.erase(openParts.begin() + long(k));
        openParts.push_back(i);
        return parts[i];
    }
    // A download of thousands of parts must not hold a descriptor for each:
    // the part used longest ago gives its file back (it reopens on demand).
    while (openParts.size() >= MAX_OPEN_PART_FILES) {
        size_t oldest = openParts.front();
        openParts.erase(openParts.begin());
        if (oldest < parts.size() && parts[oldest]->getFile() != dataFile) parts[oldest]->closeFile();
    }
    openParts.push_back(i);
    return parts[i];
}

bool PartialFile::dataComplete() { return state == PFS_DOWNLOADING && size > 0 && isEmpty(); }

std::vector<Gap> PartialFile::takeResetRanges() {
    zq_mutex_guard guard(lock);
    std::vector<Gap> out;
    out.swap(resetRanges);
    return out;
}

bool PartialFile::writeBlock(zq_file* stream, uint32_t start, uint32_t end) {
    zq_mutex_guard guard(lock);
    if (state != PFS_DOWNLOADING || start >= end || start > size || end > size || !stream) return true;
    transferred += end - start;

    // Only the bytes still missing are written: data already here (and above all
    // verified data) is never overwritten by a later copy of the same range.
    int64_t origin = stream->tell();
    for (const Gap& gap : gapsIn(start, end)) {
        // A piece never spans two parts: it is cut at every part boundary.
        for (uint32_t from = gap.start; from < gap.end;) {
            size_t index = from / PART_SIZE;
            uint64_t boundary = (uint64_t(index) + 1) * PART_SIZE;
            uint32_t to = boundary < gap.end ? uint32_t(boundary) : gap.end;
            // Each piece is taken from its own place in the block, whatever the
            // write of the piece before it left behind.
            stream->seek(origin + int64_t(from - start));
            FilePart* part = usePart(index);
            if (!part) {
                if (g_uiGateway) g_uiGateway->verbosePrint("NULL parts: %d\n", int(index));
            } else if (part->write(stream, from, to - from)) {
                fill(from, to);
            }
            from = to;
        }
    }
    stream->seek(origin + int64_t(end - start));
    verifyTouched(start, end);
    return !isEmpty();
}

int PartialFile::readForUpload(void* buffer, uint32_t start, uint32_t end) {
    if (!buffer || start >= end) return READ_UNAVAILABLE;
    zq_mutex_guard guard(lock);
    if (state != PFS_DOWNLOADING) return state;
    if (end > size || overlaps(start, end)) return READ_UNAVAILABLE;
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
    if (!hashKnown) return true;
    bool any = false;
    // One part at a time, so that uploads and writes on the core thread wait at
    // most for one part's hashing.
    for (int i = 0; i < partCount; i++) {
        zq_mutex_guard guard(lock);
        if (state != PFS_DOWNLOADING) break;
        any = verifyOne(i) || any;
    }
    if (any) {
        zq_mutex_guard guard(lock);
        addToShared();
    }
    return true;
}

void PartialFile::verifyTouched(uint32_t start, uint32_t end) {
    if (!hashKnown || start >= end) return;
    bool any = false;
    // Only the parts and crumbs the block touched can have changed: the others
    // were checked when their own last byte arrived.
    for (int i = int(start / PART_SIZE); i <= int((end - 1) / PART_SIZE) && i < partCount; i++) {
        if (verifiedParts.get(uint32_t(i))) continue;
        uint32_t a, b;
        partRange(i, a, b);
        if (overlaps(a, b)) any = verifyCrumbs(i, std::max(a, start), std::min(b, end)) || any;
        else any = verifyPart(i) || any;
    }
    if (any) addToShared();
}

bool PartialFile::verifyOne(int i) {
    if (verifiedParts.get(uint32_t(i))) return false;
    uint32_t a, b;
    partRange(i, a, b);
    return overlaps(a, b) ? verifyCrumbs(i, a, b) : verifyPart(i);
}

bool PartialFile::verifyPart(int i) {
    const UniqueID* expected = fileRecord.getPartHash(i);
    FilePart* part = expected ? usePart(size_t(i)) : nullptr;
    if (!part) return false;
    unsigned char digest[16];
    // A part that can't be read whole is not there: it is fetched again.
    bool good = part->hashPart(digest) && memcmp(digest, expected->data, 16) == 0;
    if (good) {
        markPart(i, true);
        return true;
    }
    reopenPart(i);
    return false;
}

void PartialFile::reopenPart(int i) {
    markPart(i, false);
    uint32_t a, b;
    partRange(i, a, b);
    reAddGap(a, b);
    for (int j = i * CRUMBS_PER_PART; j < (i + 1) * CRUMBS_PER_PART && j < getCrumbCount(); j++) {
        if (size_t(j) < crumbFailures.size()) crumbFailures[size_t(j)] = 0;
        if (context) context->resetCrumb(uint32_t(j));
    }
}

bool PartialFile::verifyCrumbs(int i, uint32_t from, uint32_t to) {
    int crumbs = getCrumbCount();
    // A file of one crumb is checked as its part; without crumb hashes a part is
    // checked only whole.
    if (crumbs < 2 || !fileRecord.hasAllCrumbHashes() || i < 0 || i >= int(parts.size()) || from >= to) return false;
    bool any = false;
    int first = std::max(i * CRUMBS_PER_PART, int(from / CRUMB_SIZE));
    int last = std::min(std::min((i + 1) * CRUMBS_PER_PART, crumbs) - 1, int((to - 1) / CRUMB_SIZE));
    for (int j = first; j <= last; j++) {
        if (verifiedCrumbs.get(uint32_t(j))) continue;
        uint32_t a, b;
        crumbRange(j, a, b);
        if (overlaps(a, b)) continue;
        unsigned char check[8];
        if (!usePart(size_t(i))->hash(a, b, check)) {
            if (g_uiGateway) g_uiGateway->print("Error validating crumb: %s (%d-%d)\n", getName(), int(a), int(b));
            continue;
        }
        unsigned char digest[16] = {};
        memcpy(digest, check, 8);
        if (crumbHashValue(digest) == fileRecord.getCrumbHash(j)) {
            verifiedCrumbs.set(uint32_t(j), true);
            if (context) {
                context->announceCrumb(fileRecord.getFileHash(), uint32_t(j));
                context->gotCrumb(uint32_t(j));
            }
            any = true;
        } else {
            crumbFailed(i, j, a, b);
            // The part may have been checked whole meanwhile.
            if (verifiedParts.get(uint32_t(i))) return true;
        }
    }
    return any;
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
    uint8_t& failures = crumbFailures[size_t(j)];
    if (failures < UINT8_MAX) failures++;
    // The same crumb twice unlike its hash: the hash itself is suspect, so the
    // data stays for the check of the whole part instead of being fetched for ever.
    if (failures >= CRUMB_FAILURES_KEPT) return;
    reAddGap(a, b);
    if (context) context->resetCrumb(uint32_t(j));
}

void PartialFile::markPart(int i, bool ok) {
    if (i < 0 || uint32_t(i) >= verifiedParts.getCount()) return;
    verifiedParts.set(uint32_t(i), ok);
    for (int j = i * CRUMBS_PER_PART; j < (i + 1) * CRUMBS_PER_PART && j < getCrumbCount(); j++) {
        if (ok && !verifiedCrumbs.get(uint32_t(j)) && context)
            context->announceCrumb(fileRecord.getFileHash(), uint32_t(j));
        verifiedCrumbs.set(uint32_t(j), ok);
        if (context) context->gotCrumb(uint32_t(j));
    }
}

void PartialFile::reAddGap(uint32_t a, uint32_t b) {
    uint64_t length = b > a ? b - a : 0;
    transferred = transferred > length ? transferred - length : 0;
    resetRanges.push_back(Gap{a, b});
    if (g_uiGateway)
        g_uiGateway->printLine("%s %s %s %u-%u", g_xmlStringTable.get(TEXT_CORRUPTION_FOUND_IN), getName(),
                               g_xmlStringTable.get(TEXT_AT), a, b);
    addGap(a, b);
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
