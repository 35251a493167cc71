#include "transfer/UploadSlot.h"

#include "common/digest/UniqueID.h"
#include "common/meta/MetaTag.h"
#include "common/records/FileMeta.h"
#include "common/records/UserMeta.h"
#include "common/output/UIGateway.h"
#include "download/DLPool.h"
#include "download/Download.h"
#include "download/peer/Peer.h"
#include "transfer/PartUpload.h"
#include "transfer/SlotTester.h"
#include "transfer/TransferUI.h"
#include "transfer/Upload.h"
#include "transfer/UploadPeerLinks.h"
#include "transfer/UploadPool.h"
#include "transfer/UploadQueue.h"
#include "zqmin/fs/zq_fs.h"

namespace {
// The tag with which the queue names the file an invited user waited for.
constexpr const char* WAITED_FOR_TAG = "w";
}  // namespace

UploadSlot::UploadSlot(UploadPool* owner)
    : retry(0), invitedOpen(false), redialed(false), inviteTimer(0), score(IDLE_SCORE), upload(nullptr), pending(nullptr), pool(owner) {
    changed();
}

UploadSlot::~UploadSlot() {
    UploadQueue* queue = getPool()->getQueue();
    if (pending) {
        UniqueID waitedFor;
        MetaTag* tag = pending->findTag(WAITED_FOR_TAG);
        if (tag && tag->getType() == MetaTag::TYPE_128) waitedFor.set(tag->value());
        if (queue) queue->requeueFront(pending, waitedFor);
        delete pending;
        pending = nullptr;
    }
    if (upload) {
        Upload* last = upload;
        upload = nullptr;
        if (Peer* peer = last->getPeer()) {
            if (queue) queue->requeueFront(peer->getUser(), last->getFileHash());
            getLinks()->sendNoSlot(peer);
            getLinks()->sendQueueRank(peer, 1);
        }
        last->setPaused(1);
        last->detach();
        last->release();
    }
}

UploadPool* UploadSlot::getPool() { return pool ? pool : &g_uploadPool; }
UploadPeerLinks* UploadSlot::getLinks() { return getPool()->getLinks(); }

void UploadSlot::changed() {
    if (g_transferUI) g_transferUI->uploadSlotChanged(this);
}

double UploadSlot::getSpeed() {
    zq_mutex_guard guard(lock);
    return upload ? upload->getSpeed() : 0;
}

bool UploadSlot::getUser(UserMeta& out) {
    zq_mutex_guard guard(lock);
    if (upload && upload->getUser(out)) return true;
    if (!pending) return false;
    out.assign(pending);
    return true;
}

const char* UploadSlot::getFileName(zq_str& out) {
    zq_mutex_guard guard(lock);
    out = upload ? upload->getName() : "";
    return out.c_str();
}

bool UploadSlot::getFileHash(UniqueID& out) {
    zq_mutex_guard guard(lock);
    if (!upload) return false;
    out.copy(upload->getFileHash());
    return true;
}

bool UploadSlot::getUserName(zq_str& out) {
    zq_mutex_guard guard(lock);
    if (upload && upload->getPeer()) {
        upload->getPeerName(out);
        return true;
    }
    if (!pending) return false;
    out = pending->getName();
    return true;
}

void UploadSlot::tick(int elapsed) {
    if (pending) {
        inviteTimer += elapsed;
        if (inviteTimer <= INVITE_LIMIT) return;
        if (retry) {
            inviteTimer = 0;
            connect();
        } else {
            if (g_uiGateway) g_uiGateway->verbosePrint("Slot time out: %s\n", pending->getName());
            dropPending();
        }
        return;
    }
    if (upload && upload->waitedTooLong(elapsed)) endUpload(upload);
    if (upload) {
        upload->measureSpeed(elapsed);
        score = upload->priority();
    } else {
        score = IDLE_SCORE;
    }
    UploadPool* owner = getPool();
    UploadQueue* queue = owner->getQueue();
    UserMeta* user = queue ? queue->next(score) : nullptr;
    if (!user) return;
    if (owner->findSlotForUser(user)) {
        delete user;
        return;
    }
    {
        zq_mutex_guard guard(lock);
        pending = user;
    }
    redialed = false;
    changed();
    // A running upload goes on meanwhile; the invited peer takes the slot over
    // when its part request arrives.
    connect();
}

