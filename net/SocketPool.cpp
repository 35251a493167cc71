#include "net/SocketPool.h"

#include <memory>

#include "common/output/UIGateway.h"
#include "net/ByteBudget.h"
#include "net/Connection.h"
#include "net/ProtocolHolder.h"
#include "net/TCPConnection.h"
#include "zqmin/error/zq_error.h"
#include "zqmin/memory/zq_memory.h"
#include "zqmin/net/zq_protocol.h"

SocketPool::SocketPool() : socketSet(nullptr), connectionCount(0) {
    std::shared_ptr<zq_protocol> protocol = g_protocolHolder.get();
    if (!protocol) throw zq_err(zq_str("SocketPool :prot null"));
    socketSet = protocol->create_socket_set();
}

SocketPool::~SocketPool() {
    // Connections still waiting to join never joined: they are deleted as they are
    // (no onConnected), and failed connects need no report any more.
    {
        zq_mutex_guard guard(addMutex);
        for (LLNode* n = nullptr; void* c = LL::nextElement(&addQueue, n);) {
            if (active.contains(c)) continue;
            static_cast<Connection*>(c)->destroy();
        }
        addQueue.clear();
    }
    {
        zq_mutex_guard guard(failedMutex);
        for (LLNode* n = nullptr; void* c = LL::nextElement(&failedQueue, n);) delete static_cast<TCPConnection*>(c);
        failedQueue.clear();
    }
    {
        zq_mutex_guard guard(removeMutex);
        removeQueue.clear();
    }
    for (LLNode* n = nullptr; void* c = LL::nextElement(&active, n);) static_cast<Connection*>(c)->destroy();
    active.clear();
    delete socketSet;
}

void SocketPool::add(Connection* connection) {
    if (!connection) return;
    zq_mutex_guard guard(addMutex);
    if (addQueue.contains(connection)) return;
    addQueue.append(connection);
    connectionCount++;
    socketSet->wake();
}

void SocketPool::remove(Connection* connection) {
    if (!connection) return;
    {
        zq_mutex_guard guard(removeMutex);
        removeQueue.addUnique(connection);
    }
    socketSet->wake();
}

void SocketPool::connectFailed(TCPConnection* connection) {
    if (!connection) return;
    {
        zq_mutex_guard guard(failedMutex);
        failedQueue.addUnique(connection);
    }
    socketSet->wake();
}

void SocketPool::wake() { socketSet->wake(); }

void SocketPool::print() {
    if (!g_uiGateway) return;
    int number = 1;
    for (LLNode* n = nullptr; void* c = LL::nextElement(&active, n); number++) {
        zq_str text;
        static_cast<Connection*>(c)->name(text);
        g_uiGateway->printLine("(%d) %s", number, text.c_str());
    }
}

bool SocketPool::refreshInterest(bool mayRead, bool mayWrite) {
    bool service = false;
    for (LLNode* n = nullptr; void* c = LL::nextElement(&active, n);) {
        Connection* connection = static_cast<Connection*>(c);
        connection->refreshInterest(mayRead, mayWrite);
        if (connection->needsService()) service = true;
    }
    return service;
}

bool SocketPool::serveOne(Connection* connection, int elapsed) {
    sendBudget.noteServingThread();
    try {
        connection->clock(elapsed);
        return connection->doTask();
    } catch (...) {
        zq_str text;
        connection->name(text);
        if (g_uiGateway) g_uiGateway->verbosePrint("Exception in Connection::doTask %s\n", text.c_str());
        remove(connection);
        return false;
    }
}

void SocketPool::clockAll(int elapsed) {
    for (LLNode* n = nullptr; void* c = LL::nextElement(&active, n);) {
        Connection* connection = static_cast<Connection*>(c);
        try {
            connection->clock(elapsed);
        } catch (...) {
            zq_str text;
            connection->name(text);
            if (g_uiGateway) g_uiGateway->verbosePrint("Exception in Connection::clock %s\n", text.c_str());
            remove(connection);
        }
    }
}

bool SocketPool::serveAll(int elapsed) {
    bool progress = false;
    for (LLNode* n = nullptr; void* c = LL::nextElement(&active, n);)
        if (serveOne(static_cast<Connection*>(c), elapsed)) progress = true;
    return progress;
}

bool SocketPool::run(int elapsed) {
    bool service = refreshInterest();
    int ready = socketSet->wait(service ? 0 : 100);
    bool progress = false;
    if (ready == 0 && !service) {
        clockAll(elapsed);
    } else if (ready >= 0) {
        ByteBudget::download = ByteBudget::UNLIMITED;
        ByteBudget::upload = ByteBudget::UNLIMITED;
        progress = serveAll(elapsed);
    }
    processQueues();
    return progress;
}

void SocketPool::processQueues() { applyQueues(); }

namespace {
// Runs one piece of a connection's own work at the edge of the pool; whatever it
// throws is reported and stays with that connection.
template <class Work> bool guarded(const char* where, Work work) {
    try {
        work();
        return true;
    } catch (...) {
        if (g_uiGateway) g_uiGateway->verbosePrint("Exception in %s\n", where);
        return false;
    }
}
} // namespace

void SocketPool::applyQueues() {
    {
        zq_mutex_guard guard(addMutex);
        for (LLNode* n = nullptr; void* c = LL::nextElement(&addQueue, n);) {
            Connection* connection = static_cast<Connection*>(c);
            if (active.contains(connection)) {
                connectionCount--;
                continue;
            }
            bool joined = false;
            if (!guarded("Connection::addToPool", [&] { joined = connection->addToPool(this); })) {
                // It may have joined the socket set before its own work failed.
                connectionCount--;
                guarded("Connection::destroy", [&] { connection->destroy(); });
                continue;
            }
            if (!joined) {
                // Without a socket it can never be served.
                connectionCount--;
                guarded("Connection::destroy", [&] { connection->destroy(); });
                continue;
            }
            active.append(connection);
        }
        addQueue.clear();
    }
    {
        zq_mutex_guard guard(removeMutex);
        for (LLNode* n = nullptr; void* c = LL::nextElement(&removeQueue, n);) {
            Connection* connection = static_cast<Connection*>(c);
            // Only connections of this pool leave it; others are not ours to delete.
            if (!active.remove(connection)) continue;
            connectionCount--;
            guarded("Connection::destroy", [&] { connection->destroy(); });
        }
        removeQueue.clear();
    }
    LL failed;
    {
        zq_mutex_guard guard(failedMutex);
        failed.appendAll(&failedQueue);
        failedQueue.clear();
    }
    for (LLNode* n = nullptr; void* c = LL::nextElement(&failed, n);) {
        TCPConnection* connection = static_cast<TCPConnection*>(c);
        guarded("TCPConnection::onConnectFailed", [&] { connection->onConnectFailed(); });
        guarded("TCPConnection::~TCPConnection", [&] { delete connection; });
    }
    // What an attack made the program hold (answers that were never read, large
    // packets) goes back to the system once it has been freed.
    if (sendBudget.takeTrimDue()) zq_release_free_memory();
}
