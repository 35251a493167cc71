#pragma once

class PartialFile;

// What a download asks of the hash thread: verify a partial file whose every
// byte has arrived.
class CompletedFileHasher {
public:
    // Takes a reference on the file and on its download.
    virtual void queueCompleted(PartialFile* file) = 0;

protected:
    ~CompletedFileHasher() {}
};
