#include "net/ConnectThread.h"

#include "net/ConnectPool.h"
#include "net/SocketPool.h"
#include "net/TCPConnection.h"

ConnectThread::ConnectThread(TCPConnection* c, ConnectPool* cp, SocketPool* sp)
    : connection(c), connectPool(cp), socketPool(sp) {}

// The last thing the thread does with its pools: after this the connect pool may
// be deleted.
ConnectThread::~ConnectThread() { connectPool->threadEnded(); }

void ConnectThread::runOnce() {
    bool connected = false;
    try {
        connected = connection->connect();
    } catch (...) {
        connected = false;
    }
    requestStop();
    // The attempt leaves the pending list before the core thread can serve or delete
    // the connection.
    connectPool->finished(connection);
    if (connected) socketPool->add(connection);
    else socketPool->connectFailed(connection);
}

void ConnectThread::onExit() { delete this; }
