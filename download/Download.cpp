#include "download/Download.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "common/bits/BoolArray.h"
#include "common/meta/MetaTag.h"
#include "common/meta/OneByteTags.h"
#include "common/records/FileMeta.h"
#include "common/records/UserMeta.h"
#include "common/strings/StringTable.h"
#include "common/strings/XMLStringTable.h"
#include "common/text/SafeFileName.h"
#include "common/text/TextUtil.h"
#include "core/CoreOptions.h"
#include "core/MessageQ.h"
#include "core/NetworkGateway.h"
#include "core/Servant.h"
#include "common/output/UIGateway.h"
#include "download/sources/BcpSourceText.h"
#include "download/DLPool.h"
#include "download/DownloadEvents.h"
#include "download/DownloadFileContext.h"
#include "download/DownloadStates.h"
#include "download/sources/FileSourceInterface.h"
#include "download/sources/FileSourceState.h"
#include "download/partial/PartialFile.h"
#include "download/peer/Peer.h"
#include "download/sources/SourceOrder.h"
#include "download/partial/StoreFaults.h"
#include "download/DownloadSources.h"
#include "download/peer/UploadRequests.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/fs/zq_fs.h"

namespace {

constexpr int TEXT_COULDNT_CREATE_TEMP = 18;
constexpr int FIRST_SOURCE_STATUS_TEXT = 78;
constexpr int SOURCE_ON_QUEUE = 3;
const char* const LAST_SEEN_COMPLETE = "Last Seen Complete";

FileSourceInterface* nextSource(LL* list, LLNode*& cursor) {
    return static_cast<FileSourceInterface*>(LL::nextElement(list, cursor));
}

// A source that is already known only has its retries reset; true when one was.
template <class Match>
bool resetRetriesOfMatch(LL* sources, Match match) {
    LLNode* cursor = nullptr;
    while (FileSourceInterface* source = nextSource(sources, cursor)) {
        if (match(source)) {
            source->resetRetries();
            return true;
        }
    }
    return false;
}

// A raw crumb map of count bits as a bit array.
BoolArray mapOf(const unsigned char* raw, uint32_t count) {
    BoolArray map(count);
    for (uint32_t i = 0; i < count; i++)
        if (raw[i / 8] & (1u << (i % 8))) map.set(i, true);
    return map;
}

}  // namespace

Download::Download(DLPool* owner) : completion(this), pool(owner) {
    // The semaphore starts with no unit: the one unit of the lock is given here.
    lockUnits.signal();
    state = new DLS_Queued(this);
    if (g_networkGateway) sourceFinder = g_networkGateway->newDownloadSources(this);
}

Download::~Download() {
    // The completion thread lives inside this object: let it leave first.
    completion.waitUntilIdle();
    delete state;
    state = nullptr;
    while (FileSourceInterface* source = static_cast<FileSourceInterface*>(sources.removeAt(0))) delete source;
    delete sourceFinder;
    if (partial) {
        // A save or removal still queued on the record thread keeps the
        // partial file a little longer: it must not reach this download then.
        partial->leaveDownload();
        partial->release();
    }
    delete fileContext;
}

bool Download::lock(int ms) { return lockUnits.wait(ms); }

void Download::unlock() {
    bool report = changeUnreported;
    changeUnreported = false;
    lockUnits.signal();
    if (report) reportChanged();
}

std::unique_ptr<FileMeta> Download::copyRecord() {
    DownloadLock guard(this);
    if (partial) return partial->copyRecord();
    auto record = std::make_unique<FileMeta>();
    record->setFileHash(fileHash);
    return record;
}

// Records

bool Download::create(FileMeta* record) {
    DownloadLock guard(this);
    fileHash.copy(record->getFileHash());
    // The name came from outside: it may name no other place than its own file.
    record->setName(safeFileName(record->getName()).c_str());
    record->removeSpecialTag(ST_AVAILABILITY);
    partial = newPartialFile(g_coreOptions.getPartStyle());
    if (!partial) return false;
    partial->addRef();
    if (!partial->createNew(record)) {
        if (g_uiGateway) g_uiGateway->printLine("%s", g_xmlStringTable.get(TEXT_COULDNT_CREATE_TEMP));
        return false;
    }
    noteChanged();
    partial->saveMet(this);
    return true;
}

