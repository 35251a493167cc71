#include "download/partial/CompPartialFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "common/hash/FileHasher.h"
#include "common/list/LL.h"
#include "common/meta/OneByteTags.h"
#include "common/strings/XMLStringTable.h"
#include "common/text/SafeFileName.h"
#include "common/output/UIGateway.h"
#include "download/partial/CompFilePart.h"
#include "download/partial/LeftoverFiles.h"
#include "download/partial/PartialFileContext.h"
#include "download/partial/RecordSaver.h"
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
    // Its name in the temp directory goes to the disk with the first record.
    directoryNew = true;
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
    // Whatever was written before the last run ended may not be on disk yet:
    // the first save forces it there before it claims anything.
    unsyncedParts.assign(size_t(partCount), true);
    // An end cut short left parts joined into part 1's file: they are read
    // from there by the next end (which takes the join up), not from their
    // own files, which are gone.
    zq_file_status status;
    joined = partCount > 1 && zq_get_file_status(partPath(1).c_str(), status) &&
             status.size > uint64_t(parts[0]->getEnd() - parts[0]->getStart());
    return true;
}

void CompPartialFile::cancel() {
    state = PFS_CANCELLED;
    {
        zq_mutex_guard guard(lock);
        for (FilePart* part : parts) part->closeFile();
        openParts.clear();
    }
    if (context) context->removeShared(fileRecord.getFileHash());
    std::unique_ptr<LeftoverFiles> files = leftovers();
    // A save of the download may be under way on the record thread: the files
    // go after it there, so that it can't bring the record back.
    RecordSaver* saver = context ? context->recordSaver() : nullptr;
    if (saver) saver->remove(this, std::move(files));
    else files->remove();
}

std::unique_ptr<LeftoverFiles> CompPartialFile::leftovers() {
    auto files = std::make_unique<LeftoverFiles>();
    if (directory.is_empty()) return files;
    for (FilePart* part : parts) files->files.emplace_back(part->getPath());
    zq_str path = metPath();
    files->files.push_back(path);
    path.append(".bak");
    files->files.push_back(path);
    // Parts a record that could not be used never made are found by their names.
    files->directory = directory;
    files->number = number;
    return files;
}

int CompPartialFile::joinedParts() {
    int count = 1;
    zq_file_status status;
    while (count < partCount && !zq_get_file_status(partPath(count + 1).c_str(), status)) count++;
    return count;
}

int CompPartialFile::assemble() {
    if (partCount == 0) return 0;
    zq_str first = partPath(1);
    {
        // Nothing reads or writes the parts while the download completes: every
        // part file is closed before the parts are joined.
        zq_mutex_guard guard(lock);
        for (FilePart* part : parts) part->closeFile();
        openParts.clear();
    }
    // The part files were deleted in order, each only once the joined file
    // held it on disk: those that are gone are in part 1's file, which keeps
    // just them (a part appended but not deleted is appended again).
    int count = joinedParts();
    joined = joined || count > 1;
    errno = 0;
    std::unique_ptr<zq_unix_file_class> to(zq_open_file(first.c_str(), ZQ_READ | ZQ_WRITE));
    if (!to) return errno ? errno : EIO;
    int64_t length = parts[size_t(count - 1)]->getEnd();
    if (!zq_truncate(first.c_str(), length) || to->seek(length) != length) return errno ? errno : EIO;
    std::vector<zq_str> appended;
    int64_t unsynced = 0;
    int cause = 0;
    for (int i = count; i < partCount && !cause; i++) {
        FilePart* part = parts[size_t(i)];
        int64_t partLength = part->getEnd() - part->getStart();
        zq_str next = partPath(i + 1);
        joined = true;
        // A part file of another length (cut short, or written past its part
        // by something else) gives its part's length: the end check tells
        // what is wrong in it, and only that part is fetched again.
        errno = 0;
        std::unique_ptr<zq_unix_file_class> from(zq_open_file(next.c_str(), ZQ_READ | ZQ_WRITE));
        if (!from || !zq_truncate(next.c_str(), partLength) ||
            !zq_copy_file_data(from.get(), to.get(), partLength) || to->size() != length + partLength) {
            cause = errno ? errno : EIO;
            // What a failed append left goes: the part stays in its own file.
            zq_truncate(first.c_str(), length);
            break;
        }
        // Its way to the disk begins now, beside the next appends: the sync
        // that must come before the part file goes then waits for less.
        to->startWriteback(length, partLength);
        length += partLength;
        unsynced += partLength;
        appended.push_back(next);
        joinProgress = int(100LL * (i + 1) / partCount);
        // The parts appended leave their own files only once the joined
        // file holds them on disk.
        if (unsynced >= JOIN_SYNC_BYTES || i + 1 == partCount) {
            if (!to->sync()) {
                cause = errno ? errno : EIO;
                break;
            }
            for (const zq_str& done : appended) zq_unlink(done.c_str());
            appended.clear();
            unsynced = 0;
        }
    }
    // A join taken up with nothing left to append: what it holds may still
    // have to reach the disk before the file takes its name.
    if (!cause && count == partCount && !to->sync()) cause = errno ? errno : EIO;
    joinProgress = 0;
    if (cause && g_uiGateway) {
        zq_str reason = zq_error_text(cause);
        g_uiGateway->printLine("Error assembling complete file %s: %s", first.c_str(), reason.c_str());
    }
    return cause;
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
    joined = false;
    return true;
}

