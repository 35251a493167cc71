#pragma once
#include "server/SessionDialer.h"

class ConnectPool;
class SessionGateway;
class SessionTransfers;

// Dials a MainServer through the core's connect pool.
class MainServerDialer : public SessionDialer {
public:
    // A null connect pool takes the core thread's at each dial.
    MainServerDialer(SessionGateway& gateway, SessionTransfers& transfers, ConnectPool* connector = nullptr);
    virtual ~MainServerDialer();

    bool dial(ServerMeta* candidate, SessionPool& pool) override;

private:
    SessionGateway& gateway;
    SessionTransfers& transfers;
    ConnectPool* connector;
};
