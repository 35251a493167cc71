#pragma once
#include <cstdint>

class Peer;
class UniqueID;

// What the upload pool asks of the peer messages and the partner manager, which
// are not part of the pool: the upload-side notices sent on a connection and the
// partner test.
//
// Declaration only: the operations the upload pool calls.
class UploadPeerLinks {
public:
    // ICLT_QUEUE_RANK: the peer's place in the queue.
    virtual void sendQueueRank(Peer* peer, uint32_t place) = 0;
    // ICLT_NO_SLOT.
    virtual void sendNoSlot(Peer* peer) = 0;
    // ICLT_NEW_CRUMB: a crumb of that file was verified.
    virtual void sendNewCrumb(Peer* peer, const UniqueID& fileHash, uint32_t crumb) = 0;
    // Whether the connection belongs to one of the partners.
    virtual bool isPartnerConnection(Peer* peer) = 0;

protected:
    ~UploadPeerLinks() {}
};
