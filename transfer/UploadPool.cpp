#include "transfer/UploadPool.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "common/digest/UniqueID.h"
#include "common/records/UserMeta.h"
#include "common/thread/FileSaver.h"
#include "core/CoreOptions.h"
#include "net/CoreThread.h"
#include "core/MessageQ.h"
#include "download/peer/ClientPool.h"
#include "download/DLPool.h"
#include "download/peer/Peer.h"
#include "transfer/Upload.h"
#include "zqmin/file/zq_file.h"

UploadPool::UploadPool(UploadSlotFactory* slotFactory)
    : saveTimer(0), ownFactory(this), ownTester(this), factory(slotFactory ? slotFactory : &ownFactory),
      queuePath("uploadq.dat") {
    tester = &ownTester;
    queue = &ownQueue;
    ownQueue.setPool(this);
    for (int i = 0; i < INITIAL_SLOTS; i++) addSlot();
}

UploadPool::~UploadPool() {
    while (notices.count() > 0) delete static_cast<RankNotice*>(notices.removeAt(0));
    // Slots left over (no shut-down) queue their users into the pool's own
    // queue: a queue set from outside may already be gone.
    queue = &ownQueue;
    while (slots.count() > 0) static_cast<UploadSlot*>(slots.removeAt(0))->release();
}

DLPool* UploadPool::downloads() { return dlPool ? dlPool : &g_dlPool; }
ClientPool* UploadPool::peers() { return clientPool ? clientPool : &g_clientPool; }
CoreOptions* UploadPool::coreOptions() { return options ? options : &g_coreOptions; }

UploadSlot* UploadPool::getSlot(int index) {
    if (index < 0 || index >= slots.count()) return nullptr;
    return static_cast<UploadSlot*>(slots.get(index));
}

UploadSlot* UploadPool::addSlot() {
    if (!factory) return nullptr;
    UploadSlot* slot = factory->makeSlot();
    if (!slot) return nullptr;
    slot->addRef();
    slots.append(slot);
    return slot;
}

bool UploadPool::run(int elapsed) {
    // At quit: the slots were released in an earlier step of this pass; from
    // the next pass on, which begins with the socket pool writing, the pool
    // waits until their connections have nothing left to write.
    int stage = stopStage.load();
    if (stage == STOP_RELEASED) {
        stopStage = STOP_FLUSHING;
    } else if (stage == STOP_FLUSHING) {
        bool waiting = false;
        for (Peer* peer : flushing) waiting = waiting || peer->wantsWrite();
        if (!waiting) stopStage = STOP_FLUSHED;
    }
    double sum = 0;
    // By index: a slot's tick never changes the list, but a pointer walk would
    // not survive it if it did.
    for (int i = 0; i < slots.count(); i++) {
        UploadSlot* slot = getSlot(i);
        slot->tick(elapsed);
        sum += slot->getSpeed();
    }
    while (notices.count() > 0) {
        RankNotice* notice = static_cast<RankNotice*>(notices.removeAt(0));
        getLinks()->sendQueueRank(notice->peer, notice->place);
        delete notice;
    }
    CoreOptions* o = coreOptions();
    o->currentUpRate = sum;
    if (sum > o->averageUpRate) o->averageUpRate = sum;
    if (tester) tester->tick(elapsed);
    saveTimer += elapsed;
    if (saveTimer > SAVE_INTERVAL) {
        saveTimer = 0;
        saveQueueLater();
    }
    return false;
}

void UploadPool::saveQueueLater() {
    std::string bytes;
    if (!queue || !queue->snapshot(queuePath.c_str(), bytes)) return;
    if (saver) saver->save(queuePath.c_str(), std::move(bytes), UploadQueue::reportNotSaved);
    else UploadQueue::writeSnapshot(queuePath.c_str(), bytes);
}

