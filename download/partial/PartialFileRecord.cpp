// The partial file's record ".part.met": building the partial file from a new
// file record or from a saved one, and saving it.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/hash/FileHasher.h"
#include "common/meta/MetaTag.h"
#include "common/meta/OneByteTags.h"
#include "common/strings/XMLStringTable.h"
#include "common/text/SafeFileName.h"
#include "common/output/UIGateway.h"
#include "download/DLPool.h"
#include "download/Download.h"
#include "download/partial/FilePart.h"
#include "download/partial/PartialFile.h"
#include "download/partial/LeftoverFiles.h"
#include "download/partial/PartialFileContext.h"
#include "download/partial/RecordSaver.h"
#include "download/partial/RecordSnapshot.h"
#include "download/partial/TempName.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/fs/zq_fs.h"
#include "zqmin/memory/zq_memory.h"

namespace {

// The memory a record is put together in grows by this much at a time.
constexpr int RECORD_GROW_STEP = 1 << 20;

// The name of the tag of gap g: the id byte of the gap's start or end, then g in decimal.
std::string gapTagName(int id, int g) {
    char digits[16];
    snprintf(digits, sizeof digits, "%d", g);
    return std::string(1, static_cast<char>(id)) + digits;
}

bool isDigits(const char* text) {
    if (!text || !*text) return false;
    for (; *text; text++)
        if (*text < '0' || *text > '9') return false;
    return true;
}

// Gap tags of any number: a damaged record may have holes in their numbering.
bool isGapTagName(const char* name) {
    return name && (name[0] == ST_GAP_START || name[0] == ST_GAP_END) && isDigits(name + 1);
}

// Gap tags and part stamps of any number; none of them belongs to the file's own tags.
bool isDownloadTagName(const char* name) {
    if (!name || !*name) return false;
    if (isGapTagName(name)) return true;
    size_t length = strlen(name);
    if (length > 3 && strcmp(name + length - 3, "mod") == 0) {
        std::string number(name, length - 3);
        return isDigits(number.c_str());
    }
    return false;
}

// One walk, so that a record of many such tags costs no more than its length.
void removeTagsNamed(FileMeta* record, bool (*matches)(const char*)) {
    ListIterator walk(record->getTagList());
    while (walk.hasMore()) {
        MetaTag* tag = static_cast<MetaTag*>(walk.next());
        if (!matches(tag->getName())) continue;
        walk.removeCurrent();
        delete tag;
    }
}

}  // namespace

void PartialFile::appendGapTags(FileMeta* record, const std::vector<Gap>& missing) {
    // The record holds no gap tag (they are taken out when it is loaded), so each
    // is appended without a search of the tags: a save costs no more than the
    // number of gaps, however many there are.
    removeTagsNamed(record, isGapTagName);
    for (size_t g = 0; g < missing.size(); g++) {
        record->addTag(MetaTag::makeTag(MetaTag::TYPE_INT, gapTagName(ST_GAP_START, int(g)).c_str(), &missing[g].start));
        record->addTag(MetaTag::makeTag(MetaTag::TYPE_INT, gapTagName(ST_GAP_END, int(g)).c_str(), &missing[g].end));
    }
}

bool PartialFile::recordUsable(FileMeta* record) {
    // Nothing can be kept of a file of no bytes: it has no part.
    return record && record->getSize() > 0;
}

void PartialFile::loadGaps(FileMeta* record) {
    clear();
    // Every start tag with the end tag of the same number: a hole in a damaged
    // record's numbering must not make the gaps after it read as received bytes.
    std::unordered_map<std::string, uint32_t> ends;
    std::vector<std::pair<std::string, uint32_t>> starts;
    LLNode* cursor = nullptr;
    while (MetaTag* tag = static_cast<MetaTag*>(LL::nextElement(record->getTagList(), cursor))) {
        const char* name = tag->getName();
        if (!isGapTagName(name) || tag->getType() != MetaTag::TYPE_INT) continue;
        uint32_t value = *static_cast<uint32_t*>(tag->value());
        if (name[0] == ST_GAP_START) starts.emplace_back(name + 1, value);
        else ends.emplace(name + 1, value);  // the first of a number counts
    }
    // The gaps come from a file: none may reach past the file, be empty or
    // reversed, or count a missing byte twice. Sorted and merged in one go, so
    // that a record of very many gaps costs no more than sorting them.
    uint32_t fileSize = record->getSize();
    std::vector<Gap> found;
    for (const auto& [number, start] : starts) {
        auto end = ends.find(number);
        if (end == ends.end()) continue;
        uint32_t last = std::min(end->second, fileSize);
        if (start < last) found.push_back(Gap{start, last});
    }
    std::sort(found.begin(), found.end(), [](const Gap& a, const Gap& b) { return a.start < b.start; });
    std::vector<Gap> merged;
    for (const Gap& gap : found) {
        if (!merged.empty() && gap.start <= merged.back().end) merged.back().end = std::max(merged.back().end, gap.end);
        else merged.push_back(gap);
    }
    for (const Gap& gap : merged) append(gap);
    removeTagsNamed(record, isGapTagName);
}