bool CompPartialFile::resplit(const PartHashes& partHashes) {
    if (!cutBack(partCount)) return false;
    reopenDifferentParts(partHashes);
    return true;
}

bool CompPartialFile::moveToIncoming() {
    zq_str first = partPath(1);
    zq_str out;
    int cause = 0;
    zq_str tag = fileRecord.getFileHash().toHex();
    bool moved = g_tempName.moveFile(first.c_str(), getName(), context ? context->incomingDirectory().c_str() : "", out,
                                     &cause, tag.c_str());
    moveError = cause;
    if (!moved) return false;
    {
        zq_mutex_guard guard(lock);
        addToShared();
    }
    if (!context || !context->setSharedPath(fileRecord.getFileHash(), out.c_str(), modificationTime(out.c_str())))
        if (g_uiGateway) g_uiGateway->print("ERROR: File not added to shared?\n");
    state = PFS_COMPLETE;
    joined = false;
    removeFinished();
    return true;
}

void CompPartialFile::removeFinished() {
    deleteRecord();
    // Only an empty directory goes: anything else put in it stays.
    if (!directory.is_empty()) zq_rmdir(directory.c_str());
    // The download's end on disk: its directory's name goes too.
    if (context) zq_sync_directory(context->tempDirectory().c_str());
}

bool CompPartialFile::complete() {
    moveError = 0;
    checkError = 0;
    if (int cause = assemble()) {
        // Kept as far as it got: the next try (or the next start) goes on
        // from there.
        checkError = cause;
        state = PFS_DOWNLOADING;
        return false;
    }
    zq_str first = partPath(1);
    // The joined file is checked as it is, every byte read after the join.
    PartHashes partHashes;
    int cause = 0;
    EndCheck verdict = checkFinishedFile(first.c_str(), partHashes, cause);
    if (verdict == END_UNREAD) {
        checkError = cause;
        state = PFS_DOWNLOADING;
        return false;
    }
    if (verdict == END_RIGHT) {
        if (moveToIncoming()) return true;
        // Not moved: the joined file stays for the next try, or the next start.
        state = PFS_DOWNLOADING;
        return false;
    }
    if (g_uiGateway) g_uiGateway->printLine("%s: %s", g_xmlStringTable.get(TEXT_CORRUPTED_DOWNLOAD), getName());
    state = PFS_CANCELLED;
    if (!resplit(partHashes)) {
        // The parts could not be cut back (no descriptors, a full disk): what
        // is joined stays joined, and the end is tried again.
        checkError = errno ? errno : EIO;
    }
    state = PFS_DOWNLOADING;
    return false;
}

bool CompPartialFile::verifyResumed() {
    // A join begun while some data was still missing (the record that said
    // it was all there could not be saved): the parts go back to their files.
    if (joined && !isEmpty() && cutBack(joinedParts())) joined = false;
    return PartialFile::verifyResumed();
}
