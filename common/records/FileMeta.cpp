/*
 * Builds, reads, writes and copies the record of a file. The Size tag governs the hash arrays:
 * part and crumb counts are computed from it at each use, and an array whose length no longer fits
 * counts as absent. That is why the tags are set, read or copied before the arrays are judged.
 * Part hashes read from disk or from a peer are kept only when they combine to the file hash. The
 * reading methods turn a zq_err into false, and by then the record may already be partly changed.
 */
#include "common/records/FileMeta.h"
#include <cstdio>
#include <cstring>
#include "common/hash/FileHasher.h"
#include "common/meta/MetaOutput.h"
#include "common/text/SafeFileName.h"
#include "common/text/TextUtil.h"
#include "common/meta/MetaTag.h"
#include "common/meta/MetaTagKinds.h"
#include "common/meta/OneByteTags.h"
#include "zqmin/error/zq_error.h"
#include "zqmin/file/zq_file.h"

namespace {

bool writeHash(zq_file* out, const UniqueID& hash) { return out->write(hash.data, 16) == 16; }

bool enoughLeft(zq_file* in, int64_t needed) { return needed <= Serializable::bytesLeft(in); }

// Reads count 16-byte hashes after checking that they are there.
bool readHashes(zq_file* in, int count, std::vector<UniqueID>& out) {
    // The count can come from the data itself, so the bytes must be there before memory is set
    // aside for them: a u16 count of 65535 asks for 1048560 bytes. The product is taken in 64 bits
    // so that it can't overflow.
    if (!enoughLeft(in, static_cast<int64_t>(count) * 16)) return false;
    out.resize(static_cast<size_t>(count));
    for (UniqueID& hash : out) in->readAll(hash.data, 16);
    return true;
}

// Recomputes the file hash from the part hashes in their order, so a set with a wrong or misplaced
// hash doesn't match.
bool combinesTo(const std::vector<UniqueID>& hashes, const UniqueID& fileHash) {
    UniqueID combined;
    md4OfHashes(combined, hashes.data(), static_cast<int>(hashes.size()));
    return combined == fileHash;
}

}  // namespace

FileMeta::FileMeta() : date(0) {}

// The cast is needed because copyFrom, and the counting methods it calls on its source, aren't
// const. The base starts empty and gets its tags from copyFrom.
FileMeta::FileMeta(const FileMeta& other) : Meta(), date(0) { copyFrom(const_cast<FileMeta*>(&other)); }

FileMeta::FileMeta(const char* localPath, const FileHashJob& job) : date(0), path(localPath) {
    // A local path comes from the disk: only '/' separates its parts, and a
    // '\\' is an ordinary character of the name.
    const char* name = localPath ? localPath : "";
    // Each slash moves the start on: "/music/a.mp3" becomes "music/a.mp3", then "a.mp3". A path
    // that ends in a slash gives an empty name.
    for (const char* at = name; *at; at++)
        if (*at == '/') name = at + 1;
    setName(name);
    // Sizes are u32 in every form: a larger file gets no record that would
    // describe another size (the job refuses such files before hashing).
    if (job.size > MAX_HASHABLE_SIZE) return;
    // Must come before the arrays below, since partCount and crumbCount read the Size tag.
    setSize(static_cast<uint32_t>(job.size));
    fileHash.copy(job.fileHash);
    // An array of the wrong length is left out rather than cut or filled; the record then reports
    // its hashes as unknown.
    if (partCount() >= 2 && static_cast<int>(job.partHashes.size()) == partCount()) partHashes = job.partHashes;
    if (crumbCount() >= 2 && static_cast<int>(job.crumbHashes.size()) == crumbCount()) crumbHashes = job.crumbHashes;
}

FileMeta::~FileMeta() {}

void FileMeta::forgetHashes() {
    partHashes.clear();
    crumbHashes.clear();
}

int FileMeta::partCount() { return partCountOf(getSize()); }

// The arrays count only while they match the counts of the current Size tag.
bool FileMeta::hasPartArray() { return !partHashes.empty() && static_cast<int>(partHashes.size()) == partCount(); }

