#pragma once

class Peer;
class UniqueID;

// One running upload of one file to one peer.
//
// Declaration only: the operations the upload pool calls.
class Upload {
public:
    virtual const UniqueID& getFileHash() = 0;
    // The connection the upload sends on.
    virtual Peer* getPeer() = 0;
    // Holds (1) or lets go on (0) the sending of blocks.
    virtual void setPaused(int paused) = 0;

protected:
    ~Upload() {}
};
