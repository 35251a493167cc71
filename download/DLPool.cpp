/*
 * Drives the program's downloads from one periodic pass: the tick sets the connection gate, checks
 * the disk, runs each download and now and then saves the records. Downloads enter the list either
 * from a new request or from records found on disk, and each listed one carries a reference that
 * is released when it ends or at shutdown. List walks hold the pool lock through a guard. Changes
 * that affect the order finish with a rerank, which sorts the list and leaves at most one download
 * at the highest priority.
 */
#include "download/DLPool.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/meta/DamagedFile.h"
#include "common/meta/MetaOutput.h"
#include "common/text/TextUtil.h"
#include "common/records/FileList.h"
#include "common/meta/OneByteTags.h"
#include "common/records/FileMeta.h"
#include "common/strings/XMLStringTable.h"
#include "common/text/SafeFileName.h"
#include "core/CoreOptions.h"
#include "core/MessageQ.h"
#include "common/output/UIGateway.h"
#include "download/peer/ClientPool.h"
#include "download/Download.h"
#include "download/DownloadEvents.h"
#include "download/DownloadPlaces.h"
#include "download/partial/PartialFile.h"
#include "download/sources/PartnerManager.h"
#include "download/peer/Peer.h"
#include "download/peer/PeerOpcode.h"
#include "download/sources/SourceList.h"
#include "download/peer/UploadRequests.h"
#include "net/TCPPacket.h"
#include "zqmin/error/zq_error.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/fs/zq_fs.h"

namespace {

constexpr uint32_t PART_SIZE = 9728000;

// Message texts the pool prints.
constexpr int TEXT_ALREADY_DOWNLOADING = 15;
constexpr int TEXT_DOWNLOADING = 16;
constexpr int TEXT_ALREADY_HAVE = 17;
constexpr int TEXT_COULDNT_LOAD_PARTIALS = 42;

const char* text(int index) { return g_xmlStringTable.get(index); }

// The record reader's line for a record it could not read.
const char* const DAMAGED_RECORD_LINE = "ERROR: Meta::fromDisk()";

// Walks the pool's list through the guard that holds its lock.
Download* nextDownload(LLsafe::Guard& list, LLNode*& cursor) { return static_cast<Download*>(list.next(cursor)); }

// The extension after the last '.'; empty when there is none.
const char* extensionOf(const char* name) {
    // Only the last dot counts: "12.part.met" gives "met", and a name that ends in a dot gives an
    // empty extension.
    const char* dot = std::strrchr(name, '.');
    return dot ? dot + 1 : "";
}

// The name without its last extension.
zq_str withoutExtension(const char* name) {
    // Cuts at the last dot only, so "12.part.met" becomes "12.part", the form the single-file
    // layout uses as its temp file name.
    zq_str out(name);
    const char* dot = std::strrchr(name, '.');
    if (dot) out.truncate(static_cast<int>(dot - name));
    return out;
}

bool endsWith(const char* name, const char* tail) {
    size_t length = std::strlen(name);
    size_t tailLength = std::strlen(tail);
    // The length test comes first because a name shorter than the tail would otherwise make the
    // comparison start before the name's first byte.
    return length >= tailLength && std::strcmp(name + length - tailLength, tail) == 0;
}

zq_str joinPath(const char* directory, const char* name) {
    zq_str out;
    out.format("%s%c%s", directory, '/', name);
    return out;
}

}  // namespace

// The time since the last connection starts at the full spacing, so the first connection needs no
// wait. The save countdown starts full, so the first save comes a whole interval after the start.
DLPool::DLPool()
    : saveCountdown(SAVE_INTERVAL),
      diskCheckCountdown(0),
      sinceConnectStart(CONNECT_SPACING),
      mayConnectFlag(true),
      transferringSources(0) {}

DLPool::~DLPool() {}

bool DLPool::run(int elapsed) {
    tick(elapsed);
    return false;
}

Download* DLPool::newDownload() { return new Download(this); }