bool FileMeta::hasCrumbArray() {
    return !crumbHashes.empty() && static_cast<int>(crumbHashes.size()) == crumbCount();
}

int FileMeta::crumbCount() { return crumbCountOf(getSize()); }

// The 22 bytes are what toNetwork writes before the tags: 16 of file hash, 4 of client ID and 2 of
// port.
int FileMeta::size() { return Meta::size() + 22; }

// Disk form

bool FileMeta::toDisk(zq_file* out) {
    try {
        if (out->write_8(DISK_MARKER) != 1 || out->write_32(date) != 4 || !writeHash(out, fileHash)) return false;
        // The tags go before the hash sets because the reader needs Size to know how many hashes
        // follow.
        if (!Meta::toDisk(out)) return false;
        writeHashSets(out);
        return true;
    } catch (zq_err&) {
        return false;
    }
}

bool FileMeta::fromDisk(zq_file* in) {
    // A disk read replaces the whole record.
    forgetHashes();
    try {
        int64_t start = in->tell();
        if (in->read_8() != DISK_MARKER) {
            // Without the marker, the byte just read is the first one of the older form's date, so
            // the reading starts again from there.
            if (in->seek(start) != start) return false;
            return readOlderDiskForm(in);
        }
        date = in->read_32();
        in->readAll(fileHash.data, 16);
        if (!Meta::fromDisk(in)) return false;
        bool partsVerified = false;
        // Part hashes that don't combine are dropped without failing the read: the record is still
        // good without them. partsVerified is therefore not looked at here, unlike in
        // readHashSets.
        return readHashBlock(in, partsVerified);
    } catch (zq_err&) {
        return false;
    }
}

// Older files: date, file hash, u16 count and part hashes, then the tags.
bool FileMeta::readOlderDiskForm(zq_file* in) {
    date = in->read_32();
    in->readAll(fileHash.data, 16);
    uint16_t count = in->read_16();
    // In this form the hashes stand before the tags, so they wait here until Size is known and
    // their number can be judged.
    std::vector<UniqueID> hashes;
    if (!readHashes(in, count, hashes)) return false;
    if (!Meta::fromDisk(in)) return false;
    // Kept only when they are the right number and combine to the file hash.
    if (count >= 2 && count == partCount() && combinesTo(hashes, fileHash)) partHashes = std::move(hashes);
    return true;
}

// Hash sets

int FileMeta::hashSetsSize() {
    // Has to agree with writeHashSets byte for byte. A file of 3 parts with known hashes and 4
    // crumbs without them takes 1 + 48 for the parts and 1 for the crumbs, 50 in all; a file of
    // one part and one crumb takes nothing.
    int total = 0;
    int parts = partCount();
    int crumbs = crumbCount();
    if (parts >= 2) total += 1 + (hasPartArray() ? 16 * parts : 0);
    if (crumbs >= 2) total += 1 + (hasCrumbArray() ? 8 * crumbs : 0);
    return total;
}

bool FileMeta::writeHashSets(zq_file* out) {
    int parts = partCount();
    int crumbs = crumbCount();
    bool good = true;
    if (parts >= 2) {
        // The flag byte is written even when the hashes are unknown, so that the reader, which
        // expects it from the part count alone, stays in step.
        bool with = hasPartArray();
        good = out->write_8(with ? 1 : 0) == 1 && good;
        if (with)
            for (const UniqueID& hash : partHashes) good = writeHash(out, hash) && good;
    }
    if (crumbs >= 2) {
        bool with = hasCrumbArray();
        good = out->write_8(with ? 1 : 0) == 1 && good;
        if (with)
            for (uint64_t hash : crumbHashes) good = out->write_64(hash) == 8 && good;
    }
    return good;
}

