// The end of a single-file download: the whole-file check and the move to the
// incoming directory, or the cancel that deletes its files; and, for a
// download resumed at start-up, taking up an end that was cut short.
//
// The order on disk is what a crash or a power cut at any moment must find
// sound: the finished file's bytes are forced to the disk before it is
// checked and takes its name in the incoming directory; that name is on disk
// before the record goes; so there is always either the right file in the
// incoming directory or the download's record with the data it claims.
#include <memory>
#include <vector>

#include "common/hash/FileHasher.h"
#include "common/list/LL.h"
#include "common/strings/XMLStringTable.h"
#include "common/text/SafeFileName.h"
#include "common/text/TextUtil.h"
#include "common/output/UIGateway.h"
#include "download/partial/FilePart.h"
#include "download/partial/LeftoverFiles.h"
#include "download/partial/PartialFile.h"
#include "download/partial/PartialFileContext.h"
#include "download/partial/RecordSaver.h"
#include "download/partial/SettledStamp.h"
#include "download/partial/TempName.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/fs/zq_fs.h"

namespace {

constexpr int TEXT_CORRUPTED_DOWNLOAD = 40;

}  // namespace

PartialFile::EndCheck PartialFile::checkFinishedFile(const char* path, PartHashes& partHashes, int& cause) {
    partHashes.clear();
    cause = 0;
    for (int read = 0; read < MAX_END_READS; read++) {
        // Taken before the read: a write after it leaves another stamp.
        zq_change_stamp before;
        if (!zq_get_change_stamp(path, before)) {
            cause = errno ? errno : EIO;
            return unreadOrGone(cause);
        }
        if (!SettledStamp::take(path, before)) continue;
        if ((cause = hashPartsOf(path, partHashes))) return unreadOrGone(cause);
        zq_change_stamp after;
        if (!zq_get_change_stamp(path, after)) {
            cause = errno ? errno : EIO;
            return unreadOrGone(cause);
        }
        // Written to while it was read: what was hashed may not be there.
        if (!(after == before)) continue;
        // A file longer than the download is not the download's file, whatever
        // its first bytes are; one too short lacks its last parts.
        if (before.size != size) return END_WRONG;
        std::vector<UniqueID> hashes;
        for (const auto& hash : partHashes) {
            if (!hash) return END_WRONG;
            hashes.push_back(*hash);
        }
        UniqueID whole;
        if (hashes.size() == 1) whole.copy(hashes[0]);
        else md4OfHashes(whole, hashes.data(), int(hashes.size()));
        return whole == fileRecord.getFileHash() ? END_RIGHT : END_WRONG;
    }
    if (g_uiGateway) g_uiGateway->printLine("%s changed while it was checked", path);
    partHashes.clear();
    cause = CHANGED_WHILE_READ;
    return END_UNREAD;
}