void DLPool::tick(int elapsed) {
    // A negative elapsed time counts as zero here; cast directly to unsigned it would become a
    // huge step and satisfy the spacing at once.
    uint32_t step = elapsed > 0 ? static_cast<uint32_t>(elapsed) : 0;
    // Saturates instead of wrapping back below the spacing after 49 days idle.
    sinceConnectStart = sinceConnectStart > UINT32_MAX - step ? UINT32_MAX : sinceConnectStart + step;
    // The gate is set before the downloads run, because their states read it during this pass. It
    // therefore works with the rate summed in the pass before.
    updateGate();

    // The countdown starts at 0, so the first pass checks at once.
    if (diskCheckCountdown > 0) diskCheckCountdown -= elapsed;
    // The check sets its own countdown back, so a check asked for elsewhere also postpones the
    // next periodic one.
    if (diskCheckCountdown <= 0) checkDiskSpace();

    double sum = 0;
    {
        LLsafe::Guard list(downloads);
        LLNode* cursor = nullptr;
        while (Download* download = nextDownload(list, cursor)) {
            download->tick(elapsed);
            sum += download->getRate();
        }
    }
    g_coreOptions.currentDownRate = sum;
    // This value only rises here: it keeps the highest sum of any pass, which the gate takes as a
    // possible limit when none is configured.
    if (sum > g_coreOptions.averageDownRate) g_coreOptions.averageDownRate = sum;

    if (saveCountdown > 0) saveCountdown -= elapsed;
    if (saveCountdown > 0) return;

    if (g_uiGateway) g_uiGateway->verbosePrint("Saving downloads.\n");
    saveCountdown = SAVE_INTERVAL;
    LLsafe::Guard list(downloads);
    LLNode* cursor = nullptr;
    while (Download* download = nextDownload(list, cursor)) {
        // The record reads the download's state, which the hash and completion
        // threads replace under the download's lock (taken after the list lock).
        DownloadLock guard(download);
        if (PartialFile* partial = download->getPartialFile()) partial->saveMet(download);
    }
}

// Decides whether a source may open a connection. Two conditions must hold: enough unused rate, or
// at most one transferring source, and the minimum spacing since the last connection. With a limit
// of 100 and a current rate of 92, the headroom of 8 is below the threshold of 10, so the gate
// stays shut once two sources transfer.
void DLPool::updateGate() {
    double limit = g_coreOptions.getDownloadLimit();
    // Zero means that no limit is configured. The larger of the best measured rate and the line
    // speed then stands in for it.
    if (limit == 0) {
        limit = g_coreOptions.averageDownRate;
        if (g_coreOptions.lineSpeed > limit) limit = g_coreOptions.lineSpeed;
    }
    double headroom = limit - g_coreOptions.currentDownRate;
    double threshold = limit / 10.0;
    // The floor matters for small limits: a limit of 3 would give a threshold of 0.3, and 0.5 is
    // used instead.
    if (threshold < 0.5) threshold = 0.5;
    bool open = transferringSources <= 1 || headroom >= threshold;
    mayConnectFlag = open && sinceConnectStart >= CONNECT_SPACING;
}

void DLPool::noteConnectStart() {
    // Clearing the flag at once stops the sources that run later in the same pass; resetting the
    // time keeps the gate shut in the following ones. With passes of 100 ms it can open again in
    // the fifth.
    sinceConnectStart = 0;
    mayConnectFlag = false;
}

void DLPool::checkDiskSpace() {
    // Set before the test for options, so that a pool without them also waits a whole interval
    // before the next try instead of coming back each pass.
    diskCheckCountdown = DISK_CHECK_INTERVAL;
    if (!transferOptions) return;
    uint64_t freeTemp = zq_free_disk_space(transferOptions->getTempDir().c_str());
    uint64_t freeIncoming = zq_free_disk_space(transferOptions->getIncomingDir().c_str());
    // The fuller of the two places decides, since a download needs room in the temp directory and
    // later in the incoming one. Free space exactly equal to the reserve already counts as full.
    uint64_t free = freeTemp < freeIncoming ? freeTemp : freeIncoming;
    bool full = free <= transferOptions->getReserve();
    if (!full) lowSpaceTold = false;
    LLsafe::Guard list(downloads);
    // With an empty list nothing is printed and the flag stays unset, so the message still appears
    // at the first check that finds a download waiting.
    if (full && !lowSpaceTold && list.count() > 0) {
        lowSpaceTold = true;
        zq_str where = freeTemp <= freeIncoming ? transferOptions->getTempDir() : transferOptions->getIncomingDir();
        if (g_uiGateway)
            g_uiGateway->printLine("Not enough free space in %s (%llu bytes free, %llu kept free): downloads wait.",
                                   where.c_str(), static_cast<unsigned long long>(free),
                                   static_cast<unsigned long long>(transferOptions->getReserve()));
    }
    LLNode* cursor = nullptr;
    // Each download hears the verdict at each check, not only when it changes, so one added since
    // the last check learns it too.
    while (Download* download = nextDownload(list, cursor)) {
        if (full) download->diskFull();
        else download->diskOk();
    }
}

