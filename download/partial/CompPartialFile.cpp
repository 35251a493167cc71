#include "download/partial/CompPartialFile.h"

#include <cstdio>
#include <cstring>

#include "common/hash/FileHasher.h"
#include "common/list/LL.h"
#include "common/meta/OneByteTags.h"
#include "common/strings/XMLStringTable.h"
#include "common/text/SafeFileName.h"
#include "common/output/UIGateway.h"
#include "download/partial/CompFilePart.h"
#include "download/partial/PartialFileContext.h"
#include "download/partial/TempName.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/fs/zq_fs.h"

namespace {

constexpr int TEXT_CORRUPTED_DOWNLOAD = 40;

}  // namespace

CompPartialFile::CompPartialFile(Download* owner, PartialFileContext* environment) : PartialFile(owner, environment) {
    version = DIRECTORY_VERSION;
    number = 1;
}

CompPartialFile::~CompPartialFile() {
    // A batch of checks still being hashed may use what this part of the object holds.
    waitForCheckers();
}

zq_str CompPartialFile::partPath(int k) {
    zq_str out;
    out.format("%s%d.%d.part", directory.c_str(), number, k);
    return out;
}

zq_str CompPartialFile::dataDirectory() { return directory; }

zq_str CompPartialFile::metPath() {
    zq_str out;
    out.format("%s%d.part.met", directory.c_str(), number);
    return out;
}

void CompPartialFile::removeStrayParts() {
    // A record that could not be used made no parts: its part files ("<n>.<k>.part")
    // are found by their names, so that the cancel leaves nothing of it behind.
    zq_dir_listing listing;
    if (!zq_get_directory(directory.c_str(), listing, false)) return;
    zq_str prefix;
    prefix.format("%d.", number);
    for (const zq_str& name : listing.files) {
        const char* text = name.c_str();
        size_t length = strlen(text);
        if (strncmp(text, prefix.c_str(), size_t(prefix.length())) != 0 || length < 6 ||
            strcmp(text + length - 5, ".part") != 0)
            continue;
        const char* digits = text + prefix.length();
        bool numbered = digits < text + length - 5;
        for (const char* p = digits; p < text + length - 5; p++) numbered = numbered && *p >= '0' && *p <= '9';
        if (!numbered) continue;
        zq_str path;
        path.format("%s%s", directory.c_str(), text);
        zq_unlink(path.c_str());
    }
}

void CompPartialFile::removeDirectory() {
    // Only an empty directory goes: anything else put in it stays.
    if (!directory.is_empty()) zq_rmdir(directory.c_str());
}

zq_str CompPartialFile::makeDirectory(FileMeta* record) {
    if (!record || !context) return zq_str("");
    // The name comes from a peer or a record: it must stay one directory below temp.
    zq_str name = safeFileName(record->getName());
    zq_str temp = context->tempDirectory();
    zq_str candidate;
    candidate.format("%s%c%s%c", temp.c_str(), '/', name.c_str(), '/');
    for (int i = 1; !zq_mkdir(candidate.c_str()); i++) {
        if (i > MAX_DIRECTORY_TRIES) return zq_str("");
        candidate.format("%s%c%s.%d%c", temp.c_str(), '/', name.c_str(), i, '/');
    }
    return candidate;
}

void CompPartialFile::createParts() {
    for (int k = 0; k < partCount; k++) {
        uint32_t a, b;
        partRange(k, a, b);
        char stampName[16];
        snprintf(stampName, sizeof stampName, "%dmod", k);
        uint32_t stamp = 0;
        fileRecord.lookupInt(stampName, &stamp);
        fileRecord.removeTag(stampName);
        zq_str path = partPath(k + 1);
        parts.push_back(new CompFilePart(path.c_str(), a, b, stamp));
    }
}

bool CompPartialFile::createNew(FileMeta* record) {
    if (!context || !recordUsable(record)) return false;
    number = 1;
    directory = makeDirectory(record);
    if (directory.is_empty()) return false;
    dataName = "";
    size = record->getSize();
    clear();
    append(Gap{0, size});
    setup(record);
    return true;
}

bool CompPartialFile::loadFromMet(FileMeta* record, int recordNumber) {
    if (!context || !record || recordNumber < 1) return false;
    number = recordNumber;
    // The directory is where the record was found, not anything the record says.
    zq_str where(record->getPath());
    int slash = -1;
    for (int i = 0; i < where.length(); i++)
        if (where[i] == '/') slash = i;
    if (slash < 0) return false;
    where.truncate(slash + 1);
    directory = where;
    dataName = "";
    if (!recordUsable(record)) return keepUnusable(record);
    size = record->getSize();
    loadGaps(record);
    record->removeSpecialTag(ST_TEMP_FILE_NAME);
    loadTransferred(record);
    uint64_t received = transferred;
    setup(record);
    transferred = received;
    return true;
}

