#pragma once
#include "transfer/Upload.h"

class Download;
class PartialFile;

// An upload of a file that is still being downloaded: it reads the verified
// ranges through the download's partial file, and switches to the finished file
// once the download has been completed and moved, at the path the completion
// gave it.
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
    // The finished file at the path its completion stored in the shared list.
    zq_file* openFinished();

    uint8_t completed;
    PartialFile* partial;
};