Download* DLPool::findDownload(const UniqueID& fileHash) {
    LLsafe::Guard list(downloads);
    LLNode* cursor = nullptr;
    while (Download* download = nextDownload(list, cursor)) {
        if (download->getFileHash() == fileHash) {
            // The reference is added while the list lock is held, so a removal on another path
            // can't release the last one before the caller has its own. Each caller must release
            // it.
            download->addRef();
            return download;
        }
    }
    return nullptr;
}

void DLPool::startDownload(FileMeta* record) {
    if (!record) return;
    // The name comes from a search result, a browsed list or a link.
    zq_str shown = consoleText(record->getName());
    if (Download* found = findDownload(record->getFileHash())) {
        // Only the presence of the download matters here, so the reference that came with it goes
        // back at once.
        found->release();
        if (g_uiGateway) g_uiGateway->printLine("%s %s.", text(TEXT_ALREADY_DOWNLOADING), shown.c_str());
        return;
    }
    if (sharedFiles && sharedFiles->findByHash(record->getFileHash())) {
        if (g_uiGateway) g_uiGateway->printLine("%s %s.", text(TEXT_ALREADY_HAVE), shown.c_str());
        return;
    }
    if (g_uiGateway) g_uiGateway->printLine("%s: %s", text(TEXT_DOWNLOADING), shown.c_str());
    if (g_uiGateway) g_uiGateway->log("Start Download: %s", record->getName());

    if (Download* download = newDownload()) {
        // This reference becomes the pool's own once the download is listed. When creation fails
        // it is released again and the download never enters the list.
        download->addRef();
        if (download->create(record)) {
            // The serial is set before the download is listed, so a walk never meets one without
            // it. Numbers start at 1, which leaves 0 to mean no download.
            download->setSerial(++lastSerial);
            downloads.append(download);
            rerank();
        } else {
            download->release();
        }
    }
    // Lets the new download learn the state of the disk now rather than at the next periodic
    // check.
    checkDiskSpace();
}

void DLPool::resumeDownload(FileMeta* record, int number) {
    if (!record) return;
    if (Download* found = findDownload(record->getFileHash())) {
        found->release();
        if (g_uiGateway)
            g_uiGateway->printLine("%s %s.", text(TEXT_ALREADY_DOWNLOADING), consoleText(record->getName()).c_str());
        return;
    }
    Download* download = newDownload();
    if (!download) return;
    download->addRef();
    // The log names the file before the load strips the record of its local tags.
    zq_str name(record->getName());
    download->load(record, number);
    if (g_uiGateway) g_uiGateway->log("Start Old Download: %s", name.c_str());
    download->setSerial(++lastSerial);
    // No rerank follows here: the loading of the temp directory does one after its last record,
    // instead of one sort for each.
    downloads.append(download);
}

int DLPool::leadingNumber(const char* name) {
    if (!name) return 0;
    long long value = 0;
    for (const char* p = name; *p >= '0' && *p <= '9'; p++) {
        value = value * 10 + (*p - '0');
        // Testing after each digit keeps the sum far from overflowing, however long the digits
        // run. "12.part.met" gives 12, while "2147483648.met" is one above the largest int and
        // gives 0.
        if (value > INT_MAX) return 0;
    }
    return static_cast<int>(value);
}

// Success only means that the bytes could be read: the version is returned unjudged, and the
// caller compares it with the layouts it knows. A short read, a refused record and a thrown error
// all end as -1, and the record may then be partly filled.
int DLPool::readRecord(zq_file* in, FileMeta& record) {
    try {
        uint8_t version;
        if (in->read(&version, 1) != 1) return -1;
        if (!record.fromDisk(in)) return -1;
        return version;
    } catch (zq_err&) {
        return -1;
    }
}