void Download::load(FileMeta* record, int number) {
    DownloadLock guard(this);
    fileHash.copy(record->getFileHash());
    record->setName(safeFileName(record->getName()).c_str());
    partial = newPartialFile(number == 0);
    uint32_t savedPriority = 0, paused = 0;
    record->lookupInt(g_specialTags[ST_DOWNLOAD_PRIORITY].name, &savedPriority);
    record->lookupInt(g_specialTags[ST_STATE].name, &paused);
    // A damaged record may hold any number; only the four priorities exist.
    priority.store(savedPriority <= PRIORITY_HIGHEST ? static_cast<int>(savedPriority) : PRIORITY_NORMAL);
    record->removeSpecialTag(ST_DOWNLOAD_PRIORITY);
    record->removeSpecialTag(ST_STATE);
    if (partial) partial->addRef();
    if (partial && partial->loadFromMet(record, number)) {
        if (paused) setState(new DLS_PausedHashing(this));
        else setState(new DLS_Hashing(this));
        queueForHashing();
    } else {
        setState(new DLS_ErrorLoading(this));
    }
    noteChanged();
}

void Download::save() {
    DownloadLock guard(this);
    Download::updateLastSeenComplete();
    LLNode* cursor = nullptr;
    while (FileSourceInterface* source = nextSource(&sources, cursor)) source->shutdown();
    if (partial) {
        partial->closeData();
        partial->saveMet(this);
        // The last state is on disk before the program goes on to end.
        partial->waitForRecordJobs();
    }
}

// The sources' view

const char* Download::getName() { return partial ? partial->getName() : nullptr; }

uint32_t Download::getSize() { return partial ? partial->getSize() : 0; }

uint32_t Download::getCrumbCount() {
    uint32_t size = getSize();
    return size / CRUMB_SIZE + (size % CRUMB_SIZE ? 1 : 0);
}

void Download::changeWeight(const unsigned char* map, int delta) {
    if (!map) return;
    BoolArray bits = mapOf(map, getCrumbCount());
    progress.changeWeight(&bits, delta);
}

void Download::changeCrumbs(const unsigned char* oldMap, const unsigned char* newMap, int delta) {
    if (!oldMap || !newMap) return;
    uint32_t count = getCrumbCount();
    BoolArray before = mapOf(oldMap, count), after = mapOf(newMap, count);
    progress.changeCrumbs(&before, &after, delta);
}

void Download::refreshCrumb(uint32_t crumb) {
    uint32_t size = getSize();
    if (crumb >= getCrumbCount()) return;
    uint64_t end = (uint64_t(crumb) + 1) * CRUMB_SIZE;
    progress.refreshCrumb(crumb * CRUMB_SIZE, end < size ? static_cast<uint32_t>(end) : size);
}

bool Download::pickRange(const unsigned char* map, uint32_t& start, uint32_t& end) {
    // No map stands for a source that has the whole file.
    BoolArray bits = map ? mapOf(map, getCrumbCount()) : BoolArray(0);
    if (progress.pickRange(&bits, start, end, 0)) return true;
    start = end = 0;
    return false;
}

bool Download::pickChunkRange(uint32_t& start, uint32_t& end) { return progress.pickChunkRange(start, end); }

void Download::writeData(const void* buffer, uint32_t start, uint32_t end) {
    if (!buffer || !partial || start >= end) return;
    zq_ram_file_class stream(const_cast<void*>(buffer), static_cast<int>(end - start), 0);
    // Whether to finish is the pass's decision, from the gap list: the caller is
    // a source inside this download's tick, which must not lose its state.
    partial->writeBlock(&stream, start, end);
    tellSourcesOfResets();
    saveRecordIfDue();
}

