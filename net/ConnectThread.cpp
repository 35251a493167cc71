#include "net/ConnectThread.h"

#include "net/ConnectPool.h"
#include "net/SocketPool.h"
#include "net/TCPConnection.h"

ConnectThread::ConnectThread(TCPConnection* c, ConnectPool* cp, SocketPool* sp)
    : connection(c), connectPool(cp), socketPool(sp) {}

ConnectThread::~ConnectThread() {}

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

// Telling the connect pool is the last thing the thread does with its pools: the
// pool (and after it the socket pool) may be deleted as soon as it knows.
void ConnectThread::onExit() {
    ConnectPool* owner = connectPool;
    delete this;
    owner->threadEnded();
}
