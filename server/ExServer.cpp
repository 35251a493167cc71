#include "server/ExServer.h"

#include <algorithm>
#include "server/ServerDatagrams.h"
#include "server/SourceRequestSender.h"

ExServer::ExServer() {}

ExServer::~ExServer() {}

bool ExServer::askSources(const UniqueID& fileHash, SourceRequestSender& sender) {
    for (const PendingAsk& ask : asks)
        if (UniqueID::equals(ask.fileHash, fileHash)) return false;
    asks.push_back(PendingAsk{fileHash, 0});
    if (sender.isSessionServer(ip, port)) sender.sendGetSources(fileHash);
    else sender.sendUdpGetSources(fileHash, ip, port);
    return true;
}

void ExServer::ageAsks(int32_t ms) {
    if (ms <= 0) return;
    for (PendingAsk& ask : asks) {
        // Widened so that a long pause cannot wrap the age round.
        int64_t age = static_cast<int64_t>(ask.age) + ms;
        ask.age = static_cast<int32_t>(std::min<int64_t>(age, int64_t{ASK_MEMORY_MS} + 1));
    }
    asks.erase(std::remove_if(asks.begin(), asks.end(),
                              [](const PendingAsk& ask) { return ask.age > ASK_MEMORY_MS; }),
               asks.end());
}

bool ExServer::tick(int32_t ms, ServerDatagrams* udp, bool removeDead, int* pingsLeft) {
    if (ms > 0) {
        // Held just past the due time, so a long pause cannot wrap the timer.
        int64_t timer = static_cast<int64_t>(pingTimer) + ms;
        pingTimer = static_cast<int32_t>(std::min<int64_t>(timer, int64_t{PING_INTERVAL_MS} + ASK_MEMORY_MS));
    }
    if (pingTimer > PING_INTERVAL_MS && (!pingsLeft || *pingsLeft > 0)) {
        if (!pingNow(udp, removeDead)) return false;
        if (pingsLeft) --*pingsLeft;
    }
    ageAsks(ms);
    return true;
}

bool ExServer::pingNow(ServerDatagrams* udp, bool removeDead) {
    if (removeDead && failedPings > MAX_FAILED_PINGS && preference != PREF_KEEP) return false;
    pingTimer = 0;
    ++failedPings;
    setPing(0);
    setCounts(0, 0);
    if (udp) {
        statusChallenge = udp->sendStatusRequest(ip, port);
        awaitingStatus = true;
    }
    return true;
}

bool ExServer::takeStatus(uint32_t challenge, uint32_t roundTrip, uint32_t users, uint32_t files) {
    if (!awaitingStatus || challenge != statusChallenge || roundTrip > STATUS_ANSWER_LIMIT_MS) return false;
    awaitingStatus = false;
    // At least 1: a ping of 0 stands for "request outstanding" and would keep
    // the failed-ping count of a server that answered at once.
    setPing(static_cast<int32_t>(std::max<uint32_t>(roundTrip, 1)));
    setCounts(users, files);
    return true;
}