void Download::tellSourcesOfResets() {
    if (!partial) return;
    for (const Gap& range : partial->takeResetRanges()) {
        LLNode* cursor = nullptr;
        while (FileSourceInterface* source = nextSource(&sources, cursor)) source->rangeReset(range.start, range.end);
    }
    dropBannedSources();
}

void Download::dropBannedSources() {
    for (UserMeta* user : partial->takeBannedSources()) {
        if (g_uiGateway)
            g_uiGateway->printLine("Source %s (%u.%u.%u.%u:%u) dropped from %s for %d s: its data failed %d checks",
                                   consoleText(user->getName()).c_str(), user->clientId & 0xFF,
                                   (user->clientId >> 8) & 0xFF, (user->clientId >> 16) & 0xFF,
                                   user->clientId >> 24, unsigned(user->port),
                                   consoleText(getName()).c_str(), int(SourceFailures::SOURCE_BAN_MS / 1000),
                                   SourceFailures::SOURCE_FAILURES_DROPPED);
        // Its slot (if any) is given up and the source goes at the next pass.
        LLNode* cursor = nullptr;
        while (FileSourceInterface* source = nextSource(&sources, cursor))
            if (source->isUser(user)) source->cancel();
    }
}

bool Download::finishIfComplete() {
    // Decided from the gap list alone: the received-bytes count also holds
    // blocks that came twice or failed their check.
    if (!partial || !state->mayFinish() || !partial->dataComplete()) return false;
    // The data must be where its names say before it is joined and moved:
    // otherwise the download stops (reported by the next pass) and loses nothing.
    if (!partial->keepStore()) return false;
    finish();
    return true;
}

// The pass

void Download::tick(int elapsed) {
    DownloadLock guard(this);
    if (partial) partial->tickBans(elapsed);
    std::vector<FileSourceInterface*> gone;
    LLNode* cursor = nullptr;
    while (FileSourceInterface* source = nextSource(&sources, cursor))
        if (!source->tick(elapsed)) gone.push_back(source);
    for (FileSourceInterface* source : gone) removeSource(source);
    if (recallSources) recallFinishedSources();
    // Checks that waited for a batch to fill run once they have waited long enough.
    if (partial) partial->tickChecks(elapsed);
    // Checks made on other threads (a resumed download's, a hash set's) may have
    // reopened ranges that sources still wait for.
    tellSourcesOfResets();
    // A download whose data is all there is finished here, on the core thread,
    // whatever state change came between the check of its data and this pass.
    if (finishIfComplete()) return;
    watchStore(elapsed);
    int32_t step = elapsed > 0 ? elapsed : 0;
    sinceRecordSave = sinceRecordSave > RECORD_SAVE_INTERVAL_MS - step ? RECORD_SAVE_INTERVAL_MS : sinceRecordSave + step;
    saveRecordIfDue();
    if (sourceFinder) sourceFinder->tick(elapsed);
    state->tick(elapsed);
}

void Download::saveRecordIfDue() {
    if (!partial) return;
    int lag = partial->takeRecordLag();
    if (lag != PartialFile::RECORD_CURRENT) dataUnsaved = true;
    if (lag != PartialFile::RECORD_URGENT && !(dataUnsaved && sinceRecordSave >= RECORD_SAVE_INTERVAL_MS)) return;
    // Nowhere to save it (or no room): the pass reports why, once; the record
    // follows once writes succeed again.
    if (partial->storeTroubled() || !partial->keepStore()) return;
    partial->saveMet(this);
    sinceRecordSave = 0;
    dataUnsaved = false;
}

