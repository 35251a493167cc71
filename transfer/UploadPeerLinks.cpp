/*
 * Passes each request of the upload side straight on to the peer, the partner manager, the client
 * pool, the transfer gateway or a partial file, and keeps no state between calls. Calls that take
 * a peer accept null: they then send nothing, or answer false. The calls on a partial file need a
 * live one.
 */
#include "transfer/UploadPeerLinks.h"

#include "common/records/FileList.h"
#include "download/peer/ClientPool.h"
#include "download/partial/PartialFile.h"
#include "download/sources/PartnerManager.h"
#include "download/peer/Peer.h"
#include "transfer/TransferGateway.h"

void UploadPeerLinks::sendQueueRank(Peer* peer, uint32_t place) {
    if (peer) peer->sendQueueRank(place);
}

void UploadPeerLinks::sendNoSlot(Peer* peer) {
    if (peer) peer->sendNoSlot();
}

void UploadPeerLinks::sendNewCrumb(Peer* peer, const UniqueID& fileHash, uint32_t crumb) {
    if (peer) peer->sendNewCrumb(fileHash, crumb);
}

bool UploadPeerLinks::isPartnerConnection(Peer* peer) { return peer && g_partnerManager.isPartnerConnection(peer); }

void UploadPeerLinks::sendSlotOpen(Peer* peer) {
    if (peer) peer->sendSlotOpen();
}

void UploadPeerLinks::sendNoSuchFile(Peer* peer, const UniqueID& fileHash) {
    if (peer) peer->sendNoSuchFile(fileHash);
}

void UploadPeerLinks::removePartner(Peer* peer) {
    if (peer) g_partnerManager.removeByConnection(peer);
}

ConnectResult UploadPeerLinks::connectToUser(UserMeta* user, Peer** out) {
    // A connection opened for an upload closes once nobody holds it.
    return g_clientPool.connectToUser(user, out, false);
}

FileMeta* UploadPeerLinks::findShared(const UniqueID& fileHash) {
    // The list is fetched from the gateway on each call, so no pointer to it is kept here.
    return g_transferGateway.getSharedFiles()->findByHash(fileHash);
}

void UploadPeerLinks::addSent(const UniqueID& fileHash, uint32_t bytes) { g_transferGateway.addSent(fileHash, bytes); }

void UploadPeerLinks::sharedFileChanged(const UniqueID& fileHash, const char* path) {
    g_transferGateway.sharedFileChanged(fileHash, path);
}

// Holding and dropping work on the file's reference count, so each hold needs exactly one matching
// drop.
void UploadPeerLinks::holdPartial(PartialFile* file) { file->addRef(); }
void UploadPeerLinks::dropPartial(PartialFile* file) { file->release(); }

// The file's own result code is handed back untouched, so callers must tell its non-zero answers
// apart.
int UploadPeerLinks::readPartial(PartialFile* file, char* buffer, uint32_t start, uint32_t end) {
    return file->readForUpload(buffer, start, end);
}

int UploadPeerLinks::partialState(PartialFile* file) { return file->getState(); }
zq_str UploadPeerLinks::partialName(PartialFile* file) { return zq_str(file->getName()); }
uint32_t UploadPeerLinks::partialSize(PartialFile* file) { return file->getSize(); }
