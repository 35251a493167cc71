#include "transfer/HashThread.h"

#include "common/hash/FileHasher.h"
#include "common/records/FileList.h"
#include "common/records/FileMeta.h"
#include "common/strings/XMLStringTable.h"
#include "core/MessageQ.h"
#include "core/Servant.h"
#include "core/UIGateway.h"
#include "transfer/ShareList.h"
#include "transfer/TransferGateway.h"
#include "transfer/TransferOptions.h"
#include "transfer/TransferUI.h"
#include "transfer/import/ImportMaster.h"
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
}

void HashThread::setTargets(FileList* knownFiles, ShareList* shareDirs, const char* known_, const char* share_) {
    known = knownFiles;
    shares = shareDirs;
    knownPath = known_;
    sharePath = share_;
}

FileList* HashThread::knownList() { return known ? known : g_transferGateway.getKnownFiles(); }

ShareList* HashThread::shareList() { return shares ? shares : g_transferGateway.getShareList(); }

bool HashThread::keepRunning() {
    if (g_servant && !g_servant->isRunning()) return false;
    return getState() == RUNNING;
}

void HashThread::freeDirectories() {
    if (!directories) return;
    LLNode* cursor = nullptr;
    while (void* element = LL::nextElement(directories, cursor)) delete static_cast<zq_str*>(element);
    delete directories;
    directories = nullptr;
}

void HashThread::startHashing(LL* list) {
    {
        zq_mutex_guard guard(hashListLock);
        if (g_uiGateway) g_uiGateway->printLine("%s", text(TEXT_LOADING_SHARED));
        done = false;
        fileIndex = 0;
        listing.reset();
        freeDirectories();
        directories = list;
        if (directories && g_uiGateway) {
            LLNode* cursor = nullptr;
            while (void* element = LL::nextElement(directories, cursor))
                g_uiGateway->verbosePrint("Hash List: %s\n", static_cast<zq_str*>(element)->c_str());
        }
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

void HashThread::runOnce() {
    zq_sleep_ms(STEP_PAUSE_MS);
    // A quit must not wait for the rest of a long run.
    if (g_servant && !g_servant->isRunning()) {
        requestStop();
        return;
    }
    if (verifyOneResumed()) return;
    g_messageQ.post(MSG_RERANK, nullptr);
    zq_mutex_guard guard(hashListLock);
    try {
        directoryStep();
    } catch (qv_err* abandoned) {
        // The program is quitting: the file stays unhandled, nothing is said.
        delete abandoned;
        listing.reset();
        requestStop();
    } catch (...) {
        // Whatever broke, it broke on this file alone: the run goes on with the next.
        if (g_uiGateway) g_uiGateway->print("ERROR: Exception during hash.");
        fileIndex++;
    }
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

void HashThread::directoryStep() {
    zq_str* current = directories ? static_cast<zq_str*>(directories->get(0)) : nullptr;
    if (!current) {
        finishRun();
        return;
    }
    bool listed = true;
    if (!listing) {
        fileIndex = 0;
        listing = std::make_unique<zq_dir_listing>();
        if (!zq_get_directory(current->c_str(), *listing, false)) {
            listed = false;
            if (g_uiGateway) g_uiGateway->printLine("%s: %s", text(TEXT_COULDNT_HASH), current->c_str());
            shareList()->removeDirectory(current->c_str());
        }
    }
    if (listed && hashOneFile(current->c_str())) return;
    directories->remove(current);
    delete current;
    listing.reset();
}

void HashThread::finishRun() {
    if (g_transferUI) g_transferUI->hashStatus(text(TEXT_NONE));
    if (g_uiGateway) g_uiGateway->printLine("%s", text(TEXT_DONE_LOADING_SHARED));
    const char* knownFile = known ? knownPath.c_str() : g_transferOptions.getKnownPath();
    const char* shareFile = shares ? sharePath.c_str() : g_transferOptions.getSharePath();
    if (knownFile && *knownFile) knownList()->save(knownFile, true);
    if (shareFile && *shareFile) shareList()->save(shareFile);
    done = true;
    freeDirectories();
    {
        zq_mutex_guard guard(queueLock);
        if (incoming.count() == 0) requestStop();
    }
    g_messageQ.post(MSG_PUBLISH, nullptr);
    if (g_transferUI) g_transferUI->hashingDone();
}

FileMeta* HashThread::copyKnown(uint32_t size, uint32_t date, const char* name) {
    FileList* list = knownList();
    zq_mutex_guard guard(list->getList()->getMutex());
    LLNode* cursor = nullptr;
    while (void* element = LL::nextElement(list->getList(), cursor)) {
        FileMeta* entry = dynamic_cast<FileMeta*>(static_cast<Meta*>(element));
        if (entry && entry->matchesSizeDateName(size, date, name)) return new FileMeta(*entry);
    }
    return nullptr;
}

bool HashThread::hashOneFile(const char* directory) {
    if (!listing || fileIndex >= listing->files.size()) {
        listing.reset();
        return false;
    }
    const char* name = listing->files[fileIndex].c_str();
    zq_str path;
    path.format("%s%c%s", directory, '/', name);
    zq_file_status status;
    if (!zq_get_file_status(path.c_str(), status)) {
        if (g_uiGateway) g_uiGateway->print("Couldn't get status of %s\n", name);
        fileIndex++;
        return true;
    }
    FileMeta* record = nullptr;
    // Sizes of 2^32 bytes or more never match a record: they are refused below.
    if (status.size <= MAX_HASHABLE_SIZE)
        record = copyKnown(static_cast<uint32_t>(status.size), status.modified, name);
    if (record) record->setPath(path.c_str());
    else record = recordNewFile(path.c_str(), name, status.modified);
    if (record) g_messageQ.post(MSG_SHARED_ADD, record);
    fileIndex++;
    return true;
}

FileMeta* HashThread::recordNewFile(const char* path, const char* name, uint32_t modified) {
    if (g_transferUI) g_transferUI->hashStatus(name);
    FileMeta* record = hashNewFile(path);
    if (!record) {
        if (g_uiGateway) g_uiGateway->print("ERROR: Couldn't hash %s\n", name);
        return nullptr;
    }
    FileList* list = knownList();
    {
        // The same content under another name or date: the known entry moves
        // here and keeps its tags, counters and priority.
        zq_mutex_guard guard(list->getList()->getMutex());
        LLNode* cursor = nullptr;
        while (void* element = LL::nextElement(list->getList(), cursor)) {
            FileMeta* entry = dynamic_cast<FileMeta*>(static_cast<Meta*>(element));
            if (!entry || entry->getFileHash() != record->getFileHash()) continue;
            entry->setPath(path);
            entry->setDate(modified);
            entry->setName(name);
            record->copyFrom(entry);
            return record;
        }
    }
    record->setDate(modified);
    if (!g_importMaster.importFile(record)) {
        delete record;
        if (g_uiGateway) {
            zq_str failed = g_xmlStringTable.text("importFailed", "Import failed:");
            g_uiGateway->printLine("%s %s", failed.c_str(), name);
        }
        return nullptr;
    }
    list->add(new FileMeta(*record));
    return record;
}

FileMeta* HashThread::hashNewFile(const char* path) {
    FileHashJob job;
    bool hashed = job.open(path);
    while (hashed) {
        int left = job.step();
        if (left == 0) break;
        if (left < 0) hashed = false;
        else if (!keepRunning()) throw new qv_err();
    }
    if (!hashed) {
        if (g_uiGateway) g_uiGateway->verbosePrint("%s: %s\n", path, job.errorText());
        return nullptr;
    }
    return new FileMeta(path, job);
}
