#pragma once
#include <cstdint>
#include <vector>
#include "common/digest/UniqueID.h"
#include "server/ServerMeta.h"

class ServerDatagrams;
class SourceRequestSender;

// An entry of the pool's server list: a server record that is pinged for its
// status every 90 minutes (by datagram) and remembers the source requests it
// took, so that it is not asked for the same file again within 20 minutes.
// Core thread, with the server list locked by the caller.
class ExServer : public ServerMeta {
public:
    // How long a taken request keeps the server from being asked for that file.
    static constexpr int32_t ASK_MEMORY_MS = 1200000;
    // A status request is due once the ping timer is above this (90 minutes).
    static constexpr int32_t PING_INTERVAL_MS = 5400000;
    // Unanswered status requests a server may leave before it is dropped.
    static constexpr uint32_t MAX_FAILED_PINGS = 5;
    // A status answer later than this after its request is not taken.
    static constexpr uint32_t STATUS_ANSWER_LIMIT_MS = 60000;

    ExServer();
    ~ExServer() override;

    // Asks this server for sources of the file (over the session when it is the
    // session's server, else by datagram) unless a request for that file is
    // pending; true when it asked.
    bool askSources(const UniqueID& fileHash, SourceRequestSender& sender);
    // Ages the pending requests; one older than ASK_MEMORY_MS is forgotten.
    void ageAsks(int32_t ms);
    // Advances the ping timer, pings when due and ages the pending requests;
    // false when the entry is to leave the list (see pingNow). With pingsLeft
    // given, a due ping is sent only while it is above 0 (and counts it down);
    // otherwise it stays due for a later tick.
    bool tick(int32_t ms, ServerDatagrams* udp, bool removeDead, int* pingsLeft = nullptr);
    // Sends a status request and shows no ping or counts until it is answered;
    // false instead (nothing sent) when dead servers are removed, this one left
    // more than MAX_FAILED_PINGS requests unanswered and the user did not ask
    // to keep it.
    bool pingNow(ServerDatagrams* udp, bool removeDead);
    int pendingAsks() const { return static_cast<int>(asks.size()); }
    // Takes a status answer when it echoes the challenge of the request last
    // sent, that request is still unanswered and the answer came within
    // STATUS_ANSWER_LIMIT_MS; anything else (an old, forged or repeated answer)
    // changes nothing and gives false.
    bool takeStatus(uint32_t challenge, uint32_t roundTrip, uint32_t users, uint32_t files);

private:
    struct PendingAsk {
        UniqueID fileHash;
        int32_t age;
    };
    std::vector<PendingAsk> asks;
    uint32_t statusChallenge = 0;
    bool awaitingStatus = false;
};
