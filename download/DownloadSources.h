#pragma once
#include <cstdint>

class UniqueID;

// The source finder of one download. The download asks it for more sources of
// its file when none of the sources it knows can be started, and feeds it the
// elapsed time on every tick. Owned and deleted by its download.
class DownloadSources {
public:
    virtual ~DownloadSources() {}
    virtual void ask(const UniqueID& fileHash) = 0;
    virtual void tick(int32_t elapsedMs) { (void)elapsedMs; }
};