// The result says only whether the bytes were complete; partsVerified says whether the part hashes
// can be relied on. With fewer than two parts there is nothing to verify, and it starts out true.
bool FileMeta::readHashBlock(zq_file* in, bool& partsVerified) {
    int parts = partCount();
    int crumbs = crumbCount();
    partsVerified = parts < 2;
    if (parts >= 2) {
        if (!enoughLeft(in, 1)) return false;
        if (in->read_8() != 0) {
            std::vector<UniqueID> hashes;
            if (!readHashes(in, parts, hashes)) return false;
            // A set that doesn't combine is skipped, and part hashes known from before stay.
            if (combinesTo(hashes, fileHash)) {
                partHashes = std::move(hashes);
                partsVerified = true;
            }
        }
    }
    // The crumb block is read in every case so that what follows starts at the
    // right byte.
    if (crumbs >= 2) {
        if (!enoughLeft(in, 1)) return false;
        if (in->read_8() != 0) {
            if (!enoughLeft(in, static_cast<int64_t>(crumbs) * 8)) return false;
            std::vector<uint64_t> hashes(static_cast<size_t>(crumbs));
            for (uint64_t& hash : hashes) hash = in->read_64();
            // Crumb hashes cannot be checked on their own: they are trusted only
            // beside verified part hashes, and never replace known ones.
            if (partsVerified && !hasCrumbArray()) crumbHashes = std::move(hashes);
        }
    }
    return true;
}

bool FileMeta::readHashSets(zq_file* in) {
    try {
        bool partsVerified = false;
        // A block whose part flag is 0 gives false for a file of several parts, although it was
        // read to its end. Part hashes that were verified before the crumb bytes ran out stay in
        // the record even though the result is false.
        return readHashBlock(in, partsVerified) && partsVerified;
    } catch (zq_err&) {
        return false;
    }
}

bool FileMeta::readPartHashes(zq_file* in) {
    try {
        uint16_t count = in->read_16();
        int parts = partCount();
        // Compared before any hash is read, so a wrong count costs no memory.
        if (count != parts) return false;
        std::vector<UniqueID> hashes;
        if (!readHashes(in, count, hashes)) return false;
        // A file of fewer than two parts stores no part hashes, so its answer is refused even when
        // the count fits. Until the assignment below the record is unchanged.
        if (parts < 2 || !combinesTo(hashes, fileHash)) return false;
        partHashes = std::move(hashes);
        return true;
    } catch (zq_err&) {
        return false;
    }
}

// Only the number of hashes is checked here, not whether they combine to the file hash: that is
// left to the caller.
bool FileMeta::setPartHashes(LL* hashes) {
    int parts = partCount();
    if (!hashes || parts < 2 || hashes->count() != parts) return false;
    std::vector<UniqueID> copies;
    LLNode* cursor = nullptr;
    while (void* element = LL::nextElement(hashes, cursor)) {
        copies.emplace_back();
        copies.back().copy(*static_cast<UniqueID*>(element));
    }
    partHashes = std::move(copies);
    return true;
}

// The pointer leads into this record and is good only until its hashes are replaced or forgotten.
// A file of several parts whose array is missing gives null, even for index 0.
const UniqueID* FileMeta::getPartHash(int index) {
    if (hasPartArray())
        return index >= 0 && index < static_cast<int>(partHashes.size()) ? &partHashes[static_cast<size_t>(index)] : nullptr;
    return partCount() == 1 && index == 0 ? &fileHash : nullptr;
}

uint64_t FileMeta::getCrumbHash(int index) {
    // A result of 0 can't be told from a crumb hash whose value is 0; hasAllCrumbHashes gives the
    // clear answer.
    if (!hasCrumbArray() || index < 0 || index >= static_cast<int>(crumbHashes.size())) return 0;
    return crumbHashes[static_cast<size_t>(index)];
}

// True for a single-part file too, though its array is empty: getPartHash answers with the file
// hash there.
bool FileMeta::hasAllPartHashes() { return partCount() < 2 || hasPartArray(); }

bool FileMeta::hasAllCrumbHashes() { return crumbCount() < 2 || hasCrumbArray(); }

// Wire form

bool FileMeta::toNetwork(zq_file* out) {
    try {
        if (!writeHash(out, fileHash) || out->write_32(0) != 4 || out->write_16(0) != 2) return false;
        return Meta::toNetwork(out);
    } catch (zq_err&) {
        return false;
    }
}

