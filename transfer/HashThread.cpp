#include "transfer/HashThread.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "common/hash/FileHasher.h"
#include "common/records/FileMeta.h"
#include "common/strings/XMLStringTable.h"
#include "common/thread/FileSaver.h"
#include "core/MessageQ.h"
#include "download/partial/TempName.h"
#include "core/Servant.h"
#include "common/output/UIGateway.h"
#include "transfer/ShareList.h"
#include "transfer/ShareTreeWalk.h"
#include "transfer/TransferGateway.h"
#include "transfer/TransferOptions.h"
#include "transfer/TransferUI.h"
#include "transfer/import/ImportMaster.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/threads/linux/zq_threads.h"

namespace {

constexpr int TEXT_NONE = 26;
constexpr int TEXT_LOADING_SHARED = 34;
constexpr int TEXT_COULDNT_HASH = 35;
constexpr int TEXT_DONE_LOADING_SHARED = 36;

const char* text(int index) {
    const char* t = g_xmlStringTable.get(index);
    return t ? t : "";
}

// A list of zq_str paths, freed with its strings.
void freePathList(LL*& list) {
    if (!list) return;
    LLNode* cursor = nullptr;
    while (void* element = LL::nextElement(list, cursor)) delete static_cast<zq_str*>(element);
    delete list;
    list = nullptr;
}

}  // namespace

HashThread::HashThread() : fileIndex(0), directories(nullptr), done(false) {}

// Seeded like the core thread, so both draw different numbers.
void HashThread::onStart() { zq_seed_random(); }

HashThread::~HashThread() {
    LLNode* cursor = nullptr;
    while (void* element = LL::nextElement(&work, cursor)) dropResumed(static_cast<PartialFile*>(element));
    work.clear();
    cursor = nullptr;
    while (void* element = LL::nextElement(&incoming, cursor)) dropResumed(static_cast<PartialFile*>(element));
    incoming.clear();
    freeDirectories();
    freePathList(pendingDirectories);
    dropUnposted();
}

void HashThread::setTargets(KnownFiles* knownFiles, ShareList* shareDirs, const char* known_, const char* share_) {
    known = knownFiles;
    shares = shareDirs;
    knownPath = known_;
    sharePath = share_;
}

KnownFiles* HashThread::knownList() { return known ? known : g_transferGateway.getKnownFiles(); }

ShareList* HashThread::shareList() { return shares ? shares : g_transferGateway.getShareList(); }

bool HashThread::keepRunning() {
    if (g_servant && !g_servant->isRunning()) return false;
    return getState() == RUNNING;
}

void HashThread::freeDirectories() { freePathList(directories); }

void HashThread::startHashing(LL* list) {
    if (g_uiGateway) {
        g_uiGateway->printLine("%s", text(TEXT_LOADING_SHARED));
        LLNode* cursor = nullptr;
        while (void* element = list ? LL::nextElement(list, cursor) : nullptr)
            g_uiGateway->verbosePrint("Hash List: %s\n", static_cast<zq_str*>(element)->c_str());
    }
    {
        // Only recorded: the hash thread may be in the middle of a large file,
        // and the caller (the core thread) must not wait for it.
        zq_mutex_guard guard(runLock);
        done = false;
        freePathList(pendingDirectories);
        pendingDirectories = list;
        runAsked = true;
    }
    start();
}

void HashThread::queueCompleted(PartialFile* file) {
    if (!file) return;
    {
        zq_mutex_guard guard(queueLock);
        holdResumed(file);
        incoming.append(file);
    }
    start();
}

void HashThread::hashAgain(const char* path) {
    if (!path || !*path) return;
    {
        zq_mutex_guard guard(queueLock);
        for (const zq_str& queued : changedFiles)
            if (strcmp(queued.c_str(), path) == 0) return;
        changedFiles.emplace_back(path);
    }
    start();
}

void HashThread::shareTree(const char* root) {
    if (!root || !*root) return;
    {
        zq_mutex_guard guard(queueLock);
        trees.emplace_back(root);
    }
    start();
}

bool HashThread::takeQueued(std::deque<zq_str>& queue, zq_str& taken) {
    zq_mutex_guard guard(queueLock);
    if (queue.empty()) return false;
    taken = queue.front();
    queue.pop_front();
    return true;
}