// A directory-layout record lying flat in the temp directory (an older layout)
// gets a directory of its own, named after the file, and its part files follow it.
void DLPool::migrateFlatRecord(const char* directory, const char* fileName, FileMeta& record) {
    // For a record "12.met" of a file named "song.mp3", the result is a directory "song.mp3"
    // holding "12.met", "12.1.part" and so on. Nothing is resumed here; the loader lists the temp
    // directory again afterwards and finds the record in its new place.
    int number = leadingNumber(fileName);
    // Number 0 would make the record read as the single-file layout.
    if (number <= 0) return;
    // The name in the record is outside data: it may name no other place.
    zq_str safeName = safeFileName(record.getName());
    zq_str target = joinPath(directory, safeName.c_str());
    bool made = zq_mkdir(target.c_str());
    // A name already taken gets a number appended, "song.mp31" and then "song.mp32", until a
    // directory can be made or the tries run out. In the latter case the record stays flat.
    for (int i = 1; !made && i <= MAX_DIRECTORY_TRIES; i++) {
        target.format("%s%c%s%d", directory, '/', safeName.c_str(), i);
        made = zq_mkdir(target.c_str());
    }
    if (!made) return;

    zq_str from = joinPath(directory, fileName);
    zq_str stem = withoutExtension(fileName);
    zq_str to;
    to.format("%s%c%s.met", target.c_str(), '/', stem.c_str());
    // The record moves first. If that fails, the new directory is still empty and can simply be
    // removed, with no part file touched.
    if (zq_rename(from.c_str(), to.c_str()) != 0) {
        zq_rmdir(target.c_str());
        return;
    }
    uint32_t size = record.getSize();
    // A begun part counts as a whole one: 20000000 bytes are two full parts and a rest of 544000,
    // so three part files are looked for.
    int parts = static_cast<int>(size / PART_SIZE + (size % PART_SIZE ? 1 : 0));
    // Remembers each completed move as a source and target pair, which is what the way back needs
    // if a later part fails.
    std::vector<std::pair<zq_str, zq_str>> moved;
    for (int k = 1; k <= parts; k++) {
        zq_str partFrom, partTo;
        partFrom.format("%s%c%d.%d.part", directory, '/', number, k);
        partTo.format("%s%c%d.%d.part", target.c_str(), '/', number, k);
        // A part never written has no file.
        zq_file_status status;
        if (!zq_get_file_status(partFrom.c_str(), status)) continue;
        int cause = zq_rename(partFrom.c_str(), partTo.c_str());
        if (cause == 0) {
            moved.emplace_back(partFrom, partTo);
            continue;
        }
        // The download would go on without that part's data: everything goes
        // back where it was, and it stays there until the cause is put right.
        zq_str reason = zq_error_text(cause);
        // Undoes the moves with source and target swapped, then the record's own move. The
        // directory goes last, because it can be removed only when it is empty.
        for (auto it = moved.rbegin(); it != moved.rend(); ++it) zq_rename(it->second.c_str(), it->first.c_str());
        zq_rename(to.c_str(), from.c_str());
        zq_rmdir(target.c_str());
        if (g_uiGateway)
            g_uiGateway->printLine("Couldn't move %s to %s: %s. The download stays as it was and is not resumed.",
                                   consoleText(partFrom.c_str()).c_str(), consoleText(partTo.c_str()).c_str(),
                                   reason.c_str());
        return;
    }
}

void DLPool::reportDamagedRecord(zq_file* file, const char* path, const std::string& readerLines) {
    // Only a record of a download is reported; other ".met" files are not ours.
    uint8_t version = 0;
    // The failed read has moved the file position, so the version byte is read again from the
    // start. A file without even one byte is passed over silently.
    if (file->seek(0) != 0 || file->read(&version, 1) != 1) return;
    if (version != SINGLE_FILE_RECORD && version != DIRECTORY_RECORD) return;
    std::string details;
    size_t from = 0;
    // Joins the reader's lines into one bracketed list, leaving out blank lines and the general
    // error line. The lines "bad tag" and "short read" become " (bad tag; short read)"; a last
    // line without a newline counts too.
    while (from < readerLines.size()) {
        size_t to = readerLines.find('\n', from);
        if (to == std::string::npos) to = readerLines.size();
        std::string line = readerLines.substr(from, to - from);
        from = to + 1;
        if (line.empty() || line == DAMAGED_RECORD_LINE) continue;
        details += details.empty() ? " (" : "; ";
        details += line;
    }
    if (!details.empty()) details += ")";
    std::string note = "damaged download record" + details + "; its data is left in the temp directory";
    DamagedFile::keepAside(path, note.c_str());
}

