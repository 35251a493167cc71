#pragma once

class UniqueID;

// Where a download's source finder sends the requests it lets through: the
// server pool, which picks the one server that is asked.
class SourceAsker {
public:
    virtual void askSources(const UniqueID& fileHash) = 0;

protected:
    ~SourceAsker() {}
};