bool FileMeta::fromNetwork(zq_file* in) {
    try {
        // Read into a local first, so that it can be compared with the hash the record had; an
        // error in these three reads leaves the record as it was.
        UniqueID hash;
        in->readAll(hash.data, 16);
        in->read_32();
        in->read_16();
        // Hashes of another file would no longer belong to this record.
        if (hash != fileHash) forgetHashes();
        fileHash.copy(hash);
        return Meta::fromNetwork(in);
    } catch (zq_err&) {
        return false;
    }
}

// Copying and the rest

void FileMeta::copyFrom(Meta* other) {
    // Copying a record onto itself would lose its part and crumb hashes in forgetHashes.
    if (!other || other == this) return;
    // Goes first so that the counts below come from the Size tag as copied.
    Meta::copyFrom(other);
    forgetHashes();
    FileMeta* file = dynamic_cast<FileMeta*>(other);
    // A source that isn't a file record gives its tags only: path, date and file hash stay as they
    // were, while the part and crumb hashes are gone.
    if (!file) return;
    path = file->path;
    date = file->date;
    fileHash.copy(file->fileHash);
    int parts = partCount();
    int crumbs = crumbCount();
    if (parts >= 2 && file->hasPartArray() && static_cast<int>(file->partHashes.size()) == parts)
        partHashes = file->partHashes;
    if (crumbs >= 2 && file->hasCrumbArray() && static_cast<int>(file->crumbHashes.size()) == crumbs)
        crumbHashes = file->crumbHashes;
}

void FileMeta::setName(const char* name) {
    if (!name) {
        Meta::setName(name);
        return;
    }
    Meta::setName(fileNameWithin(name, MetaTagString::MAX_TEXT).c_str());
}

bool FileMeta::matchesSizeDateName(uint32_t size, uint32_t wantedDate, const char* name) {
    if (getSize() != size || date != wantedDate || !name) return false;
    // The Name tag keeps at most MAX_TEXT bytes: a longer name is compared the
    // way it was stored, or its file would never be recognised again.
    const char* stored = getName();
    if (strcmp(stored, fileNameWithin(name, MetaTagString::MAX_TEXT).c_str()) == 0) return true;
    // The second comparison is for names stored as their first bytes. The length test is needed
    // because strncmp looks at the first kept bytes only: with 3 kept, a stored "abcd" would pass
    // for "abc".
    size_t kept = MetaTagString::keptLength(name);
    return strlen(stored) == kept && strncmp(stored, name, kept) == 0;
}

void FileMeta::stripLocalTags() {
    const char* localNames[] = {g_specialTags[ST_PRIORITY].name, "# Sent", "Last Seen Complete"};
    // Each name is removed until no tag bears it, so repeated tags go as well.
    for (const char* name : localNames)
        while (findTag(name)) removeTag(name);
}

void FileMeta::dump(bool withHashes) {
    print();
    metaPrintLine("Path: %s", consoleText(path.c_str()).c_str());
    metaPrintLine("Hash: %s", fileHash.toHex().c_str());
    if (!withHashes) return;
    int parts = partCount();
    // Unknown part hashes print no line, and a single-part file shows its file hash as part 0.
    for (int i = 0; i < parts; i++)
        if (const UniqueID* hash = getPartHash(i)) metaPrintLine("PartHash: %d) %s", i, hash->toHex().c_str());
    for (size_t i = 0; hasCrumbArray() && i < crumbHashes.size(); i++) {
        // Sixteen digits and the final null. The lowest byte is printed first, so the value 0x0102
        // gives 0201000000000000; each snprintf overwrites the null left by the one before.
        char hex[17];
        for (int b = 0; b < 8; b++)
            snprintf(hex + 2 * b, 3, "%02x", static_cast<unsigned>((crumbHashes[i] >> (8 * b)) & 0xFF));
        metaPrintLine("Crumb: %d) %s", static_cast<int>(i), hex);
    }
}