void PartialFile::reopenDifferentParts(const PartHashes& partHashes) {
    zq_mutex_guard guard(lock);
    bool reopened = false;
    for (int i = 0; i < partCount; i++) {
        const UniqueID* expected = fileRecord.getPartHash(i);
        const std::optional<UniqueID>* computed = size_t(i) < partHashes.size() ? &partHashes[size_t(i)] : nullptr;
        // Without both hashes the bad part can't be told: it is fetched again.
        if (expected && computed && *computed && **computed == *expected) continue;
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
    moveError = 0;
    checkError = 0;

    // The bytes checked are the bytes on disk, before the file takes its name.
    PartHashes partHashes;
    int cause = zq_sync_file(path.c_str());
    EndCheck verdict = cause ? unreadOrGone(cause) : checkFinishedFile(path.c_str(), partHashes, cause);
    if (verdict == END_UNREAD) {
        // Not read (no descriptors, a read error): the file stays as it is, with
        // its record, and is checked again later.
        checkError = cause;
        reopenData(path.c_str());
        return false;
    }
    if (verdict == END_RIGHT) {
        zq_str out;
        zq_str tag = fileRecord.getFileHash().toHex();
        bool moved = g_tempName.moveFile(path.c_str(), getName(), context ? context->incomingDirectory().c_str() : "",
                                         out, &cause, tag.c_str());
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
        removeFinished();
        return true;
    }

    if (g_uiGateway) g_uiGateway->printLine("%s: %s", g_xmlStringTable.get(TEXT_CORRUPTED_DOWNLOAD), getName());
    // Only the parts found wrong are fetched again: the data file, its record
    // and the parts that are right stay.
    reopenDifferentParts(partHashes);
    // A data file that can't be opened now (no descriptors) is opened by the
    // next write; only one that is gone ends the download.
    if (reopenData(path.c_str()) || errno != ENOENT) return false;
    if (context) context->removeShared(fileRecord.getFileHash());
    state = PFS_CANCELLED;
    deleteRecord();
    return false;
}

void PartialFile::removeFinished() {
    deleteRecord();
    // The download's end on disk: its record's name goes too.
    if (context) zq_sync_directory(context->tempDirectory().c_str());
}

void PartialFile::cancel() {
    state = PFS_CANCELLED;
    closeData();
    if (context) context->removeShared(fileRecord.getFileHash());
    std::unique_ptr<LeftoverFiles> files = leftovers();
    // A save of the download may be under way on the record thread: the files
    // go after it there, so that it can't bring the record back.
    RecordSaver* saver = context ? context->recordSaver() : nullptr;
    if (saver) saver->remove(this, std::move(files));
    else files->remove();
}

bool PartialFile::reopenData(const char* path) {
    zq_mutex_guard guard(lock);
    zq_file* file = zq_open_file(path, ZQ_READ | ZQ_WRITE);
    int cause = errno;
    if (file) openedDataFile(file);
    reopenWanted = !file;
    state = PFS_DOWNLOADING;
    errno = cause;
    return file != nullptr;
}

// Taking up an end cut short

bool PartialFile::findFinished() {
    if (!context) return false;
    zq_str directory = context->incomingDirectory();
    zq_str name = safeFileName(getName());
    if (name.length() > TempName::MAX_NAME) name.truncate(TempName::MAX_NAME);
    // The move took the first free name of the list: the file is there or
    // before the first name that is free now. Only a file of the right size
    // is read.
    for (unsigned i = 1; i <= TempName::MAX_NUMBERED; i++) {
        zq_str path = TempName::candidate(directory.c_str(), name.c_str(), i);
        zq_file_status status;
        if (!zq_get_file_status(path.c_str(), status)) break;
        if (status.is_directory || status.size != size) continue;
        PartHashes partHashes;
        int cause = 0;
        if (checkFinishedFile(path.c_str(), partHashes, cause) != END_RIGHT) continue;
        {
            zq_mutex_guard guard(lock);
            addToShared();
        }
        context->setSharedPath(fileRecord.getFileHash(), path.c_str(), status.modified);
        if (g_uiGateway)
            g_uiGateway->printLine("%s was complete already: %s", consoleText(getName()).c_str(),
                                   consoleText(path.c_str()).c_str());
        return true;
    }
    return false;
}

bool PartialFile::verifyResumed() {
    // What a move across file systems left when the program stopped during it.
    if (context) {
        zq_str tag = fileRecord.getFileHash().toHex();
        TempName::removeLeftovers(context->incomingDirectory().c_str(), tag.c_str());
    }
    // All of it was there, and the file is in the incoming directory: the end
    // moved it (or copied it there across file systems) and the program
    // stopped before the record and the data in temp went.
    if (isEmpty() && findFinished()) {
        state = PFS_COMPLETE;
        leftovers()->remove();
        if (context) zq_sync_directory(context->tempDirectory().c_str());
        return true;
    }
    if (dataMissing) {
        if (g_uiGateway)
            g_uiGateway->printLine("%s %s", fileRecord.getPath(), g_xmlStringTable.text("notFound", "not found.").c_str());
        lost = true;
        return true;
    }
    return verifyPass();
}
