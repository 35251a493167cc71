#pragma once

class Peer;
class UniqueID;
class UserMeta;

// The users waiting for an upload slot, and "uploadq.dat".
//
// Declaration only: the operations the upload pool calls.
class UploadQueue {
public:
    // Queues the connection's user for that file (a rank notice follows).
    virtual void request(Peer* peer, const UniqueID& fileHash) = 0;
    // Writes the queue to that file.
    virtual void save(const char* path) = 0;
    // The front list: users invited before any file queue.
    virtual void addFront(UserMeta* user) = 0;
    virtual void removeFront(UserMeta* user) = 0;
    virtual bool isFront(UserMeta* user) = 0;

protected:
    ~UploadQueue() {}
};