void CompPartialFile::cancel() {
    state = PFS_CANCELLED;
    {
        zq_mutex_guard guard(lock);
        for (FilePart* part : parts) part->removeFile();
    }
    if (!directory.is_empty()) {
        removeStrayParts();
        deleteRecord();
        removeDirectory();
    }
    if (context) context->removeShared(fileRecord.getFileHash());
}

bool CompPartialFile::assemble(int& joined) {
    joined = partCount > 0 ? 1 : 0;
    if (partCount == 0) return true;
    zq_str first = partPath(1);
    {
        // Nothing reads or writes the parts while the download completes: every
        // part file is closed before the parts are joined.
        zq_mutex_guard guard(lock);
        for (FilePart* part : parts) part->closeFile();
        openParts.clear();
    }
    zq_truncate(first.c_str(), parts[0]->getEnd() - parts[0]->getStart());
    for (int i = 1; i < partCount; i++) {
        FilePart* part = parts[size_t(i)];
        {
            zq_mutex_guard guard(lock);
            part->closeFile();
        }
        zq_str next = partPath(i + 1);
        zq_truncate(next.c_str(), part->getEnd() - part->getStart());
        if (!zq_append_file(first.c_str(), next.c_str())) {
            if (g_uiGateway) g_uiGateway->print("Error assembling complete file\n");
            joinProgress = 0;
            return false;
        }
        joinProgress = int(100LL * i / partCount);
        zq_unlink(next.c_str());
        joined = i + 1;
    }
    joinProgress = 0;
    return true;
}

bool CompPartialFile::cutBack(int count) {
    if (count < 1 || count > partCount) return false;
    zq_str first = partPath(1);
    // Whatever a failed append left behind the joined parts goes first.
    if (!zq_truncate(first.c_str(), parts[size_t(count - 1)]->getEnd())) return false;
    for (int k = count; k >= 2; k--) {
        FilePart* part = parts[size_t(k - 1)];
        zq_str target = partPath(k);
        if (!zq_move_file_tail(first.c_str(), target.c_str(), part->getEnd() - part->getStart())) return false;
        joinProgress = int(100LL * k / partCount);
    }
    joinProgress = 0;
    return true;
}

bool CompPartialFile::resplit(const std::vector<UniqueID>& partHashes) {
    if (!cutBack(partCount)) return false;
    reopenDifferentParts(partHashes);
    return true;
}

bool CompPartialFile::moveToIncoming() {
    zq_str first = partPath(1);
    zq_str out;
    int cause = 0;
    bool moved = g_tempName.moveFile(first.c_str(), getName(), context ? context->incomingDirectory().c_str() : "", out,
                                     &cause);
    moveError = cause;
    if (!moved) return false;
    {
        zq_mutex_guard guard(lock);
        addToShared();
    }
    if (!context || !context->setSharedPath(fileRecord.getFileHash(), out.c_str(), modificationTime(out.c_str())))
        if (g_uiGateway) g_uiGateway->print("ERROR: File not added to shared?\n");
    state = PFS_COMPLETE;
    deleteRecord();
    removeDirectory();
    return true;
}

bool CompPartialFile::complete() {
    int joined = 0;
    if (!assemble(joined)) {
        // Put back what was joined; the parts and the record stay as they were.
        state = cutBack(joined) ? PFS_DOWNLOADING : PFS_CANCELLED;
        return false;
    }
    zq_str first = partPath(1);
    // The joined file is checked as it is, every byte read after the join.
    std::vector<UniqueID> partHashes;
    if (finishedFileRight(first.c_str(), partHashes)) {
        if (moveToIncoming()) return true;
        // Not moved: the parts go back to their files, so that nothing of them is
        // lost and the next start takes the download up again.
        state = cutBack(partCount) ? PFS_DOWNLOADING : PFS_CANCELLED;
        return false;
    }
    if (g_uiGateway) g_uiGateway->printLine("%s: %s", g_xmlStringTable.get(TEXT_CORRUPTED_DOWNLOAD), getName());
    state = PFS_CANCELLED;
    if (!resplit(partHashes)) return false;
    state = PFS_DOWNLOADING;
    return false;
}
