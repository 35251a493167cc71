#pragma once

#include "download/sources/SourceContext.h"

class Download;
class MessageQ;

// The context of a download's sources in the running program: the
// slot-request memory, the connection gate and the client pool, the download
// pool's count of transferring sources, the slot offer through the message
// queue, the messages to the user about the download's file, and the
// download's crumb table and partial file. Without a download the operations
// about the file do nothing and find nothing.
class CoreSourceContext : public SourceContext {
public:
    // Room is left while the socket pool is below maxCon + 2 connections.
    static constexpr int CONNECT_HEADROOM = 2;

    // The queue the slot offers go to; null for the core's.
    explicit CoreSourceContext(MessageQ* queue = nullptr) : queue(queue) {}
    // The context of one download's sources.
    CoreSourceContext(Download* download, MessageQ* queue) : queue(queue), download(download) {}

    static bool roomFor(int connections, int maxConnections) {
        return connections < maxConnections + CONNECT_HEADROOM;
    }
    void askForSlot(Peer* peer) override;
    void removeUser(UserMeta* user) override;
    void removeConnection(Peer* peer) override;
    void removeAddress(uint32_t ip, uint16_t port) override;
    void removeIdServer(uint32_t serverIp, uint32_t clientId) override;
    bool findRecent(UserMeta* user, UserMeta& record, int& rank) override;
    bool holdsRequest(UserMeta* user) override;

    bool roomToConnect() override;
    void noteConnectStart() override;
    ConnectResult connectToUser(UserMeta* user, Peer** out) override;
    void transferStarted() override;
    void transferEnded() override;
    void offerSlot(Peer* peer) override;
    PartnerManager* partners() override;

    bool sendSetRequestedFile(Peer* peer) override;
    void sendRequestParts(Peer* peer, const uint32_t starts[3], const uint32_t ends[3]) override;
    void sendAskPartner(Peer* peer) override;
    void sendRequestFileName(Peer* peer) override;
    void sendHashSetRequest(Peer* peer) override;

    void changeWeight(BoolArray* map, int delta) override;
    void changeCrumbs(BoolArray* oldMap, BoolArray* newMap, int delta) override;
    void refreshRange(uint32_t start, uint32_t end) override;
    uint32_t crumbCount() override;
    void mapChanged() override;

    bool isWanted(BoolArray* map) override;
    bool pickRange(BoolArray* map, int slot, uint32_t limit, uint32_t& start, uint32_t& end) override;
    bool gapOverlaps(uint32_t start, uint32_t end) override;
    std::vector<FileSourceInterface*> sources() override;

    virtual ~CoreSourceContext() {}

private:
    MessageQ* queue;
    Download* download = nullptr;
};