void UploadPool::releaseSlots() {
    if (released) return;
    released = true;
    // The queue as it stands with the slots still held: their users are saved
    // first, ahead of the file queues.
    std::string bytes;
    if (queue && queue->snapshot(queuePath.c_str(), bytes)) finalQueue = std::move(bytes);
    // Each slot leaves the list before its release, whose destructor re-queues
    // its peers and must not find itself still listed.
    while (slots.count() > 0) {
        UploadSlot* slot = static_cast<UploadSlot*>(slots.removeAt(0));
        slot->release();
    }
}

void UploadPool::shutdown() {
    releaseSlots();
    if (shutDown) return;
    shutDown = true;
    if (!finalQueue) return;
    // A save of the file still under way in the background ends first: one
    // file is never written by two threads at once.
    if (saver) saver->settle(queuePath.c_str());
    UploadQueue::writeSnapshot(queuePath.c_str(), *finalQueue);
    finalQueue.reset();
}

void UploadPool::endBeforeStop() {
    if (g_coreThread.getState() != Thread::RUNNING) return;
    g_messageQ.post(MSG_UPLOADS_END, nullptr);
    for (int waited = 0; waited < STOP_WAIT_MS && stopStage.load() != STOP_FLUSHED; waited += STOP_POLL_MS)
        zq_sleep_ms(STOP_POLL_MS);
}

void UploadPool::endOnCoreThread() {
    for (int i = 0; i < slots.count(); i++) {
        Upload* upload = getSlot(i)->getUpload();
        if (upload && upload->getPeer()) flushing.push_back(upload->getPeer());
    }
    releaseSlots();
    stopStage = STOP_RELEASED;
}

void UploadPool::queueRequest(Peer* peer, const UniqueID& fileHash) {
    if (!peer) return;
    downloads()->addSource(fileHash, peer->getUser(), peer);
    // A user that a slot serves already (asking for another file) is not
    // queued behind itself: a rank of 0 would tell it that it has no place.
    // The slot is opened to it again and serves whichever file it asks for.
    for (int i = 0; i < slots.count(); i++)
        if (getSlot(i)->reopenFor(peer)) return;
    if (queue) queue->request(peer, fileHash);
}

bool UploadPool::readPartRequest(zq_file* in, PartRequest& out) {
    if (!in) return false;
    int64_t left = in->size() - in->tell();
    if (left < PART_REQUEST_SIZE) return false;
    if (in->read(out.fileHash, 16) != 16) return false;
    for (uint32_t& start : out.starts) start = in->read_32();
    for (uint32_t& end : out.ends) end = in->read_32();
    return true;
}

void UploadPool::requestParts(zq_file* in, Peer* peer) {
    PartRequest request;
    if (!peer || !readPartRequest(in, request)) return;
    UniqueID hash;
    std::memcpy(hash.data, request.fileHash, 16);

    for (int i = 0; i < slots.count(); i++)
        if (getSlot(i)->takeRequest(hash, request.starts, request.ends, peer)) return;

    if (getLinks()->isPartnerConnection(peer)) {
        UploadSlot* slot = partnerSlot(peer);
        if (slot) slot->tick(0);
        // A partner left without an answer would wait for blocks that never come.
        if (!slot || !slot->takeRequest(hash, request.starts, request.ends, peer)) getLinks()->sendNoSlot(peer);
        return;
    }

    queueRequest(peer, hash);
    // A tick lets an idle slot invite the best waiting user at once, so a peer
    // at the head of its queue is served within this call.
    for (int i = 0; i < slots.count(); i++) {
        UploadSlot* slot = getSlot(i);
        slot->tick(0);
        if (slot->takeRequest(hash, request.starts, request.ends, peer)) return;
    }
    getLinks()->sendNoSlot(peer);
}

void UploadPool::dropConnection(Peer* peer) { peerGone(peer); }

void UploadPool::announceCrumb(const UniqueID& fileHash, uint32_t crumb) {
    UploadPeerLinks* to = getLinks();
    for (int i = 0; i < slots.count(); i++) {
        UploadSlot* slot = getSlot(i);
        Upload* upload = slot->getUpload();
        if (!upload) {
            if (slot->getScore() < PARTNER_SCORE) continue;
            UserMeta* user = slot->getInvitedUser();
            if (!user) continue;
            if (Peer* peer = peers()->findPeer(user)) to->sendNewCrumb(peer, fileHash, crumb);
        } else if (upload->getFileHash() == fileHash && upload->getPeer()) {
            to->sendNewCrumb(upload->getPeer(), fileHash, crumb);
        }
    }
}

