#include "common/list/LL.h"
#include "common/records/FileMeta.h"
#include "core/MessageQ.h"
#include "common/output/UIGateway.h"
#include "download/DLPool.h"
#include "download/Download.h"
#include "download/DownloadStates.h"
#include "download/sources/FileSourceInterface.h"
#include "download/partial/PartialFile.h"
#include "download/sources/PartnerManager.h"
#include "download/DownloadSources.h"
#include "download/peer/Peer.h"
#include "zqmin/file/zq_file.h"

namespace {

FileSourceInterface* nextSource(LL* list, LLNode*& cursor) {
    return static_cast<FileSourceInterface*>(LL::nextElement(list, cursor));
}

uint32_t transferredLow(Download* download) {
    PartialFile* partial = download->getPartialFile();
    return partial ? static_cast<uint32_t>(partial->getTransferred()) : 0;
}

}  // namespace

// DLS_Downloading

DLS_Downloading::DLS_Downloading(Download* download)
    : DownloadState(download, DS_LOOKING), lastTransferred(transferredLow(download)) {}

void DLS_Downloading::tick(int elapsed) {
    sampleRate(elapsed);
    useOwnConnections();
    tryConnect();
    requestHashSet(elapsed);
}

void DLS_Downloading::sampleRate(int elapsed) {
    rateAccumulator += elapsed;
    if (rateAccumulator <= RATE_INTERVAL) return;
    uint32_t now = transferredLow(download);
    // The counts are compared in 32 bits, as they are kept, so a wrap of the low
    // half still gives the bytes of the interval.
    int32_t received = static_cast<int32_t>(now - lastTransferred);
    double sample = received > 0 ? static_cast<double>(received) / rateAccumulator : 0.0;
    rates[ringIndex] = sample;
    // A fresh ring takes the first sample everywhere, so the rate is right at once.
    for (double& slot : rates)
        if (slot == 0) slot = sample;
    double sum = 0;
    for (double slot : rates) sum += slot;
    download->setRate(sum / 8.0);
    ringIndex = (ringIndex + 1) % RATE_SLOTS;
    rateAccumulator = 0;
    lastTransferred = now;
}

// Users that connected to us and said they have the file are taken up in the
// same pass, however many: the gate spaces out the connections we open, and
// these open none.
void DLS_Downloading::useOwnConnections() {
    if (!download->getProgress().hasGaps()) return;
    LLNode* cursor = nullptr;
    while (FileSourceInterface* source = nextSource(download->getSources(), cursor)) source->useOwnConnection();
}

void DLS_Downloading::tryConnect() {
    if (!download->getPool() || !download->getPool()->mayConnect()) return;
    if (!download->getProgress().hasGaps()) return;
    // A small file already arriving quickly needs no further source.
    if (download->getSize() <= SMALL_FILE && download->getRate() >= 1.0) return;
    LLNode* cursor = nullptr;
    while (FileSourceInterface* source = nextSource(download->getSources(), cursor))
        if (source->tryConnect()) return;
    if (DownloadSources* finder = download->getSourceFinder()) finder->ask(download->getFileHash());
}

void DLS_Downloading::requestHashSet(int elapsed) {
    PartialFile* partial = download->getPartialFile();
    if (!partial) return;
    if (!partial->needsHashSet()) return;
    hashSetTimer += static_cast<uint32_t>(elapsed > 0 ? elapsed : 0);
    if (hashSetTimer <= HASH_SET_WAIT) return;
    hashSetTimer = HASH_SET_RETRY;
    LLNode* cursor = nullptr;
    while (FileSourceInterface* source = nextSource(download->getSources(), cursor)) {
        if (source->requestHashSet()) {
            hashSetTimer = 0;
            return;
        }
    }
}

void DLS_Downloading::pause() {
    post(MSG_CHECK_DISK);
    download->setState(new DLS_Paused(download));
}

void DLS_Downloading::diskFull() { download->setState(new DLS_DiskFull(download)); }

void DLS_Downloading::descriptorsShort() { download->setState(new DLS_NoDescriptors(download)); }

