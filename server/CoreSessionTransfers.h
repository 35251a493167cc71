#pragma once
#include "server/SessionTransfers.h"

// The transfer side as the index-server side meets it: the program's download
// pool, upload pool and client pool. Core thread.
class CoreSessionTransfers : public SessionTransfers {
public:
    CoreSessionTransfers() {}
    virtual ~CoreSessionTransfers() {}

    void callbackFailed(uint32_t serverIp, uint32_t clientId) override;
    void datagramCallbackFailed(uint32_t serverIp, uint32_t clientId) override;
    int connectToUser(UserMeta* user, bool lingers, TCPConnection** connection) override;
    void sendChangeId(TCPConnection* connection) override;
    void broadcast(TCPPacket* packet) override;
    bool addSources(const UniqueID& fileHash, const std::vector<UserMeta*>& users) override;
    bool isDownloading(const UniqueID& fileHash) override;
};