bool HashThread::walkOneTree() {
    zq_str root;
    if (!takeQueued(trees, root)) return false;
    ShareTreeWalk walk(*shareList(), [this] { return keepRunning(); });
    // An abandoned walk (the program quits) keeps what it shared so far, saved
    // with the rest at shut-down.
    if (!walk.walk(root.c_str())) return true;
    sharesChanged();
    // The rescan just asked for starts the thread again; until then, with no
    // run under way, there is nothing to end.
    zq_mutex_guard guard(runLock);
    zq_mutex_guard queueGuard(queueLock);
    if (done && !runAsked && queuesEmpty()) requestStop();
    return true;
}

void HashThread::sharesChanged() {
    // The walk only added directories, so the list is not set again here:
    // that would delete the file lists of directories the core thread may be
    // reading. "share.dat" goes to the saver and the core thread rescans.
    saveShareFile(false);
    g_transferGateway.requestRescan();
}

bool HashThread::queuesEmpty() { return incoming.count() == 0 && changedFiles.empty() && trees.empty(); }

FileSaver* HashThread::shareSaver() { return shares ? nullptr : g_transferGateway.getSaver(); }

void HashThread::saveShareFile(bool waitUntilWritten) {
    const char* shareFile = shares ? sharePath.c_str() : g_transferOptions.getSharePath();
    if (!shareFile || !*shareFile) return;
    FileSaver* saver = shareSaver();
    shareList()->save(shareFile, saver);
    if (saver && waitUntilWritten) saver->waitFor(shareFile);
}

bool HashThread::hashOneChanged() {
    zq_str path;
    if (!takeQueued(changedFiles, path)) return false;
    const char* slash = strrchr(path.c_str(), '/');
    const char* name = slash ? slash + 1 : path.c_str();
    zq_file_status status;
    if (!zq_get_file_status(path.c_str(), status) || status.is_directory) {
        if (g_uiGateway) g_uiGateway->print("Couldn't get status of %s\n", name);
        return true;
    }
    if (!status.is_regular) {
        refuse(path.c_str(), name, "not a regular file");
        return true;
    }
    try {
        if (FileMeta* record = recordNewFile(path.c_str(), name)) postShared(record);
        flushShared();
    } catch (const qv_err&) {
        // The program is quitting: the file stays unhandled, nothing is said.
        requestStop();
    } catch (...) {
        if (g_uiGateway) g_uiGateway->print("ERROR: Exception during hash.");
    }
    return true;
}

void HashThread::takeNewRun() {
    if (!newRunAsked()) return;
    LL* next = nullptr;
    {
        zq_mutex_guard guard(runLock);
        next = pendingDirectories;
        pendingDirectories = nullptr;
        runAsked = false;
    }
    freeDirectories();
    directories = next;
    fileIndex = 0;
    listing.reset();
    index.reset();
    // The old run's records not posted yet are not shared: the new run shares
    // whatever is still shared.
    dropUnposted();
}

void HashThread::runOnce() {
    // A quit must not wait for the rest of a long run.
    if (g_servant && !g_servant->isRunning()) {
        requestStop();
        return;
    }
    if (verifyOneResumed() || hashOneChanged()) {
        zq_sleep_ms(STEP_PAUSE_MS);
        return;
    }
    if (walkOneTree()) return;
    postRerank();
    takeNewRun();
    bool readFiles = false;
    try {
        readFiles = directoryWork();
    } catch (const qv_err&) {
        // The program is quitting: the file stays unhandled, nothing is said.
        listing.reset();
        requestStop();
    } catch (...) {
        // Whatever broke, it broke on this file alone: the run goes on with the next.
        if (g_uiGateway) g_uiGateway->print("ERROR: Exception during hash.");
        fileIndex++;
        readFiles = true;
    }
    flushShared();
    if (readFiles) zq_sleep_ms(STEP_PAUSE_MS);
}

void HashThread::postRerank() {
    int64_t now = zq_now_ms();
    if (lastRerank != 0 && now - lastRerank >= 0 && now - lastRerank < RERANK_INTERVAL_MS) return;
    lastRerank = now;
    g_messageQ.post(MSG_RERANK, nullptr);
}

bool HashThread::verifyOneResumed() {
    if (work.count() == 0) {
        zq_mutex_guard guard(queueLock);
        work.appendAll(&incoming);
        incoming.clear();
    }
    PartialFile* file = static_cast<PartialFile*>(work.get(0));
    if (!file) return false;
    bool verified = false;
    try {
        verified = verifyResumed(file);
    } catch (...) {
        verified = false;
    }
    work.remove(file);
    finishResumed(file, verified);
    return true;
}

