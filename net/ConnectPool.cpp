/*
 * Tracks outgoing attempts under one mutex: the pending list holds connections still being tried,
 * while the thread count covers threads that have not yet reported their end. connect() raises
 * both, finished() drops the pending entry, and threadEnded() later lowers the count, which lets
 * the destructor return.
 */
#include "net/ConnectPool.h"

#include "net/ConnectThread.h"
#include "net/SocketPool.h"
#include "net/TCPConnection.h"

ConnectPool::ConnectPool(SocketPool* pool) : socketPool(pool), threads(0) {}

ConnectPool::~ConnectPool() {
    for (;;) {
        {
            // The guard must be released before the sleep; otherwise threadEnded() could hardly
            // get the mutex to lower the count this loop waits for.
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
        // Passing the very object that is already pending must not delete it, since its connect
        // thread still uses it.
        if (same != connection) delete connection;
        return false;
    }
    pending.append(connection);
    threads++;
    ConnectThread* thread = new ConnectThread(connection, this, socketPool);
    thread->start();
    // While the mutex is held the new thread cannot get past finished(), so it is
    // still running here unless the platform refused to start it.
    if (thread->getState() == Thread::NOT_RUNNING) {
        delete thread;
        threads--;
        pending.remove(connection);
        socketPool->connectFailed(connection);
    }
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