void PartialFile::loadTransferred(FileMeta* record) {
    uint32_t stored = 0;
    record->lookupInt(g_specialTags[ST_PART_TRANS].name, &stored);
    record->removeSpecialTag(ST_PART_TRANS);
    // Stored as a signed count; a negative or oversized one can't be right.
    int32_t value = static_cast<int32_t>(stored);
    transferred = value < 0 ? 0 : uint64_t(value);
    if (transferred > size) transferred = size;
}

void PartialFile::stripDownloadTags(FileMeta* record) {
    const int ids[] = {ST_PART_TRANS, ST_TEMP_FILE_NAME, ST_DOWNLOAD_PRIORITY, ST_STATE};
    for (int id : ids)
        while (record->findTag(g_specialTags[id].name)) record->removeSpecialTag(id);
    removeTagsNamed(record, isDownloadTagName);
}

void PartialFile::setup(FileMeta* record) {
    fileRecord.copyFrom(record);
    zq_str path;
    path.format("%s%c%s", context ? context->tempDirectory().c_str() : "", '/', dataName.c_str());
    fileRecord.setPath(path.c_str());
    size = fileRecord.getSize();
    partCount = partCountOf(size);
    verifiedParts = BoolArray(uint32_t(partCount));
    unsyncedParts.assign(size_t(partCount), false);
    std::vector<uint32_t> partStarts;
    for (int k = 0; k < partCount; k++) partStarts.push_back(uint32_t(k) * PART_SIZE);
    partFeeds.reset(partStarts);
    verifiedCrumbs = BoolArray(uint32_t(getCrumbCount()));
    hashKnown = fileRecord.hasAllPartHashes();
    {
        zq_mutex_guard guard(lock);
        deleteParts();
        createParts();
    }
    // The part stamps were taken by the parts; what is left is the file's own.
    stripDownloadTags(&fileRecord);
    if (context) context->progressInit(this);
    trustCompleteOnLoad();
}

void PartialFile::createParts() {
    for (int k = 0; k < partCount; k++) {
        uint32_t a, b;
        partRange(k, a, b);
        zq_str path;
        path.format("%s%c%d.%d.part", context ? context->tempDirectory().c_str() : "", '/', number, k + 1);
        FilePart* part = new FilePart(path.c_str(), a, b, fileRecord.getDate());
        // The parts share the data file: a file of a part's name that happens to
        // lie in the temp directory holds none of this download's bytes.
        part->stale = true;
        part->setFile(dataFile);
        parts.push_back(part);
    }
}

zq_str PartialFile::metPath() {
    zq_str out;
    out.format("%s%c%s.met", context ? context->tempDirectory().c_str() : "", '/', dataName.c_str());
    return out;
}

bool PartialFile::createNew(FileMeta* record) {
    if (!context || !recordUsable(record)) return false;
    zq_str temp = context->tempDirectory();
    uint32_t allocated = 0;
    g_tempName.allocate(temp.c_str(), dataName, ".part", &allocated);
    number = int(allocated);
    size = record->getSize();
    clear();
    append(Gap{0, size});
    setup(record);
    zq_file* file = zq_open_file(fileRecord.getPath(), ZQ_READ | ZQ_WRITE | ZQ_TRUNCATE);
    if (!file) return false;
    zq_mutex_guard guard(lock);
    openedDataFile(file);
    // Its name goes to the disk with the first record.
    directoryNew = true;
    return true;
}

