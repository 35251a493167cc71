#pragma once
#include "common/thread/OnDemandThread.h"

class Download;

// The thread that completes a finished download: one step (verify the whole file
// and move it into the incoming directory, then set the download's state), after
// which the thread ends. It lives inside its download and is started again by
// the next finish; a finish that comes while a run is still leaving gets one
// more step. The download is not destroyed while a run is under way: its
// destructor waits until the thread has left for good.
class CompleteFileThread : public OnDemandThread {
public:
    explicit CompleteFileThread(Download* download) : download(download) {}
    ~CompleteFileThread() override;

protected:
    void work() override;

private:
    Download* download;
};
