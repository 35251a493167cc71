#pragma once
#include <cstdint>

// A download source that is not another client, such as a web server. The
// download sees it through an OtherFileSource. Everything runs on the core thread
// under the download's lock.
class OtherSourceInterface {
public:
    virtual ~OtherSourceInterface() {}

    // Bytes per millisecond.
    virtual double getSpeed() = 0;
    // A SourceStatus code.
    virtual int getStatus() { return 0; }
    // The ranges being fetched [start, end); a free slot has end 0.
    virtual void getRequests(uint32_t starts[3], uint32_t ends[3]) {
        for (int i = 0; i < 3; i++) starts[i] = ends[i] = 0;
    }
    // Asked to start fetching; true when it started.
    virtual bool tryConnect() = 0;
    virtual void pause() = 0;
    virtual void cancel() = 0;
    virtual const char* getUserName() { return nullptr; }
    virtual const char* getFileName() { return nullptr; }
    // False asks the download to delete the source.
    virtual bool tick(int elapsed) {
        (void)elapsed;
        return false;
    }
};