void UploadPool::pauseFile(const UniqueID& fileHash, int paused) {
    for (int i = 0; i < slots.count(); i++) {
        Upload* upload = getSlot(i)->getUpload();
        if (upload && upload->getFileHash() == fileHash) upload->setPaused(paused);
    }
}

void UploadPool::callbackFailed(uint32_t serverIp, uint32_t clientId) {
    for (int i = 0; i < slots.count(); i++)
        if (getSlot(i)->callbackFailed(serverIp, clientId)) return;
}

void UploadPool::dropFrontUser(UserMeta* user) {
    if (queue && user) queue->removeFront(user);
}

void UploadPool::addRankNotice(Peer* peer, uint32_t place) {
    if (!peer) return;
    notices.append(new RankNotice{peer, place});
}

void UploadPool::removeNotices(Peer* peer, bool firstOnly) {
    for (int i = 0; i < notices.count();) {
        RankNotice* notice = static_cast<RankNotice*>(notices.get(i));
        if (notice->peer != peer) {
            i++;
            continue;
        }
        notices.removeAt(i);
        delete notice;
        if (firstOnly) return;
    }
}

void UploadPool::cancelRankNotice(Peer* peer) { removeNotices(peer, true); }

UploadSlot* UploadPool::findSlotForUser(UserMeta* user) {
    if (!user) return nullptr;
    for (int i = 0; i < slots.count(); i++) {
        UploadSlot* slot = getSlot(i);
        UserMeta* invited = slot->getInvitedUser();
        if (invited && invited->isSameUser(user)) return slot;
        Upload* upload = slot->getUpload();
        if (upload && upload->getPeer() && upload->getPeer()->isUser(user)) return slot;
    }
    return nullptr;
}

UploadSlot* UploadPool::partnerSlot(Peer* peer) {
    UserMeta* user = peer->getUser();
    if (UploadSlot* slot = findSlotForUser(user)) {
        slot->setScore(PARTNER_SCORE);
        return slot;
    }
    UploadSlot* found = nullptr;
    for (int i = 0; i < slots.count() && !found; i++)
        if (getSlot(i)->getScore() < PARTNER_SCORE) found = getSlot(i);
    // Every slot already serves a partner: one more is opened for this one,
    // left where it is until the list is next sorted.
    if (!found) found = addSlot();
    if (found && queue && !queue->isFront(user)) queue->addFront(user);
    return found;
}

void UploadPool::sortSlots() { slots.sort(this); }

void UploadPool::newPeer(Peer* peer) {
    for (int i = 0; i < slots.count(); i++)
        if (getSlot(i)->newPeer(peer)) return;
}

void UploadPool::peerGone(Peer* peer) {
    for (int i = 0; i < slots.count(); i++)
        if (getSlot(i)->peerGone(peer)) break;
    // The connection is going: no notice may be sent on it.
    removeNotices(peer, false);
    if (queue) queue->forgetConnection(peer);
    if (peer) sentRanges.forget(peer->getSerial());
    flushing.erase(std::remove(flushing.begin(), flushing.end(), peer), flushing.end());
}

void UploadPool::connectFailed(uint32_t ip, uint16_t port) {
    for (int i = 0; i < slots.count(); i++)
        if (getSlot(i)->connectFailed(ip, port)) return;
}

bool UploadPool::lessSlot(UploadSlot* a, UploadSlot* b) {
    if (!a) return false;
    if (!b) return true;
    int sa = a->getScore(), sb = b->getScore();
    if (sa != sb) return sa < sb;
    return a->getInviteTimer() > b->getInviteTimer();
}

bool UploadPool::less(void* a, void* b) {
    return lessSlot(static_cast<UploadSlot*>(a), static_cast<UploadSlot*>(b));
}