void UploadSlot::connect() {
    if (!pending) return;
    inviteTimer = 0;
    retry = 0;
    invitedOpen = false;
    Peer* peer = nullptr;
    switch (getLinks()->connectToUser(pending, &peer)) {
    case CONNECT_ALREADY:
        if (!peer) {
            dropPending();
            return;
        }
        getPool()->cancelRankNotice(peer);
        // Keeps this side from closing the connection while the peer decides.
        peer->addRef("UploadSlot::connect");
        getLinks()->sendSlotOpen(peer);
        invitedOpen = true;
        // A peer already connected answers as quickly as a newly connected
        // one: it gets the same time, so that one which never asks can't hold
        // the slot for the whole invitation time.
        inviteTimer = CONNECTED_TIMER;
        return;
    case CONNECT_NO_ROOM:
        inviteTimer = NO_ROOM_TIMER;
        retry = 1;
        return;
    case CONNECT_STARTED:
        return;
    default:
        dropPending();
        return;
    }
}

bool UploadSlot::newPeer(Peer* peer) {
    if (!pending || !peer || pending->userHash != peer->getUser()->userHash) return false;
    peer->addRef("UploadSlot::newPeer");
    getLinks()->sendSlotOpen(peer);
    inviteTimer = CONNECTED_TIMER;
    return true;
}

bool UploadSlot::peerGone(Peer* peer) {
    if (!peer) return false;
    if (upload && upload->connectionGone(peer)) {
        getLinks()->removePartner(peer);
        endUpload(upload);
        return true;
    }
    if (pending && pending->isSameUser(peer->getUser())) {
        getLinks()->removePartner(peer);
        if (invitedOpen && !redialed) {
            // A queued peer lets its idle connection go once it has its rank, and
            // the invitation may have crossed that close: it still waits, so it
            // is reached on a new connection (once) at the next tick, as a
            // queued user whose connection had closed earlier would be.
            invitedOpen = false;
            redialed = true;
            retry = 1;
            inviteTimer = INVITE_LIMIT;
            return true;
        }
        dropPending();
        return true;
    }
    return false;
}

bool UploadSlot::connectFailed(uint32_t ip, uint16_t port) {
    // Both ports compare as unsigned 16-bit values: a user on a port above
    // 32767 must be let go as soon as its connection fails too.
    if (!pending || pending->clientId != ip || pending->port != port) return false;
    dropPending();
    return true;
}

bool UploadSlot::callbackFailed(uint32_t serverIp, uint32_t clientId) {
    if (!pending || pending->clientId != clientId || pending->serverIp != serverIp) return false;
    dropPending();
    return true;
}

bool UploadSlot::reopenFor(Peer* peer) {
    if (!peer) return false;
    bool serving = upload && upload->getPeer() == peer;
    bool invited = pending && pending->isSameUser(peer->getUser());
    if (!serving && !invited) return false;
    getLinks()->sendSlotOpen(peer);
    return true;
}

bool UploadSlot::takeRequest(const UniqueID& fileHash, const uint32_t starts[3], const uint32_t ends[3],
                             Peer* peer) {
    if (!peer) return false;
    bool invited = pending && pending->isSameUser(peer->getUser());
    bool serving = upload && upload->getPeer() == peer;
    if (!invited && !serving) return false;
    if (invited) {
        // The slot serves the file named in the request, whatever file the
        // user waited for.
        dropPending();
        if (!install(createUpload(fileHash, peer), starts, ends, true)) getLinks()->sendNoSuchFile(peer, fileHash);
    } else if (upload->getFileHash() == fileHash) {
        // An upload that waits for more and is asked for nothing it may send
        // ends here; the request then goes the way of any other.
        if (!upload->addRanges(starts, ends)) {
            endUpload(upload);
            return false;
        }
    } else if (!install(createUpload(fileHash, peer), starts, ends, false)) {
        getLinks()->sendNoSuchFile(peer, fileHash);
    }
    return true;
}