bool PartialFile::keepUnusable(FileMeta* record) {
    // The name and the place are kept even for a record that can't be used, so
    // that the download can be listed by its name and a cancel finds its files;
    // nothing is written over the record meanwhile.
    fileRecord.copyFrom(record);
    stripDownloadTags(&fileRecord);
    zq_str path;
    path.format("%s%c%s", context ? context->tempDirectory().c_str() : "", '/', dataName.c_str());
    fileRecord.setPath(path.c_str());
    state = PFS_CANCELLED;
    return false;
}

bool PartialFile::loadFromMet(FileMeta* record, int recordNumber) {
    (void)recordNumber;
    if (!context || !record) return false;
    char stored[256];
    record->getSpecialTagText(ST_TEMP_FILE_NAME, stored, sizeof stored);
    // The name comes from a file: it may name nothing outside the temp directory.
    dataName = safeFileName(stored[0] ? stored : record->getName());
    number = DLPool::leadingNumber(dataName.c_str());
    if (!recordUsable(record)) return keepUnusable(record);
    size = record->getSize();
    loadGaps(record);
    loadTransferred(record);
    uint64_t received = transferred;
    setup(record);
    transferred = received;

    // Whatever was written before the last run ended may not be on disk yet:
    // the first save forces it there before it claims anything.
    unsyncedParts.assign(size_t(partCount), true);
    const char* path = fileRecord.getPath();
    zq_file_status status;
    if (!zq_get_file_status(path, status) || status.is_directory) {
        // All of it was there: the end may have moved it to the incoming
        // directory just before the program stopped (the hash thread looks).
        if (!status.is_directory && isEmpty()) {
            dataMissing = true;
            return true;
        }
        if (g_uiGateway) g_uiGateway->printLine("%s %s", path, g_xmlStringTable.text("notFound", "not found.").c_str());
        return false;
    }
    zq_file* file = zq_open_file(path, ZQ_READ | ZQ_WRITE);
    if (!file) {
        if (g_uiGateway)
            g_uiGateway->printLine("%s %s", path, g_xmlStringTable.text("couldntOpen", "Couldn't be opened.").c_str());
        return false;
    }
    zq_mutex_guard guard(lock);
    openedDataFile(file);
    return true;
}

void PartialFile::saveMet(Download* owner) {
    std::unique_ptr<RecordSnapshot> snapshot = snapshotRecord(owner);
    if (!snapshot) return;
    if (RecordSaver* saver = context->recordSaver()) saver->save(this, std::move(snapshot));
    else writeRecord(*snapshot);
}

std::unique_ptr<RecordSnapshot> PartialFile::snapshotRecord(Download* owner) {
    if (state != PFS_DOWNLOADING || !context) return nullptr;
    auto snapshot = std::make_unique<RecordSnapshot>(*copyRecord());
    FileMeta& copy = snapshot->record;
    uint32_t received = uint32_t(transferred);
    copy.setSpecialTag(ST_PART_TRANS, &received);
    copy.setSpecialTag(ST_TEMP_FILE_NAME, dataName.c_str());
    uint32_t priority = owner ? uint32_t(owner->getPriority()) : uint32_t(Download::PRIORITY_NORMAL);
    copy.setSpecialTag(ST_DOWNLOAD_PRIORITY, &priority);
    uint32_t paused = context->isPaused() ? 1 : 0;
    copy.setSpecialTag(ST_STATE, &paused);
    // The gaps are taken before the data is forced to the disk: whatever
    // the record claims was written before that.
    appendGapTags(&copy, gaps());
    snapshot->version = version;
    snapshot->path = metPath();
    snapshot->datePath = fileRecord.getPath();
    zq_str directory = dataDirectory();
    zq_mutex_guard guard(lock);
    bool single = version == SINGLE_FILE_VERSION;
    for (size_t k = 0; k < unsyncedParts.size() && k < parts.size(); k++) {
        if (!unsyncedParts[k]) continue;
        unsyncedParts[k] = false;
        snapshot->unsyncedParts.push_back(int(k));
        // The parts of one data file share it.
        if (!single) snapshot->dataFiles.emplace_back(parts[k]->getPath());
        else if (snapshot->dataFiles.empty()) snapshot->dataFiles.emplace_back(fileRecord.getPath());
    }
    snapshot->newDirectory = directoryNew;
    directoryNew = false;
    // New files are named in the data's directory, a new directory in the
    // temp directory.
    if (!snapshot->dataFiles.empty() || snapshot->newDirectory) snapshot->directories.push_back(directory);
    if (snapshot->newDirectory && !single) snapshot->directories.push_back(context->tempDirectory());
    return snapshot;
}