bool HashThread::directoryWork() {
    int64_t start = zq_now_ms();
    bool readFiles = false;
    for (;;) {
        hashedInStep = false;
        bool ended = directoryStep();
        readFiles = readFiles || hashedInStep;
        if (ended || newRunAsked()) return readFiles;
        int64_t spent = zq_now_ms() - start;
        if (spent < 0 || spent >= BATCH_MS) return readFiles;
    }
}

bool HashThread::directoryStep() {
    zq_str* current = directories ? static_cast<zq_str*>(directories->get(0)) : nullptr;
    if (!current) {
        // A run asked for meanwhile replaces this one before it ends.
        if (newRunAsked()) return false;
        finishRun();
        return true;
    }
    bool listed = true;
    if (!listing) {
        fileIndex = 0;
        listing = std::make_unique<zq_dir_listing>();
        if (!zq_get_directory(current->c_str(), *listing, false)) {
            // Kept in the shared directories: a disk not mounted now, or a link
            // to a folder that is gone for a while, is shared again once back.
            zq_str reason = zq_error_text(errno);
            listed = false;
            if (g_uiGateway)
                g_uiGateway->printLine("%s: %s (%s): %s", text(TEXT_COULDNT_HASH), current->c_str(), reason.c_str(),
                                       "not there now; it stays shared, and its files are shared once it is back");
        }
    }
    if (listed && hashOneFile(current->c_str())) return false;
    directories->remove(current);
    delete current;
    listing.reset();
    return false;
}

void HashThread::finishRun() {
    const char* knownFile = known ? knownPath.c_str() : g_transferOptions.getKnownPath();
    if (knownFile && *knownFile) knownList()->save(knownFile);
    // On disk before the run's end is told, as "known.met" is: this thread
    // may wait for the disk, and the saver keeps its write apart from the
    // core thread's.
    saveShareFile(true);
    freeDirectories();
    {
        // A run asked for meanwhile keeps the thread going and the run unfinished.
        zq_mutex_guard guard(runLock);
        if (!runAsked) done = true;
        zq_mutex_guard queueGuard(queueLock);
        if (!runAsked && queuesEmpty()) requestStop();
    }
    // Told on the core thread once it has shared every file posted before.
    flushShared();
    g_messageQ.post(MSG_SHARED_LOADED, this);
    g_messageQ.post(MSG_PUBLISH, nullptr);
}

void HashThread::announceLoaded() {
    // A run asked for since then tells its own end.
    if (!isDone()) return;
    if (g_transferUI) g_transferUI->hashStatus(text(TEXT_NONE));
    if (g_uiGateway) g_uiGateway->printLine("%s", text(TEXT_DONE_LOADING_SHARED));
    if (g_transferUI) g_transferUI->hashingDone();
}

void HashThread::postShared(FileMeta* record) {
    unposted.push_back(record);
    if (unposted.size() >= POST_BATCH) flushShared();
}

void HashThread::flushShared() {
    if (unposted.empty()) return;
    // After a rescan was asked for, the new run shares whatever is still shared.
    if (newRunAsked()) {
        dropUnposted();
        return;
    }
    // Known files are matched far faster than the core thread shares them:
    // wait while it has a long backlog, so that a typed command never queues
    // behind thousands of them. Bounded, so a busy core thread only slows us.
    for (int waited = 0; waited < BACKLOG_WAIT_LIMIT_MS && g_messageQ.pending() > SHARE_BACKLOG_LIMIT; waited += BACKLOG_WAIT_MS) {
        if (!keepRunning() || newRunAsked()) break;
        zq_sleep_ms(BACKLOG_WAIT_MS);
    }
    for (FileMeta* record : unposted) g_messageQ.post(MSG_SHARED_ADD, record);
    unposted.clear();
}

void HashThread::dropUnposted() {
    for (FileMeta* record : unposted) delete record;
    unposted.clear();
}

FileMeta* HashThread::copyKnown(uint32_t size, uint32_t date, const char* name, const char* path) {
    KnownFiles::Guard known(*knownList());
    KnownFiles::Id entry = index.find(known, size, date, name);
    if (entry == KnownFileIndex::NONE) return nullptr;
    FileMeta* copy = known.copyOf(entry);
    if (!copy) return nullptr;
    index.take(entry);
    copy->setPath(path);
    return copy;
}

