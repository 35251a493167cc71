#pragma once
#include <cstdint>

class Peer;
class UniqueID;
class UserMeta;
class zq_file;

// What the download side asks of the upload side: the upload messages a peer
// sends on a connection, crumb announcements, pausing the uploads of a file
// with its download, and making room for a partner.
class UploadRequests {
public:
    // ICLT_SLOT_REQUEST for that file.
    virtual void queueRequest(Peer* peer, const UniqueID& fileHash) = 0;
    // ICLT_REQUEST_PARTS (the reader at the body).
    virtual void requestParts(zq_file* in, Peer* peer) = 0;
    // ICLT_END_OF_DOWNLOAD and ICLT_CANCEL_TRANSFER.
    virtual void dropConnection(Peer* peer) = 0;
    // A crumb of that file was verified.
    virtual void announceCrumb(const UniqueID& fileHash, uint32_t crumb) = 0;
    // Pauses (1) or resumes (0) the uploads of a file.
    virtual void pauseFile(const UniqueID& fileHash, int paused) = 0;
    virtual void dropFrontUser(UserMeta* user) = 0;

protected:
    ~UploadRequests() {}
};
