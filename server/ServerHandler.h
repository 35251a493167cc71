#pragma once
#include "core/MessageQ.h"

class ServerGateway;

// Carries out the index-server side's messages on the core thread: connecting,
// disconnecting, searching and publishing, and merging a fetched server list.
class ServerHandler : public MessageHandler {
public:
    explicit ServerHandler(ServerGateway& gateway) : gateway(gateway) {}
    void registerTypes(MessageQ* queue);
    void handle(Message* message) override;
    // What a message still queued at the end owns is freed.
    void discard(Message* message) override;

private:
    ServerGateway& gateway;
};