void Download::watchStore(int elapsed) {
    if (!partial) return;
    sinceStoreCheck += elapsed > 0 ? elapsed : 0;
    if (sinceStoreCheck >= STORE_CHECK_INTERVAL_MS) {
        sinceStoreCheck = 0;
        partial->keepStore();
    }
    zq_str directory;
    bool told = false;
    int cause = partial->takeStoreProblem(directory, told);
    if (!cause) return;
    // A full disk and a shortage of descriptors clear by themselves (the disk
    // check, or the waiting state's own look at the descriptors, lets the
    // download go on); anything else needs the user.
    bool full = isDiskFull(cause), fewDescriptors = isDescriptorShortage(cause);
    if (!told && g_uiGateway) {
        zq_str reason = zq_error_text(cause);
        const char* outcome = full ? "waits for free space" : fewDescriptors ? "waits for free file descriptors" : "paused";
        g_uiGateway->printLine("Can't write to %s: %s. %s %s.", directory.c_str(), reason.c_str(),
                               getName() ? getName() : "", outcome);
    }
    LLNode* cursor = nullptr;
    if (full || fewDescriptors) {
        // The sources let their connections go, which gives descriptors back too.
        if (full) state->diskFull();
        else state->descriptorsShort();
        while (FileSourceInterface* source = nextSource(&sources, cursor)) source->diskFull();
    } else {
        while (FileSourceInterface* source = nextSource(&sources, cursor)) source->pause();
        state->pause();
    }
}

void Download::recallFinishedSources() {
    recallSources = false;
    // The finish paused the file's uploads for the join and the move; the
    // file is a partial one again, and its verified parts can be served.
    pauseUploads(0);
    for (const auto& user : finishedSources) {
        // The finish gave the source up; it comes back new, asked afresh.
        std::vector<FileSourceInterface*> given;
        LLNode* cursor = nullptr;
        bool present = false;
        while (FileSourceInterface* source = nextSource(&sources, cursor)) {
            if (!source->isUser(user.get())) continue;
            if (source->getStatus() == SS_BAD_SOURCE) given.push_back(source);
            else present = true;
        }
        for (FileSourceInterface* source : given) removeSource(source);
        if (present || isBanned(user.get()) || !hasRoomForSource(&sources)) continue;
        if (FileSourceInterface* source = newSource(user.get(), nullptr)) insertSourceAtRandom(&sources, source);
    }
    finishedSources.clear();
}

void Download::removeSource(FileSourceInterface* source) {
    sources.remove(source);
    delete source;
}

int Download::getStatus() {
    if (!lock(1)) return 0;
    int status = state->getStatus();
    unlock();
    return status;
}

bool Download::makeHighest() {
    DownloadLock guard(this);
    return state->makeHighest();
}

void Download::setDownloadingState() {
    DownloadLock guard(this);
    setState(new DLS_Downloading(this));
}

// Forwarding

void Download::pause() {
    DownloadLock guard(this);
    LLNode* cursor = nullptr;
    while (FileSourceInterface* source = nextSource(&sources, cursor)) source->pause();
    state->pause();
}

void Download::cancel() {
    DownloadLock guard(this);
    LLNode* cursor = nullptr;
    while (FileSourceInterface* source = nextSource(&sources, cursor)) source->cancel();
    state->cancel();
}

void Download::resume() {
    {
        DownloadLock guard(this);
        // The user may have put right what stopped it: a failure that comes back is new.
        if (partial) partial->forgetStoreProblem();
        state->resume();
    }
    if (pool) pool->rerank();
}

void Download::diskFull() {
    DownloadLock guard(this);
    state->diskFull();
    LLNode* cursor = nullptr;
    while (FileSourceInterface* source = nextSource(&sources, cursor)) source->diskFull();
}

void Download::diskOk() {
    DownloadLock guard(this);
    state->diskOk();
}

void Download::gotData(zq_file* packet, Peer* peer) {
    DownloadLock guard(this);
    state->gotData(packet, peer);
}

void Download::gotFileName(const char* name, Peer* peer) {
    DownloadLock guard(this);
    state->gotFileName(name, peer);
}

bool Download::openSlot(Peer* peer) {
    DownloadLock guard(this);
    return state->openSlot(peer);
}

void Download::partnerAccepted(Peer* peer) {
    DownloadLock guard(this);
    state->partnerAccepted(peer);
}

void Download::partnerDeclined(Peer* peer) {
    DownloadLock guard(this);
    state->partnerDeclined(peer);
}

void Download::callbackFailed(uint32_t serverIp, uint32_t clientId) {
    DownloadLock guard(this);
    state->callbackFailed(serverIp, clientId);
}