void DLPool::loadRecordFile(const char* directory, const char* fileName, bool inSubdirectory) {
    zq_str path = joinPath(directory, fileName);
    std::unique_ptr<zq_unix_file_class> file(zq_open_file(path.c_str(), ZQ_READ));
    if (!file) {
        // A FIFO or a device among the records is never waited on, and is told.
        if (errno == EINVAL || errno == EISDIR) DamagedFile::notRegular(path.c_str());
        return;
    }
    // An empty record of a download (its name says so) can't name its data: told
    // and kept aside like any other damaged record.
    if (file->size() == 0 && (inSubdirectory || endsWith(fileName, ".part.met"))) {
        // The file is closed before it is kept aside. An empty flat file with another ".met" name
        // does not come here: its read fails below, and the report drops it because it has no
        // version byte.
        file.reset();
        DamagedFile::keepAside(path.c_str(), "empty download record; its data is left in the temp directory");
        return;
    }
    FileMeta record;
    int version;
    std::string readerLines;
    {
        // The reader's own lines name no file: they are told in one line that does.
        MetaOutputCapture capture;
        version = readRecord(file.get(), record);
        readerLines = capture.text();
    }
    // The report reads from the open file, so it must come before the close. A version of -1
    // matches none of the layouts below, so a damaged record is never resumed.
    if (version < 0) reportDamagedRecord(file.get(), path.c_str(), readerLines);
    file.reset();
    record.setPath(path.c_str());

    if (inSubdirectory) {
        // A single-file record inside a subdirectory is ignored; that layout is accepted only
        // directly in the temp directory.
        if (version != DIRECTORY_RECORD) return;
        int number = leadingNumber(fileName);
        // A directory-layout record numbers its part files from 1.
        if (number > 0) resumeDownload(&record, number);
    } else if (version == DIRECTORY_RECORD) {
        migrateFlatRecord(directory, fileName, record);
    } else if (version == SINGLE_FILE_RECORD) {
        zq_str stem = withoutExtension(fileName);
        // The stem leads the download to its data: for "12.part.met" the tag becomes "12.part".
        // The number 0 passed next marks the single-file layout.
        if (!stem.is_empty()) record.setSpecialTag(ST_TEMP_FILE_NAME, stem.c_str());
        resumeDownload(&record, 0);
    }
}

void DLPool::loadDownloads(const char* path) {
    zq_dir_listing listing;
    if (!path || !zq_get_directory(path, listing, false)) {
        if (g_uiGateway) g_uiGateway->printLine("%s: %s", text(TEXT_COULDNT_LOAD_PARTIALS), path ? path : "");
        // The rerank runs even without a readable directory, so that the partner manager still
        // hears which download is the highest, or that there is none.
        rerank();
        return;
    }
    for (const zq_str& name : listing.files)
        if (std::strcmp(extensionOf(name.c_str()), "met") == 0) loadRecordFile(path, name.c_str(), false);

    // The directory is listed a second time because the flat records handled above may just have
    // been moved into new subdirectories, which the first listing doesn't contain.
    zq_dir_listing again;
    if (zq_get_directory(path, again, false)) {
        for (const zq_str& sub : again.directories) {
            if (sub == "." || sub == "..") continue;
            zq_str subPath = joinPath(path, sub.c_str());
            zq_dir_listing inner;
            // A subdirectory that can't be listed is skipped and the others still load. The count
            // of two allowed below leaves room for the "." and ".." entries, so only a directory
            // without real content is removed.
            if (!zq_get_directory(subPath.c_str(), inner, false)) continue;
            // A download's directory that its end emptied but could not
            // remove before the program stopped.
            if (inner.files.empty() && inner.directories.size() <= 2) zq_rmdir(subPath.c_str());
            for (const zq_str& name : inner.files)
                if (std::strcmp(extensionOf(name.c_str()), "met") == 0)
                    loadRecordFile(subPath.c_str(), name.c_str(), true);
        }
    }
    rerank();
}

