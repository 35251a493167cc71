#pragma once

class UniqueID;

// The upload side.
//
// Declaration only: the operation the download pool calls.
class UploadPool {
public:
    // Pauses (1) or resumes (0) the uploads of a file.
    virtual void pauseFile(const UniqueID& fileHash, int paused) = 0;

protected:
    ~UploadPool() {}
};