void Download::connectFailed(uint32_t ip, uint16_t port) {
    DownloadLock guard(this);
    state->connectFailed(ip, port);
}

uint32_t Download::blockLimit() {
    DownloadLock guard(this);
    return state->blockLimit();
}

uint32_t Download::requestLimit() {
    DownloadLock guard(this);
    return state->requestLimit();
}

void Download::newPeer(Peer* peer) {
    DownloadLock guard(this);
    LLNode* cursor = nullptr;
    while (FileSourceInterface* source = nextSource(&sources, cursor)) source->newPeer(peer);
}

void Download::peerGone(Peer* peer) {
    DownloadLock guard(this);
    LLNode* cursor = nullptr;
    while (FileSourceInterface* source = nextSource(&sources, cursor)) source->peerGone(peer);
}

void Download::placeInQueue(Peer* peer, int rank) {
    DownloadLock guard(this);
    LLNode* cursor = nullptr;
    while (FileSourceInterface* source = nextSource(&sources, cursor)) source->placeInQueue(peer, rank);
}

bool Download::queued(Peer* peer) {
    DownloadLock guard(this);
    LLNode* cursor = nullptr;
    while (FileSourceInterface* source = nextSource(&sources, cursor))
        if (source->queued(peer)) return true;
    return false;
}

bool Download::gotPartMap(Peer* peer, BoolArray* map) {
    DownloadLock guard(this);
    LLNode* cursor = nullptr;
    while (FileSourceInterface* source = nextSource(&sources, cursor)) {
        if (!source->gotPartMap(peer, map)) continue;
        // The hash set is asked for as soon as a source has the file, long
        // before the data is complete: a failed check can then always name its
        // part, and a crumb check its source.
        if (partial && partial->needsHashSet() && map && map->getCount() > 0 && !map->allEqual(false))
            source->requestHashSet();
        return true;
    }
    return false;
}

void Download::newCrumb(Peer* peer, uint32_t crumb) {
    DownloadLock guard(this);
    if (crumb >= getCrumbCount()) return;
    LLNode* cursor = nullptr;
    while (FileSourceInterface* source = nextSource(&sources, cursor))
        if (source->partAvailable(peer, crumb)) return;
}

void Download::noFile(Peer* peer) {
    DownloadLock guard(this);
    LLNode* cursor = nullptr;
    while (FileSourceInterface* source = nextSource(&sources, cursor))
        if (source->noFile(peer)) return;
}

void Download::partnerRequested(Peer* peer) {
    if (!peer) return;
    addSource(peer->getUser(), peer);
    DownloadLock guard(this);
    LLNode* cursor = nullptr;
    while (FileSourceInterface* source = nextSource(&sources, cursor))
        if (source->partnerRequested(peer)) return;
}

void Download::setHashSet(zq_file* packet) {
    if (partial && packet) partial->setHashSet(packet);
}

void Download::setHashSetEx(zq_file* packet) {
    if (partial && packet) partial->setHashSetEx(packet);
}

// Sources

void Download::shuffleSources() { sources.shuffle(); }

bool Download::isBanned(UserMeta* user) { return partial && partial->isSourceBanned(user); }

void Download::addSource(UserMeta* user, Peer* peer) {
    if (!user) return;
    DownloadLock guard(this);
    if (resetRetriesOfMatch(&sources, [user](FileSourceInterface* s) { return s->isUser(user); })) return;
    // A source dropped for bad data stays away for its time, however often it
    // is announced again.
    if (isBanned(user)) return;
    if (!hasRoomForSource(&sources)) return;
    if (FileSourceInterface* source = newSource(user, peer)) insertSourceAtRandom(&sources, source);
}

void Download::addSourceUrl(const char* text) {
    if (!text) return;
    DownloadLock guard(this);
    if (resetRetriesOfMatch(&sources, [text](FileSourceInterface* s) { return s->matchesText(text); })) return;
    offerSourceFromText(text);
}