void DLPool::endDownload(Download* download) {
    if (!download) return;
    // A second end of the same download must not release the pool's reference twice.
    if (!downloads.remove(download)) return;
    // The download has left the list, but the pool's reference is still held, so its name and hash
    // stay usable until the release below. Anything that needs the download must come before that.
    if (g_uiGateway) g_uiGateway->log("End Download: %s", download->getName() ? download->getName() : "");
    if (uploadPool) uploadPool->pauseFile(download->getFileHash(), 0);
    if (g_downloadEvents) g_downloadEvents->downloadRemoved(download);
    download->release();
    // The end may have freed space. The check is requested through the queue instead of being run
    // inside this call.
    g_messageQ.post(MSG_CHECK_DISK, nullptr);
    rerank();
}

Download* DLPool::fromMessageToken(void* token) {
    // The token is a serial number carried in a pointer, not an address. A message that arrives
    // after its download ended finds no match and yields null instead of reaching a deleted
    // object. No reference is added.
    uint64_t serial = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(token));
    if (serial == 0) return nullptr;
    LLsafe::Guard list(downloads);
    for (LLNode* n = nullptr; Download* download = nextDownload(list, n);)
        if (download->getSerial() == serial) return download;
    return nullptr;
}

void DLPool::addSource(const UniqueID& fileHash, UserMeta* user, Peer* peer) {
    if (Download* download = findDownload(fileHash)) {
        // The reference from the lookup keeps the download alive during the call. A source for a
        // file that isn't being downloaded is dropped.
        download->addSource(user, peer);
        download->release();
    }
}

void DLPool::addSourceUrl(const UniqueID& fileHash, const char* sourceText) {
    if (Download* download = findDownload(fileHash)) {
        download->addSourceUrl(sourceText);
        download->release();
    }
}

void DLPool::setPriority(Download* download, int priority) {
    // The remote controller may send any number; only the four priorities exist.
    if (!download || priority < Download::PRIORITY_LOW || priority > Download::PRIORITY_HIGHEST) return;
    if (priority == Download::PRIORITY_HIGHEST) {
        // The block ends the lock before the rerank takes it again. A download that already is the
        // highest is lowered here as well and raised again just below.
        LLsafe::Guard list(downloads);
        LLNode* cursor = nullptr;
        while (Download* other = nextDownload(list, cursor))
            if (other->getPriority() == Download::PRIORITY_HIGHEST) other->setPriority(Download::PRIORITY_HIGH);
    }
    download->setPriority(priority);
    rerank();
}

bool DLPool::less(void* a, void* b) {
    if (!a) return false;
    if (!b) return true;
    // The operands are swapped so that larger priorities come first: 3 sorts before 1. Equal
    // priorities give false both ways, as a strict order requires.
    return static_cast<Download*>(b)->getPriority() < static_cast<Download*>(a)->getPriority();
}

Download* DLPool::chooseHighest() {
    // Other threads read the list (the controller, console commands): the walk
    // holds its lock.
    LLsafe::Guard list(downloads);
    LLNode* cursor = nullptr;
    // A download may decline, so the first one in list order that accepts wins. This gives the
    // best candidate only when the list has been sorted before.
    while (Download* download = nextDownload(list, cursor))
        if (download->makeHighest()) return download;
    return nullptr;
}

void DLPool::rerank() {
    // The order of steps matters: sort, then choose from the sorted list, then lower the others.
    // If no download accepts, priorities stay as they are and the partner manager is given null.
    downloads.sort(this);
    Download* highest = chooseHighest();
    if (highest) {
        LLsafe::Guard list(downloads);
        LLNode* cursor = nullptr;
        while (Download* other = nextDownload(list, cursor)) {
            if (other == highest || other->getPriority() != Download::PRIORITY_HIGHEST) continue;
            other->setPriority(Download::PRIORITY_HIGH);
            // A lowered download that was still looking for sources returns to its downloading
            // state, since that search goes with the highest place.
            if (other->getStatus() == Download::STATUS_LOOKING) other->setDownloadingState();
        }
    }
    if (partnerManager) partnerManager->setHighest(highest);
}

