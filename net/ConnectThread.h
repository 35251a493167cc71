#pragma once
#include "common/thread/Thread.h"

class ConnectPool;
class SocketPool;
class TCPConnection;

// Makes one outgoing connection off the core thread, hands it to the socket pool
// (or, failed, to the core thread to be failed and deleted) and deletes itself.
class ConnectThread : public Thread {
public:
    ConnectThread(TCPConnection* connection, ConnectPool* connectPool, SocketPool* socketPool);
    ~ConnectThread() override;
    void onExit() override;
    void runOnce() override;

private:
    TCPConnection* connection;
    ConnectPool* connectPool;
    SocketPool* socketPool;
};
