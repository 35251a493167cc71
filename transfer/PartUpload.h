#pragma once
#include "transfer/Upload.h"

class Download;
class PartialFile;

// An upload of a file that is still being downloaded: it reads the verified
// ranges through the download's partial file, and switches to the finished file
// in the incoming directory once the download has been completed and moved.
class PartUpload : public Upload {
public:
    // Holds a reference on the partial file until it ends.
    PartUpload(PartialFile* partial, Peer* connection, UploadSlot* slot);
    ~PartUpload() override;

    bool fillBuffer(char* buffer, int length) override;
    // Not while the download is being completed, cancelled or found corrupt.
    bool canResume() override;

    bool readsFinishedFile() const { return completed != 0; }

private:
    uint8_t completed;
    PartialFile* partial;
};