void DLPool::openSlot(Peer* peer) {
    if (!peer || !g_clientPool.contains(peer)) return;
    bool taken = false;
    {
        // The first download that takes the peer ends the walk. The block gives the list lock back
        // before the peer is released, as a closing connection can lead back to this list.
        LLsafe::Guard list(downloads);
        LLNode* cursor = nullptr;
        while (Download* download = nextDownload(list, cursor))
            if ((taken = download->openSlot(peer))) break;
    }
    if (taken) {
        peer->release("DLPool::openSlot");
        return;
    }
    // No download wants the slot, so the peer is told with a cancel packet that carries just the
    // opcode.
    TCPPacket* packet = new TCPPacket(1, PEER_PROTOCOL);
    packet->getStream()->write_8(ICLT_CANCEL_TRANSFER);
    peer->sendPacket(packet);
    // The user is forgotten before the release may close the connection.
    if (sourceList) sourceList->removeConnection(peer);
    peer->release("DLPool::openSlot 2");
}

void DLPool::noSlot(Peer* peer) {
    LLsafe::Guard list(downloads);
    LLNode* cursor = nullptr;
    // Stops at the first download that recognises the peer as its own, unlike the rank message,
    // which goes to each of them.
    while (Download* download = nextDownload(list, cursor))
        if (download->queued(peer)) break;
}

void DLPool::queueRank(Peer* peer, int rank) {
    // The rank is stored for the user before the downloads hear of it. Without a peer or a source
    // list only this step is left out.
    if (sourceList && peer) sourceList->setRank(peer->getUser(), rank);
    LLsafe::Guard list(downloads);
    LLNode* cursor = nullptr;
    while (Download* download = nextDownload(list, cursor)) download->placeInQueue(peer, rank);
}

void DLPool::newPeer(Peer* peer) {
    LLsafe::Guard list(downloads);
    LLNode* cursor = nullptr;
    while (Download* download = nextDownload(list, cursor)) download->newPeer(peer);
}

void DLPool::peerGone(Peer* peer) {
    LLsafe::Guard list(downloads);
    LLNode* cursor = nullptr;
    while (Download* download = nextDownload(list, cursor)) download->peerGone(peer);
}

// A failed attempt is told by address and port rather than by peer, and each download looks for
// its own matching source.
void DLPool::connectFailed(uint32_t ip, uint16_t port) {
    LLsafe::Guard list(downloads);
    LLNode* cursor = nullptr;
    while (Download* download = nextDownload(list, cursor)) download->connectFailed(ip, port);
}

void DLPool::callbackFailed(uint32_t serverIp, uint32_t clientId) {
    LLsafe::Guard list(downloads);
    LLNode* cursor = nullptr;
    while (Download* download = nextDownload(list, cursor)) download->callbackFailed(serverIp, clientId);
}

void DLPool::updateSharedEntries() {
    LLsafe::Guard list(downloads);
    LLNode* cursor = nullptr;
    // A download without a partial file has no shared entry to refresh and is skipped.
    while (Download* download = nextDownload(list, cursor))
        if (PartialFile* partial = download->getPartialFile()) partial->updateSharedEntry();
}

void DLPool::shutdown() {
    // Each download is taken off the front before it is saved, so no guard is held during the
    // save; the loop ends when the list is empty. Unlike a normal end, this sends no notices and
    // does no rerank.
    while (Download* download = static_cast<Download*>(downloads.removeAt(0))) {
        download->save();
        download->release();
    }
}

void DLPool::dump() {
    if (g_uiGateway) g_uiGateway->print("\nDLPool:");
    LLsafe::Guard list(downloads);
    LLNode* cursor = nullptr;
    int index = 0;
    // The printed index is only the place in the current list order, counted from 0; it is not the
    // serial and changes with a rerank.
    while (Download* download = nextDownload(list, cursor)) {
        zq_str name = consoleText(download->getName());
        if (g_uiGateway) g_uiGateway->printLine("%d) %s %d", index++, name.c_str(), download->getPriority());
    }
}