bool HashThread::hashOneFile(const char* directory) {
    if (!listing || fileIndex >= listing->files.size()) {
        listing.reset();
        return false;
    }
    const char* name = listing->files[fileIndex].c_str();
    // A file on its way into the incoming directory from another file system
    // is shared once it has its name.
    if (TempName::isMovingName(name)) {
        fileIndex++;
        return true;
    }
    bool regular = fileIndex < listing->regular.size() && listing->regular[fileIndex] != 0;
    zq_str path;
    path.format("%s%c%s", directory, '/', name);
    bool maybeKnown = true;
    if (regular) {
        KnownFiles::Guard known(*knownList());
        maybeKnown = index.knowsName(known, name);
    }
    FileMeta* record = nullptr;
    if (!maybeKnown) {
        // No known file has this name, so none can be this file: it is opened
        // at once, and its status is read from the open file.
        record = recordNewFile(path.c_str(), name);
    } else {
        zq_file_status status;
        if (!zq_get_file_status(path.c_str(), status)) {
            if (g_uiGateway) g_uiGateway->print("Couldn't get status of %s\n", name);
            fileIndex++;
            return true;
        }
        // Sizes of 2^32 bytes or more never match a record: they are refused below.
        if (status.is_regular && status.size <= MAX_HASHABLE_SIZE)
            record = copyKnown(static_cast<uint32_t>(status.size), status.modified, name, path.c_str());
        // A FIFO or a device is never opened at all.
        if (!record && !status.is_regular) refuse(path.c_str(), name, "not a regular file");
        else if (!record) record = recordNewFile(path.c_str(), name);
    }
    if (record) {
        // After a rescan was asked for, the new run shares whatever is still shared.
        if (newRunAsked()) delete record;
        else postShared(record);
    }
    fileIndex++;
    return true;
}

void HashThread::refuse(const char* path, const char* name, const char* reason) {
    if (!g_uiGateway) return;
    g_uiGateway->verbosePrint("%s: %s\n", path, reason);
    g_uiGateway->print("ERROR: Couldn't hash %s\n", name);
}

void HashThread::mergeWithKnown(KnownFiles::Guard& known, FileMeta* record, KnownFiles::Id entry, const char* path,
                                const char* name, uint32_t modified) {
    std::unique_ptr<FileMeta> target(known.copyOf(entry));
    if (!target) return;
    target->setDate(modified);
    target->setName(name);
    if (index.isTaken(entry)) {
        // Another file of this run has the same content: this one gets a record
        // of its own (same tags, counters and priority), so neither file is
        // taken for the other, and hashed again, at the next start.
        entry = known.add(*target);
    } else {
        // A renamed or touched file: the known entry moves here and keeps its
        // tags, counters and priority.
        known.replace(entry, *target);
    }
    index.take(entry);
    record->copyFrom(target.get());
    record->setPath(path);
}

FileMeta* HashThread::recordNewFile(const char* path, const char* name) {
    hashedInStep = true;
    if (g_transferUI) g_transferUI->hashStatus(name);
    // Opened once: hashed, described by the importers and its status read, all
    // from this one descriptor.
    zq_file_status status;
    std::unique_ptr<zq_read_file_class> file(zq_open_read_file(path, status));
    if (!file) {
        int error = errno;
        if (error == ENOENT) {
            if (g_uiGateway) g_uiGateway->print("Couldn't get status of %s\n", name);
        } else {
            refuse(path, name, zq_open_trouble(path, error).c_str());
        }
        return nullptr;
    }
    FileMeta* record = hashNewFile(path, file.get(), status.size);
    if (!record) {
        if (g_uiGateway) g_uiGateway->print("ERROR: Couldn't hash %s\n", name);
        return nullptr;
    }
    uint32_t modified = status.modified;
    {
        // The same content under another name or date. An entry no file of
        // this run has taken yet is preferred, one of this very name first.
        KnownFiles::Guard known(*knownList());
        KnownFiles::Id entry = index.sameContent(known, record->getFileHash(), name);
        if (entry != KnownFileIndex::NONE) {
            mergeWithKnown(known, record, entry, path, name, modified);
            return record;
        }
    }
    record->setDate(modified);
    g_importMaster.importOpenFile(record, file.get());
    KnownFiles::Guard known(*knownList());
    index.take(known.add(*record));
    return record;
}

FileMeta* HashThread::hashNewFile(const char* path, zq_file* file, uint64_t size) {
    FileHashJob job;
    bool hashed = job.open(file, size);
    while (hashed) {
        int left = job.step();
        if (left == 0) break;
        if (left < 0) hashed = false;
        else if (!keepRunning()) throw qv_err();
    }
    if (!hashed) {
        if (g_uiGateway) g_uiGateway->verbosePrint("%s: %s\n", path, job.errorText());
        return nullptr;
    }
    return new FileMeta(path, job);
}
