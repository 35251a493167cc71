#include "net/ConnectPool.h"

#include "net/ConnectThread.h"
#include "net/TCPConnection.h"

ConnectPool::ConnectPool(SocketPool* pool) : socketPool(pool), threads(0) {}

ConnectPool::~ConnectPool() {
    for (;;) {
        {
            zq_mutex_guard guard(mutex);
            if (threads == 0) break;
        }
        zq_sleep_ms(10);
    }
}

bool ConnectPool::connect(TCPConnection* connection) {
    if (!connection) return true;
    zq_mutex_guard guard(mutex);
    TCPConnection* same = findPending(connection);
    if (same) {
        if (same != connection) delete connection;
        return false;
    }
    pending.append(connection);
    threads++;
    (new ConnectThread(connection, this, socketPool))->start();
    return true;
}

TCPConnection* ConnectPool::findPending(TCPConnection* connection) {
    for (LLNode* n = nullptr; void* p = LL::nextElement(&pending, n);) {
        TCPConnection* other = static_cast<TCPConnection*>(p);
        if (other->getIP() == connection->getIP() && other->getPort() == connection->getPort()) return other;
    }
    return nullptr;
}

void ConnectPool::finished(TCPConnection* connection) {
    zq_mutex_guard guard(mutex);
    pending.remove(connection);
}

int ConnectPool::pendingCount() {
    zq_mutex_guard guard(mutex);
    return pending.count();
}

int ConnectPool::runningThreads() {
    zq_mutex_guard guard(mutex);
    return threads;
}

void ConnectPool::threadEnded() {
    zq_mutex_guard guard(mutex);
    threads--;
}