void Download::offerSourceFromText(const char* text) {
    if (!hasRoomForSource(&sources)) return;
    FileSourceInterface* source = nullptr;
    if (isBcpSourceText(text)) {
        UserMeta user;
        if (!parseBcpSourceText(text, user)) {
            if (g_uiGateway) g_uiGateway->verbosePrint("Bad source address: %s\n", consoleText(text).c_str());
            return;
        }
        if (isBanned(&user)) return;
        source = newSource(&user, nullptr);
    } else {
        source = newOtherSource(text);
    }
    if (!source) return;
    insertSourceAtRandom(&sources, source);
}

// Completion

void Download::finish() {
    // The record says that the data is complete before anything is joined or
    // moved: a completion cut short (a crash, a full disk) is taken up again at
    // the next start instead of fetching the data anew.
    if (partial && partial->getState() == PFS_DOWNLOADING) partial->saveMet(this);
    // Whom to ask again should the whole-file check reopen parts.
    finishedSources.clear();
    LLNode* cursor = nullptr;
    while (FileSourceInterface* source = nextSource(&sources, cursor)) {
        if (UserMeta* user = source->getUser()) finishedSources.push_back(std::make_unique<UserMeta>(*user));
        source->downloadDone();
    }
    setState(new DLS_Done(this, DS_COMPLETING));
    if (partial) partial->setState(PFS_COMPLETING);
    pauseUploads(1);
    startCompletion();
}

Download::CompletionResult Download::completeFile() {
    if (!partial) return CORRUPTED;
    // The record that says the data is all there (saved by the finish) is on
    // disk before anything is joined or moved.
    partial->waitForRecordJobs();
    // Without the lock: the state is "Completing" and the partial file refuses
    // blocks and uploads meanwhile.
    bool moved = partial->complete();
    CompletionResult result;
    {
        DownloadLock guard(this);
        if (moved) {
            setState(new DLS_Done(this, DS_COMPLETE));
            result = COMPLETED;
        } else if (partial->getState() != PFS_DOWNLOADING) {
            setState(new DLS_Done(this, DS_CORRUPTED));
            result = CORRUPTED;
        } else if (int cause = partial->getCheckError()) {
            // The finished file could not be joined or read whole (no
            // descriptors, a read error): it stays as it is, with its record,
            // and is checked again by itself, later each time the fault stays.
            endRetryMs = endRetryMs ? std::min(endRetryMs * 2, DLS_Unmoved::END_RETRY_MAX_MS)
                                    : DLS_Unmoved::END_RETRY_FIRST_MS;
            if (g_uiGateway) {
                zq_str reason = cause == PartialFile::CHANGED_WHILE_READ ? zq_str("it changed while it was read")
                                                                         : zq_error_text(cause);
                g_uiGateway->printLine("Can't check %s: %s. It is checked again in %d s.",
                                       consoleText(getName()).c_str(), reason.c_str(), int(endRetryMs / 1000));
            }
            setState(new DLS_Unmoved(this, cause, endRetryMs));
            result = UNMOVED;
        } else if (partial->dataComplete()) {
            // Right data that could not be moved (a full or unwritable incoming
            // directory): it stays listed, its record complete, until the user
            // resumes it or the next start.
            setState(new DLS_Unmoved(this, partial->getMoveError()));
            result = UNMOVED;
        } else {
            // The bad parts were opened again: the download goes on at once,
            // with the sources it had.
            setState(new DLS_Queued(this));
            recallSources = true;
            result = REOPENED;
        }
    }
    if (result == COMPLETED || result == CORRUPTED) g_messageQ.post(MSG_DOWNLOAD_END, messageToken());
    return result;
}

void Download::hashingDone() {
    bool ended = false;
    {
        DownloadLock guard(this);
        if (partial && partial->getState() == PFS_COMPLETE) {
            // Its finished file was in the incoming directory already.
            setState(new DLS_Done(this, DS_COMPLETE));
            ended = true;
        } else if (partial && partial->dataLost()) {
            setState(new DLS_ErrorLoading(this));
        } else {
            state->hashingDone();
        }
        // Other threads read the hash without the lock: it is written only
        // when the check found it different, which a resumed record never is.
        if (partial && !(fileHash == partial->getFileHash())) fileHash.copy(partial->getFileHash());
    }
    if (ended) g_messageQ.post(MSG_DOWNLOAD_END, messageToken());
    release();
}