bool UploadSlot::install(Upload* newUpload, const uint32_t starts[3], const uint32_t ends[3], bool notify) {
    if (!newUpload) return false;
    newUpload->addRef();
    UploadPool* owner = getPool();
    if (upload) {
        Upload* old = upload;
        Peer* oldPeer = old->getPeer();
        UniqueID oldHash;
        oldHash.copy(old->getFileHash());
        if (notify && oldPeer) getLinks()->sendNoSlot(oldPeer);
        endUpload(old);
        if (oldPeer && owner->getQueue()) owner->getQueue()->request(oldPeer, oldHash);
    }
    {
        zq_mutex_guard guard(lock);
        upload = newUpload;
    }
    owner->sortSlots();
    newUpload->addRanges(starts, ends);
    // Blocks in flight from the start; any may already end the upload.
    for (int i = 0; i < Upload::BLOCKS_IN_FLIGHT && upload == newUpload; i++) newUpload->sendBlock();
    changed();
    if (upload && owner->getSlotTester()) owner->getSlotTester()->uploadStarted();
    return true;
}

Upload* UploadSlot::createUpload(const UniqueID& fileHash, Peer* peer) {
    FileMeta* entry = getLinks()->findShared(fileHash);
    if (!entry) return nullptr;
    Upload* made = nullptr;
    const char* path = entry->getPath();
    if (path && *path) {
        zq_file* file = zq_open_file(path, ZQ_READ);
        if (!file) {
            if (g_uiGateway) g_uiGateway->verbosePrint("File not found for upload: %s\n", path);
            return nullptr;
        }
        made = new Upload(file, peer, entry->getName(), this);
        // Never past what was hashed, nor past what the file still holds.
        made->limitSize(entry->getSize());
        made->watchSource(path, entry->getSize(), entry->getDate());
    } else {
        Download* download = getPool()->getDownloads()->findDownload(fileHash);
        if (!download) return nullptr;
        if (PartialFile* partial = download->getPartialFile()) made = new PartUpload(partial, peer, this);
        download->release();
    }
    if (!made) return nullptr;
    made->setFileHash(fileHash);
    SentRanges::Stretches sent;
    if (getPool()->getSentRanges()->recall(peer->getSerial(), fileHash, sent)) made->keepSent(sent);
    return made;
}

void UploadSlot::endUpload(Upload* ended) {
    if (!ended || ended != upload) return;
    {
        zq_mutex_guard guard(lock);
        upload = nullptr;
    }
    if (Peer* peer = ended->getPeer())
        getPool()->getSentRanges()->remember(peer->getSerial(), ended->getFileHash(), ended->sentLately());
    ended->setPaused(1);
    ended->detach();
    ended->release();
    UploadPool* owner = getPool();
    if (owner->getSlotTester()) owner->getSlotTester()->uploadEnded();
    changed();
    owner->sortSlots();
}

void UploadSlot::pause() {
    if (upload) upload->setPaused(1);
}

void UploadSlot::resume() {
    if (upload) upload->setPaused(0);
}

void UploadSlot::dropPending() {
    {
        zq_mutex_guard guard(lock);
        delete pending;
        pending = nullptr;
    }
    changed();
}

bool UploadSlot::isUser(UserMeta* user) {
    if (!user) return false;
    return (pending && pending->isSameUser(user)) || (upload && upload->isUser(user));
}

UploadSlot* UploadSlotFactory::makeSlot() { return new UploadSlot(pool); }
