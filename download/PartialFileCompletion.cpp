// The end of a single-file download: the whole-file check and the move to the
// incoming directory, or the cancel that deletes its files.
#include <memory>
#include <vector>

#include "common/hash/FileHasher.h"
#include "common/list/LL.h"
#include "common/strings/XMLStringTable.h"
#include "common/output/UIGateway.h"
#include "download/FilePart.h"
#include "download/PartialFile.h"
#include "download/PartialFileContext.h"
#include "download/TempName.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/fs/zq_fs.h"

namespace {

constexpr int TEXT_CORRUPTED_DOWNLOAD = 40;

}  // namespace

// Tells complete which parts need no second read: a part counts only if it was hashed and its file
// still bears the change stamp noted then. Parts without a stamp of their own are judged by the
// single data file's stamp. Entries past the end of parts or hashedStamps stay false and are read
// again.
std::vector<bool> PartialFile::partsUnchangedSinceHashed() {
    zq_mutex_guard guard(lock);
    std::vector<bool> unchanged(size_t(partCount), false);
    // The single data file: unchanged since this run's last write to it.
    zq_change_stamp data;
    bool dataSame = version == SINGLE_FILE_VERSION && dataStampKnown &&
                    zq_get_change_stamp(fileRecord.getPath(), data) && data == dataStamp;
    for (size_t i = 0; i < unchanged.size() && i < parts.size() && i < hashedStamps.size(); i++) {
        zq_change_stamp now;
        if (parts[i]->changeStamp(now)) unchanged[i] = hashedParts.get(uint32_t(i)) && now == hashedStamps[i];
        else unchanged[i] = hashedParts.get(uint32_t(i)) && dataSame;
    }
    return unchanged;
}

// Builds the file hash from part hashes, taking the recorded one for an unchanged part and reading
// the others from disk. With three parts of which only the middle one changed, just that part is
// read. False means that the file could not be hashed or has the wrong size.
bool PartialFile::wholeFileHash(const char* path, const std::vector<bool>& unchanged, UniqueID& out,
                                std::vector<UniqueID>& partHashes) {
    partHashes.clear();
    zq_file_status status;
    if (partCount < 1 || !zq_get_file_status(path, status) || status.size != size) {
        // Nothing to go by: the file is hashed whole, as it is.
        LL list;
        bool done = hashFile(out, path, PART_SIZE_UNITS, &list);
        LLNode* cursor = nullptr;
        while (void* hash = LL::nextElement(&list, cursor)) {
            partHashes.push_back(*static_cast<UniqueID*>(hash));
            // The vector holds a copy, so the list's own hash is freed here, before clear drops
            // the nodes.
            delete static_cast<UniqueID*>(hash);
        }
        list.clear();
        return done && status.size == size;
    }
    std::unique_ptr<zq_unix_file_class> file;
    for (int i = 0; i < partCount; i++) {
        const UniqueID* known = nullptr;
        if (size_t(i) < unchanged.size() && unchanged[size_t(i)]) {
            // Held only for the lookup, so that hashing a part from disk doesn't block other
            // threads.
            zq_mutex_guard guard(lock);
            known = fileRecord.getPartHash(i);
        }
        if (known) {
            partHashes.push_back(*known);
            continue;
        }
        // Opened at the first part that must be read; if none must, the data is not opened at all.
        if (!file) file.reset(zq_open_file(path, ZQ_READ));
        uint32_t a, b;
        partRange(i, a, b);
        UniqueID hash;
        if (!file || !hashFileRange(hash, file.get(), a, b)) return false;
        partHashes.push_back(hash);
    }
    // A file of one part has that part's hash as its file hash; from two parts on it is the MD4
    // over the part hashes in order.
    if (partCount < 2) out.copy(partHashes[0]);
    else md4OfHashes(out, partHashes.data(), partCount);
    return true;
}

// Returns true only when the hash matched and the file was moved. After false the state tells the
// cases apart: PFS_DOWNLOADING means that the move failed and can be tried again, PFS_CANCELLED
// that the data was wrong.
bool PartialFile::complete() {
    zq_str path(fileRecord.getPath());
    if (g_uiGateway) {
        g_uiGateway->verbosePrint("File: %s\n", path.c_str());
        g_uiGateway->verbosePrint("Target Size: %u\n", size);
        zq_file_status status;
        uint64_t current = zq_get_file_status(path.c_str(), status) ? status.size : 0;
        g_uiGateway->verbosePrint("File Size: %u\n", unsigned(current));
    }
    // Every handle is given up before the file is hashed by path and then moved or deleted.
    closeData();

    UniqueID hash;
    std::vector<UniqueID> partHashes;
    bool right = wholeFileHash(path.c_str(), partsUnchangedSinceHashed(), hash, partHashes) &&
                 hash == fileRecord.getFileHash();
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
            // addToShared expects its caller to hold the lock; it does nothing if a verified part
            // or crumb already registered the file.
            zq_mutex_guard guard(lock);
            addToShared();
        }
        // A failure here is only reported: the file is already in place, so the download still
        // completes.
        if (!context || !context->setSharedPath(fileRecord.getFileHash(), out.c_str(), modificationTime(out.c_str())))
            if (g_uiGateway) g_uiGateway->print("ERROR: File not added to shared?\n");
        state = PFS_COMPLETE;
        deleteRecord();
        return true;
    }

    if (g_uiGateway) g_uiGateway->printLine("%s: %s", g_xmlStringTable.get(TEXT_CORRUPTED_DOWNLOAD), getName());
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

// The state changes first, so that writeBlock and readForUpload turn requests away once the data
// is closed.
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

void PartialFile::reopenData(const char* path) {
    zq_mutex_guard guard(lock);
    if (zq_file* file = zq_open_file(path, ZQ_READ | ZQ_WRITE)) openedDataFile(file);
    // Set even if the file didn't open: uploads are served only in this state, and dataComplete
    // needs it to report the download as ready again.
    state = PFS_DOWNLOADING;
}
