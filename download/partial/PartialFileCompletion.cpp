// The end of a single-file download: the whole-file check and the move to the
// incoming directory, or the cancel that deletes its files.
#include <memory>
#include <vector>

#include "common/hash/FileHasher.h"
#include "common/list/LL.h"
#include "common/strings/XMLStringTable.h"
#include "common/output/UIGateway.h"
#include "download/partial/FilePart.h"
#include "download/partial/PartialFile.h"
#include "download/partial/PartialFileContext.h"
#include "download/partial/SettledStamp.h"
#include "download/partial/TempName.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/fs/zq_fs.h"

namespace {

constexpr int TEXT_CORRUPTED_DOWNLOAD = 40;

}  // namespace

bool PartialFile::finishedFileRight(const char* path, std::vector<UniqueID>& partHashes) {
    partHashes.clear();
    for (int read = 0; read < MAX_END_READS; read++) {
        // Taken before the read: a write after it leaves another stamp.
        zq_change_stamp before;
        if (!zq_get_change_stamp(path, before)) return false;
        if (!SettledStamp::take(path, before)) continue;
        if (before.size != size) return false;
        if (!hashPartsOf(path, partHashes)) {
            partHashes.clear();
            return false;
        }
        zq_change_stamp after;
        if (!zq_get_change_stamp(path, after)) return false;
        // Written to while it was read: what was hashed may not be there.
        if (!(after == before)) continue;
        UniqueID hash;
        if (partHashes.size() == 1) hash.copy(partHashes[0]);
        else md4OfHashes(hash, partHashes.data(), int(partHashes.size()));
        return hash == fileRecord.getFileHash();
    }
    if (g_uiGateway) g_uiGateway->printLine("%s changed while it was checked", path);
    return false;
}

void PartialFile::reopenDifferentParts(const std::vector<UniqueID>& partHashes) {
    zq_mutex_guard guard(lock);
    bool reopened = false;
    for (int i = 0; i < partCount; i++) {
        const UniqueID* expected = fileRecord.getPartHash(i);
        const UniqueID* computed = size_t(i) < partHashes.size() ? &partHashes[size_t(i)] : nullptr;
        // Without both hashes the bad part can't be told: it is fetched again.
        if (expected && computed && *expected == *computed) continue;
        reopenPart(i);
        reopened = true;
    }
    // A wrong file with every part right (it changed while it was read): all
    // of it is fetched again rather than waiting for ever with nothing to fetch.
    for (int i = 0; !reopened && i < partCount; i++) reopenPart(i);
}

bool PartialFile::complete() {
    zq_str path(fileRecord.getPath());
    if (g_uiGateway) {
        g_uiGateway->verbosePrint("File: %s\n", path.c_str());
        g_uiGateway->verbosePrint("Target Size: %u\n", size);
        zq_file_status status;
        uint64_t current = zq_get_file_status(path.c_str(), status) ? status.size : 0;
        g_uiGateway->verbosePrint("File Size: %u\n", unsigned(current));
    }
    closeData();

    std::vector<UniqueID> partHashes;
    bool right = finishedFileRight(path.c_str(), partHashes);
    if (right) {
        zq_str out;
        int cause = 0;
        bool moved = g_tempName.moveFile(path.c_str(), getName(), context ? context->incomingDirectory().c_str() : "", out,
                                         &cause);
        moveError = cause;
        if (!moved) {
            // Not moved (the message names both places): the data stays in the
            // temp directory with its record, which says it is complete, and is
            // served from there until the completion is tried again.
            reopenData(path.c_str());
            return false;
        }
        {
            zq_mutex_guard guard(lock);
            addToShared();
        }
        if (!context || !context->setSharedPath(fileRecord.getFileHash(), out.c_str(), modificationTime(out.c_str())))
            if (g_uiGateway) g_uiGateway->print("ERROR: File not added to shared?\n");
        state = PFS_COMPLETE;
        deleteRecord();
        return true;
    }

    if (g_uiGateway) g_uiGateway->printLine("%s: %s", g_xmlStringTable.get(TEXT_CORRUPTED_DOWNLOAD), getName());
    // Only the parts found wrong are fetched again: the data file, its record
    // and the parts that are right stay.
    reopenDifferentParts(partHashes);
    if (reopenData(path.c_str())) return false;
    // No data file to go on with: the download ends as corrupted.
    if (context) context->removeShared(fileRecord.getFileHash());
    if (context && context->keepCorrupted()) {
        zq_str out;
        g_tempName.moveFile(path.c_str(), getName(), context->tempDirectory().c_str(), out);
    } else {
        zq_unlink(path.c_str());
    }
    state = PFS_CANCELLED;
    deleteRecord();
    return false;
}

void PartialFile::cancel() {
    state = PFS_CANCELLED;
    closeData();
    // Without a data file name nothing on disk is this download's.
    if (!dataName.is_empty()) {
        zq_unlink(fileRecord.getPath());
        deleteRecord();
    }
    if (context) context->removeShared(fileRecord.getFileHash());
}

bool PartialFile::reopenData(const char* path) {
    zq_mutex_guard guard(lock);
    zq_file* file = zq_open_file(path, ZQ_READ | ZQ_WRITE);
    if (file) openedDataFile(file);
    state = PFS_DOWNLOADING;
    return file != nullptr;
}
