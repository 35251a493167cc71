#pragma once

#include "download/SourceContext.h"

class MessageQ;

// The part of a source context that the core's shared objects answer: the
// connection gate and the client pool, the download pool's count of transferring
// sources and the slot offer through the message queue. The download's own part
// (slot-request memory, crumb table, partial file, peer messages) is left to the
// download that serves its sources.
class CoreSourceContext : public SourceContext {
public:
    // Room is left while the socket pool is below maxCon + 2 connections.
    static constexpr int CONNECT_HEADROOM = 2;

    // The queue the slot offers go to; null for the core's.
    explicit CoreSourceContext(MessageQ* queue = nullptr) : queue(queue) {}

    static bool roomFor(int connections, int maxConnections) {
        return connections < maxConnections + CONNECT_HEADROOM;
    }
    bool roomToConnect() override;
    void noteConnectStart() override;
    ConnectResult connectToUser(UserMeta* user, Peer** out) override;
    void transferStarted() override;
    void transferEnded() override;
    void offerSlot(Peer* peer) override;

protected:
    ~CoreSourceContext() {}

private:
    MessageQ* queue;
};