void DLS_Downloading::gotData(zq_file* packet, Peer* peer) {
    PartialFile* partial = download->getPartialFile();
    if (!packet || !partial) return;
    int64_t left = packet->size() - packet->tell();
    if (left < 8) return;
    uint32_t start = packet->read_32();
    uint32_t end = packet->read_32();
    // The block's bounds come from the peer: its bytes must be exactly the range.
    if (end <= start || static_cast<int64_t>(end - start) != left - 8) {
        if (g_uiGateway) g_uiGateway->verbosePrint("Bad block %u-%u dropped\n", start, end);
        return;
    }
    // (Whether a source asked that peer for the range is the peer layer's check,
    // made before the block comes here.)
    partial->writeBlock(packet, start, end, peer ? peer->getUser() : nullptr);
    // A failed check reopened ranges that sources (this one among them) still
    // wait for: they ask again before the next block is taken.
    download->tellSourcesOfResets();
    // This state is gone once the download has finished.
    if (download->finishIfComplete()) return;
    download->saveRecordIfDue();
    LLNode* cursor = nullptr;
    while (FileSourceInterface* source = nextSource(download->getSources(), cursor)) source->dataReceived(peer);
}

bool DLS_Downloading::openSlot(Peer* peer) {
    LLNode* cursor = nullptr;
    while (FileSourceInterface* source = nextSource(download->getSources(), cursor))
        if (source->uploadAccepted(peer)) return true;
    return false;
}

void DLS_Downloading::gotFileName(const char* name, Peer* peer) {
    LLNode* cursor = nullptr;
    while (FileSourceInterface* source = nextSource(download->getSources(), cursor)) source->gotFileName(name, peer);
}

void DLS_Downloading::callbackFailed(uint32_t serverIp, uint32_t clientId) {
    LLNode* cursor = nullptr;
    while (FileSourceInterface* source = nextSource(download->getSources(), cursor))
        source->callbackFailed(serverIp, clientId);
}

void DLS_Downloading::connectFailed(uint32_t ip, uint16_t port) {
    LLNode* cursor = nullptr;
    while (FileSourceInterface* source = nextSource(download->getSources(), cursor)) source->connectFailed(ip, port);
}

// DLS_Highest

DLS_Highest::DLS_Highest(Download* download) : DLS_Downloading(download) {
    download->setPriority(Download::PRIORITY_HIGHEST);
}

DLS_Highest::~DLS_Highest() {
    download->setPriority(Download::PRIORITY_HIGH);
    post(MSG_RERANK);
}

bool DLS_Highest::makeHighest() {
    download->setPriority(Download::PRIORITY_HIGHEST);
    return true;
}

void DLS_Highest::tick(int elapsed) {
    DLPool* pool = download->getPool();
    PartnerManager* partners = pool ? pool->getPartnerManager() : nullptr;
    if (partners && partners->hasRoom()) {
        if (FileSourceInterface* candidate = bestPartnerCandidate()) candidate->askPartner();
    }
    DLS_Downloading::tick(elapsed);
}

FileSourceInterface* DLS_Highest::bestPartnerCandidate() {
    FileSourceInterface* best = nullptr;
    double bestScore = 0.0;
    LLNode* cursor = nullptr;
    while (FileSourceInterface* source = nextSource(download->getSources(), cursor)) {
        double score = source->partnerScore();
        if (score <= bestScore) continue;
        best = source;
        bestScore = score;
        // No source can score higher.
        if (score == 100.0) break;
    }
    return best;
}

void DLS_Highest::partnerAccepted(Peer* peer) {
    LLNode* cursor = nullptr;
    while (FileSourceInterface* source = nextSource(download->getSources(), cursor))
        if (source->partnerAccepted(peer)) return;
}

void DLS_Highest::partnerDeclined(Peer* peer) {
    LLNode* cursor = nullptr;
    while (FileSourceInterface* source = nextSource(download->getSources(), cursor))
        if (source->partnerDeclined(peer)) return;
}