void Download::retryCompletion() { finish(); }

void Download::hashingFailed() {
    {
        DownloadLock guard(this);
        setState(new DLS_Done(this, DS_ERROR_HASHING));
    }
    // The hash thread's reference goes first, so that the pool's, dropped on the
    // core thread, is the last one.
    if (!release()) g_messageQ.post(MSG_DOWNLOAD_END, messageToken());
}

// Views

double Download::getAvailability() {
    uint32_t count = progress.getCrumbCount();
    if (count == 0) return 0.0;
    return static_cast<double>(count - progress.unavailableCount()) / count;
}

void Download::showSources() {
    if (!g_uiGateway) return;
    // The console calls this from its own thread: the list is read under the
    // lock, so that the core thread can't delete a source meanwhile.
    std::vector<zq_str> lines;
    int count, status;
    {
        DownloadLock guard(this);
        count = sources.getCount();
        status = state->getStatus();
        int number = 1;
        LLNode* cursor = nullptr;
        while (FileSourceInterface* source = nextSource(&sources, cursor)) {
            if (source->getStatus() == SOURCE_ON_QUEUE) {
                lines.emplace_back("");
                continue;
            }
            // Both names come from the user's client.
            const char* userName = source->getUserName();
            zq_str user = consoleText(userName && *userName ? userName : "???");
            zq_str remote = consoleText(source->getRemoteFileName());
            zq_str line;
            line.format("%d) user: %s\t\tstatus: %s speed: %.2f\n   file name: %s", number++, user.c_str(),
                        g_xmlStringTable.get(FIRST_SOURCE_STATUS_TEXT + source->getStatus()), source->speed(),
                        remote.c_str());
            lines.push_back(line);
        }
    }
    const char* name = getName() ? getName() : "";
    if (count == 0) {
        zq_str line;
        line.format("%s %s:", g_xmlStringTable.text("noSourcesFor", "No sources for:").c_str(), name);
        zq_str tail;
        tail.format(" %s %s\t\t%s %s", g_xmlStringTable.text("status", "status:").c_str(), g_xmlStringTable.get(status),
                    g_xmlStringTable.text("priority", "priority:").c_str(), priorityName(getPriority()));
        line.append(tail.c_str());
        g_uiGateway->printLine("%s", line.c_str());
        return;
    }
    // The lines go to the pager, which the command's end shows.
    if (g_servant) g_servant->getPager().start();
    g_uiGateway->printLine("%s %d %s",
                           g_xmlStringTable.text("showUserFileStatus", "Showing user, filename, and status for").c_str(),
                           count, g_xmlStringTable.text("sources", "sources").c_str());
    for (const zq_str& line : lines) g_uiGateway->printLine("%s", line.c_str());
}

void Download::updateLastSeenComplete() {
    bool all = progress.allCrumbsAvailable();
    if (!all && !lastComplete) return;
    lastComplete = all;
    if (!partial) return;
    time_t now = time(nullptr);
    struct tm local;
    char stamp[64];
    localtime_r(&now, &local);
    if (!asctime_r(&local, stamp)) return;
    size_t length = std::strlen(stamp);
    if (length > 0 && stamp[length - 1] == '\n') stamp[length - 1] = 0;
    partial->getFileMeta()->setTag(LAST_SEEN_COMPLETE, stamp, MetaTag::TYPE_STRING);
}

// States

void Download::setState(DownloadState* next) {
    delete state;
    state = next;
}

bool Download::isPaused() { return state && state->isPaused(); }

void Download::reportChanged() {
    if (g_downloadEvents) g_downloadEvents->downloadChanged(this);
}

// The parts that reach into the rest of the program

void Download::pauseUploads(int paused) {
    if (UploadRequests* uploads = pool ? pool->getUploadPool() : nullptr) uploads->pauseFile(fileHash, paused);
}

void Download::startCompletion() { completion.launch(); }
