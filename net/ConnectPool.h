#pragma once
#include "common/list/LL.h"
#include "zqmin/threads/linux/zq_threads.h"

class SocketPool;
class TCPConnection;

// Starts one connect thread per outgoing connection attempt and refuses a second
// attempt to an address and port while one is pending.
class ConnectPool {
public:
    explicit ConnectPool(SocketPool* socketPool);
    // Waits until every connect thread it started has ended, so the socket pool
    // may be deleted right after.
    ~ConnectPool();
    ConnectPool(const ConnectPool&) = delete;
    ConnectPool& operator=(const ConnectPool&) = delete;

    // Takes the connection (not yet connected) and starts its attempt. False when
    // an attempt to the same address and port is pending: the connection is then
    // deleted. A null connection gives true.
    bool connect(TCPConnection* connection);
    // The connection's attempt is over: it leaves the pending list.
    void finished(TCPConnection* connection);
    int pendingCount();
    int runningThreads();

private:
    friend class ConnectThread;
    // The pending connection to the same address and port; the caller holds the mutex.
    TCPConnection* findPending(TCPConnection* connection);
    void threadEnded();

    zq_mutex mutex;
    LL pending;
    SocketPool* socketPool;
    int threads;
};
