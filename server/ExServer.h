#pragma once
#include <cstdint>
#include <vector>
#include "common/digest/UniqueID.h"
#include "server/ServerMeta.h"

class SourceRequestSender;

// An entry of the pool's server list. The UDP side (status pings, pending source
// requests) is not built yet; until then an entry is a plain server record.
// It does remember the source requests it took, so that it is not asked for the
// same file again within 20 minutes.
class ExServer : public ServerMeta {
public:
    // How long a taken request keeps the server from being asked for that file.
    static constexpr int32_t ASK_MEMORY_MS = 1200000;

    ExServer();
    ~ExServer() override;

    // Asks this server for sources of the file (over the session when it is the
    // session's server, else by datagram) unless a request for that file is
    // pending; true when it asked.
    bool askSources(const UniqueID& fileHash, SourceRequestSender& sender);
    // Ages the pending requests; one older than ASK_MEMORY_MS is forgotten.
    void ageAsks(int32_t ms);
    int pendingAsks() const { return static_cast<int>(asks.size()); }

private:
    struct PendingAsk {
        UniqueID fileHash;
        int32_t age;
    };
    std::vector<PendingAsk> asks;
};
