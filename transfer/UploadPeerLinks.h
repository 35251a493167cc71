#pragma once
#include <cstdint>

#include "download/peer/ClientPool.h"
#include "zqmin/string/zq_str.h"

class FileMeta;
class PartialFile;
class Peer;
class UniqueID;
class UserMeta;

// What the upload side asks of the parts of the program around it: the
// upload-side messages sent on a peer connection, the partner manager, the
// connections of the client pool, the shared list, the partial files that
// serve uploads of unfinished downloads, and the sent-byte accounting.
//
// The pool, its slots and their uploads reach all of these through one object
// so that each can be driven with stand-ins; the operations here are the
// running client's own.
class UploadPeerLinks {
public:
    UploadPeerLinks() = default;
    UploadPeerLinks(const UploadPeerLinks&) = delete;
    UploadPeerLinks& operator=(const UploadPeerLinks&) = delete;
    virtual ~UploadPeerLinks() = default;

    // ICLT_QUEUE_RANK: the peer's place in the queue.
    virtual void sendQueueRank(Peer* peer, uint32_t place);
    // ICLT_NO_SLOT.
    virtual void sendNoSlot(Peer* peer);
    // ICLT_NEW_CRUMB: a crumb of that file was verified.
    virtual void sendNewCrumb(Peer* peer, const UniqueID& fileHash, uint32_t crumb);
    // Whether the connection belongs to one of the partners.
    virtual bool isPartnerConnection(Peer* peer);

    // ICLT_SLOT_OPEN: the invited peer may send its part request.
    virtual void sendSlotOpen(Peer* peer);
    // ICLT_NO_SUCH_FILE: the requested file is not shared here.
    virtual void sendNoSuchFile(Peer* peer, const UniqueID& fileHash);
    // The peer went away or lost its slot: a partner on that connection is dropped.
    virtual void removePartner(Peer* peer);
    // Opens or finds the connection to a user (the client pool's answer).
    virtual ConnectResult connectToUser(UserMeta* user, Peer** out);

    // The shared list's entry of a file, or null. The entry stays the list's.
    virtual FileMeta* findShared(const UniqueID& fileHash);
    // Counts the bytes an upload of that file sent.
    virtual void addSent(const UniqueID& fileHash, uint32_t bytes);
    // The shared file at path no longer is what the record of that hash
    // describes: it is taken out of the shared list and hashed again.
    virtual void sharedFileChanged(const UniqueID& fileHash, const char* path);

    // The partial file of a download being served while it downloads. Reading
    // answers 0 read, 1 being completed, 2 complete (moved away), 3 cancelled
    // or corrupt, 4 range not there.
    virtual void holdPartial(PartialFile* file);
    virtual void dropPartial(PartialFile* file);
    virtual int readPartial(PartialFile* file, char* buffer, uint32_t start, uint32_t end);
    // 0 downloading, 1 completing, 2 complete, 3 cancelled or corrupt.
    virtual int partialState(PartialFile* file);
    virtual zq_str partialName(PartialFile* file);
    virtual uint32_t partialSize(PartialFile* file);
};
