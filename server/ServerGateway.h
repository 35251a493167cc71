#pragma once
#include "core/NetworkGateway.h"
class ServerUI;

// The index-server side: started, loaded, saved and stopped through one gateway.
class ServerGateway : public NetworkGateway {
public:
    ServerGateway();
    virtual ~ServerGateway();
    void setUI(ServerUI* ui);
    void start() override;
    void stop() override;
    void load();
    void save();
};

extern ServerGateway g_serverGateway;
