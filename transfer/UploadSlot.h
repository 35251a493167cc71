#pragma once
#include <cstdint>

#include "transfer/UploadSlotInterface.h"

class Peer;
class Upload;
class UniqueID;
class UserMeta;

// One upload slot: invites the best waiting user and runs its upload.
//
// Declaration only: the operations the upload pool calls.
class UploadSlot : public UploadSlotInterface {
public:
    // Invites or serves as time passes; refreshes the score from the upload.
    virtual void tick(int elapsed) = 0;
    virtual void setScore(int score) = 0;
    // Milliseconds since the slot invited its user.
    virtual int getInviteTimer() = 0;
    // The running upload, or null.
    virtual Upload* getUpload() = 0;
    // The invited user, or null.
    virtual UserMeta* getInvitedUser() = 0;
    // Each returns true when the slot took the event.
    virtual bool newPeer(Peer* peer) = 0;
    virtual bool peerGone(Peer* peer) = 0;
    virtual bool connectFailed(uint32_t ip, uint16_t port) = 0;
    virtual bool callbackFailed(uint32_t serverIp, uint32_t clientId) = 0;
    // True when the slot serves or invites that peer and took the part request.
    virtual bool takeRequest(const UniqueID& fileHash, const uint32_t starts[3], const uint32_t ends[3],
                             Peer* peer) = 0;
};

// Makes the pool's slots.
//
// Declaration only: what the upload pool needs to create a slot.
class UploadSlotFactory {
public:
    // A new slot holding no reference yet.
    virtual UploadSlot* makeSlot() = 0;

protected:
    ~UploadSlotFactory() {}
};
