#pragma once
#include <cstdint>

#include "download/FileSourceInterface.h"

class FileSourceState;
class SourceContext;

// A client that has (part of) the file of a download: the data its states work
// on and the transitions between them.
//
// Declaration only: the operations the source states call. The source itself
// (construction, part maps, request bookkeeping, forwarding) is not built yet.
class FileSource : public FileSourceInterface {
public:
    // Installs the next state: the old one is deleted first, then the next one's
    // enter runs. The next state is always built before this is called.
    virtual void setState(FileSourceState* next) = 0;
    virtual void assumeFullPartMap() = 0;
    virtual void releaseAllRequests() = 0;
    // The user's connection, or null; no reference is added.
    virtual Peer* getConnection() = 0;
    virtual SourceContext* getContext() = 0;

    virtual bool isMapFresh() = 0;
    virtual int getRetryCount() = 0;
    virtual void setRetryCount(int count) = 0;
    virtual void setQueueRank(uint32_t rank) = 0;
    // The user record becomes a copy of this one.
    virtual void setUser(UserMeta* user) = 0;
    virtual void setRequest(int index, uint32_t start, uint32_t end) = 0;
};
