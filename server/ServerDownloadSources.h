#pragma once
#include <cstdint>
#include "download/DownloadSources.h"

class SourceAsker;

// The source finder the index-server side gives each download: it lets at most
// one request through per 7001 ms of download ticks and hands it to the server
// pool. A request that passes while there is no pool (or no session) is used up.
class ServerDownloadSources : public DownloadSources {
public:
    // The least time between two requests of one download.
    static constexpr int32_t ASK_INTERVAL_MS = 7001;

    explicit ServerDownloadSources(SourceAsker* asker);
    ~ServerDownloadSources() override;

    void ask(const UniqueID& fileHash) override;
    void tick(int32_t elapsedMs) override;

    int32_t elapsed() const { return elapsedMs; }

private:
    SourceAsker* asker;     // not owned; may be null
    int32_t elapsedMs;      // since the last request that passed
};
