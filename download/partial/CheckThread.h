#pragma once
#include "common/thread/OnDemandThread.h"

class PartialFile;

// The thread that hashes a download's batches of crumb and part checks, so that
// the core thread goes on receiving and writing meanwhile. It runs while batches
// are handed to it and ends when none is left; the partial file it belongs to
// waits for it before anything of it goes.
class CheckThread : public OnDemandThread {
public:
    explicit CheckThread(PartialFile* file) : file(file) {}
    ~CheckThread() override;

protected:
    void work() override;

private:
    PartialFile* file;
};