int PartialFile::syncClaimed(const RecordSnapshot& snapshot, zq_str& failed) {
    for (const zq_str& file : snapshot.dataFiles) {
        int cause = zq_sync_file(file.c_str());
        // A part file that is gone took its bytes with it: the download finds
        // that where it uses the part, and fetches them again.
        if (cause && cause != ENOENT) {
            failed = file;
            return cause;
        }
    }
    for (const zq_str& directory : snapshot.directories) {
        if (int cause = zq_sync_directory(directory.c_str())) {
            failed = directory;
            return cause;
        }
    }
    return 0;
}

bool PartialFile::writeRecord(RecordSnapshot& snapshot) {
    // A cancelled download's files are going: nothing of it is saved.
    if (state == PFS_CANCELLED) return false;
    FileMeta& copy = snapshot.record;
    copy.setDate(modificationTime(snapshot.datePath.c_str()));
    // The part stamps, read where the record is written: a part written after
    // this shows another time at the next start and is checked again.
    for (size_t k = 0; k < parts.size(); k++) parts[k]->saveStamp(&copy, int(k));

    // What the record claims is on disk before the record is.
    zq_str failed;
    int synced = syncClaimed(snapshot, failed);

    // The record is put together in memory and written in one piece: a tag at
    // a time would cost a few system calls for each of (maybe) 100,000 gaps.
    zq_ram_file_class image(nullptr, 0, RECORD_GROW_STEP);
    struct ImageFree {
        zq_ram_file_class& image;
        ~ImageFree() { zq_free(image.buffer()); }
    } imageFree{image};
    bool built = synced == 0 && image.write_8(uint8_t(snapshot.version)) == 1 && copy.toDisk(&image);
    int length = int(image.size());

    const char* path = snapshot.path.c_str();
    std::string reason;
    int cause = synced;
    if (synced) {
        reason = std::string(failed.c_str()) + " can't be forced to the disk: " + zq_error_text(synced).c_str();
    } else {
        // Written whole beside the record and moved over it only once it is on
        // disk: a full disk or a crash leaves the previous record as it was.
        zq_safe_file out(path, ZQ_WRITE | ZQ_TRUNCATE);
        zq_file* file = out.getFile();
        bool written = built && file && file->write(image.buffer(), length) == length;
        if (!written) out.abandon();
        if (written && out.commit()) return true;
        reason = out.reason();
        cause = out.cause();
    }
    // A download cancelled meanwhile took its files: nothing to tell.
    if (state == PFS_CANCELLED) return false;
    if (g_uiGateway) g_uiGateway->printLine("ERROR: partial info not saved: %s: %s", path, reason.c_str());
    // The download hears of the cause (a full disk or a shortage of descriptors
    // holds it until that clears) and saves the record again once it can, with
    // the data this save did not put on disk.
    zq_mutex_guard guard(lock);
    if (cause) noteStoreProblem(cause);
    recordLag = RECORD_URGENT;
    for (int k : snapshot.unsyncedParts)
        if (size_t(k) < unsyncedParts.size()) unsyncedParts[size_t(k)] = true;
    directoryNew = directoryNew || snapshot.newDirectory;
    return false;
}

std::unique_ptr<LeftoverFiles> PartialFile::leftovers() {
    auto files = std::make_unique<LeftoverFiles>();
    // Without a data file name nothing on disk is this download's.
    if (dataName.is_empty()) return files;
    zq_str path = metPath();
    files->files.emplace_back(fileRecord.getPath());
    files->files.push_back(path);
    path.append(".bak");
    files->files.push_back(path);
    return files;
}

void PartialFile::deleteRecord() {
    zq_str path = metPath();
    zq_unlink(path.c_str());
    path.append(".bak");
    zq_unlink(path.c_str());
}
