#include "net/SocketPool.h"

#include <algorithm>
#include <climits>
#include <memory>

#include "common/output/UIGateway.h"
#include "net/ByteBudget.h"
#include "net/Connection.h"
#include "net/ProtocolHolder.h"
#include "net/TCPConnection.h"
#include "zqmin/error/zq_error.h"
#include "zqmin/memory/zq_memory.h"
#include "zqmin/net/zq_protocol.h"
#include "zqmin/net/zq_socket.h"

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

SocketPool::SocketPool() : socketSet(nullptr), connectionCount(0) {
    std::shared_ptr<zq_protocol> protocol = g_protocolHolder.get();
    if (!protocol) throw zq_err(zq_str("SocketPool :prot null"));
    socketSet = protocol->create_socket_set();
}

SocketPool::~SocketPool() {
    // Connections still waiting to join never joined: they are deleted as they are
    // (no onConnected), and failed connects need no report any more.
    std::vector<Connection*> waiting;
    {
        zq_mutex_guard guard(addMutex);
        for (LLNode* n = nullptr; void* c = LL::nextElement(&addQueue, n);)
            if (!active.contains(c)) waiting.push_back(static_cast<Connection*>(c));
    }
    for (Connection* connection : waiting) discard(connection);
    {
        zq_mutex_guard guard(failedMutex);
        for (LLNode* n = nullptr; void* c = LL::nextElement(&failedQueue, n);) delete static_cast<TCPConnection*>(c);
        failedQueue.clear();
    }
    // Each step deletes one member; what their destructors queue meanwhile
    // concerns members still to come or nobody.
    for (int left = active.count(); left > 0; left--) {
        Connection* connection = static_cast<Connection*>(active.get(0));
        if (!connection) break;
        discard(connection);
    }
    {
        zq_mutex_guard guard(addMutex);
        addQueue.clear();
    }
    {
        zq_mutex_guard guard(removeMutex);
        removeQueue.clear();
    }
    delete socketSet;
}

void SocketPool::add(Connection* connection) {
    if (!connection) return;
    {
        zq_mutex_guard guard(addMutex);
        if (addQueue.contains(connection)) return;
        addQueue.append(connection);
        connectionCount++;
        zq_mutex_guard member(memberMutex);
        members.insert(connection);
    }
    socketSet->wake();
}

void SocketPool::remove(Connection* connection) {
    if (!connection) return;
    {
        zq_mutex_guard guard(removeMutex);
        {
            // Only a member leaves: a connection being deleted (whose destructors
            // let go of it) or one the pool never had is not queued.
            zq_mutex_guard member(memberMutex);
            if (!members.count(connection)) return;
        }
        removeQueue.addUnique(connection);
    }
    socketSet->wake();
}

bool SocketPool::isMember(Connection* connection) {
    zq_mutex_guard guard(memberMutex);
    return connection && members.count(connection) > 0;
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

void SocketPool::attention(Connection* connection) {
    if (!connection) return;
    {
        zq_mutex_guard guard(memberMutex);
        // A connection being deleted may still queue a packet (its last holder
        // let go from its destructors): it must not be put back on the list.
        if (!members.count(connection)) return;
        if (std::find(attentionList.begin(), attentionList.end(), connection) == attentionList.end())
            attentionList.push_back(connection);
    }
    socketSet->wake();
}

void SocketPool::refreshOne(Connection* connection) {
    connection->refreshInterest(askedRead, askedWrite);
    if (connection->needsService()) mustServe.push_back(connection);
}

bool SocketPool::refreshInterest(bool mayRead, bool mayWrite) {
    mustServe.clear();
    std::vector<Connection*> told;
    {
        zq_mutex_guard guard(memberMutex);
        told.swap(attentionList);
    }
    if (mayRead != askedRead || mayWrite != askedWrite || refreshEvery) {
        refreshEvery = false;
        askedRead = mayRead;
        askedWrite = mayWrite;
        for (LLNode* n = nullptr; void* c = LL::nextElement(&active, n);) refreshOne(static_cast<Connection*>(c));
        return !mustServe.empty();
    }
    // Only members are told about (a leaving one is taken off the list).
    for (Connection* connection : told) refreshOne(connection);
    for (Connection* connection : unpolled)
        if (std::find(told.begin(), told.end(), connection) == told.end()) refreshOne(connection);
    return !mustServe.empty();
}

bool SocketPool::catchUp(Connection* connection) {
    int64_t due = poolTime - connection->clockedTo;
    connection->clockedTo = poolTime;
    if (due <= 0) return true;
    try {
        connection->clock(due > INT_MAX ? INT_MAX : static_cast<int>(due));
        return true;
    } catch (...) {
        dropAfterThrow(connection, "Connection::clock");
        return false;
    }
}

void SocketPool::dropAfterThrow(Connection* connection, const char* where) {
    zq_str text;
    connection->name(text);
    if (g_uiGateway) g_uiGateway->verbosePrint("Exception in %s %s\n", where, text.c_str());
    remove(connection);
}

void SocketPool::sweep() {
    for (LLNode* n = nullptr; void* c = LL::nextElement(&active, n);) catchUp(static_cast<Connection*>(c));
    sweptAt = poolTime;
    swept = true;
    // A change of what a connection asks for that nobody told the pool about
    // is seen at the next refresh all the same.
    refreshEvery = true;
}

bool SocketPool::serveOne(Connection* connection, int elapsed) {
    sendBudget.noteServingThread();
    (void)elapsed;  // the pool's time, fed by catchUp
    if (!catchUp(connection)) return false;
    try {
        return connection->doTask();
    } catch (...) {
        dropAfterThrow(connection, "Connection::doTask");
        return false;
    }
}

void SocketPool::clockAll(int elapsed) {
    poolTime += elapsed > 0 ? elapsed : 0;
    sweep();
}

bool SocketPool::serveAll(int elapsed) {
    poolTime += elapsed > 0 ? elapsed : 0;
    passNumber++;
    std::vector<Connection*>& picked = pickedList;
    picked.clear();
    auto pick = [&](Connection* connection) {
        if (connection->pickedIn == passNumber) return;
        connection->pickedIn = passNumber;
        picked.push_back(connection);
    };
    if (linux_socket_set* set = dynamic_cast<linux_socket_set*>(socketSet)) {
        for (int descriptor : set->ready()) {
            auto found = byDescriptor.find(descriptor);
            if (found != byDescriptor.end()) pick(found->second);
        }
    } else {
        for (LLNode* n = nullptr; void* c = LL::nextElement(&active, n);) pick(static_cast<Connection*>(c));
    }
    for (Connection* connection : mustServe) pick(connection);
    for (Connection* connection : unpolled) pick(connection);
    std::sort(picked.begin(), picked.end(),
              [](Connection* a, Connection* b) { return a->serveOrder < b->serveOrder; });
    bool progress = false;
    for (Connection* connection : picked)
        if (serveOne(connection, elapsed)) progress = true;
    swept = false;
    if (poolTime - sweptAt >= CLOCK_SWEEP_MS) sweep();
    // What they ask for may have changed with their work (a queue sent empty).
    {
        // Every picked one is still a member: the pool deletes only after the pass.
        zq_mutex_guard guard(memberMutex);
        attentionList.insert(attentionList.end(), picked.begin(), picked.end());
    }
    return progress;
}

void SocketPool::rotate() {
    Connection* first = static_cast<Connection*>(active.removeAt(0));
    if (!first) return;
    active.append(first);
    first->serveOrder = ++nextOrder;
}

void SocketPool::enlist(Connection* connection) {
    connection->serveOrder = ++nextOrder;
    connection->clockedTo = poolTime;
    zq_tcpip_sock* tcp = dynamic_cast<zq_tcpip_sock*>(connection->getSocket());
    int descriptor = tcp ? tcp->descriptor() : -1;
    if (descriptor >= 0 && dynamic_cast<linux_socket_set*>(socketSet) && !byDescriptor.count(descriptor)) {
        connection->descriptor = descriptor;
        byDescriptor[descriptor] = connection;
    } else {
        connection->descriptor = -1;
        unpolled.push_back(connection);
    }
    connection->refreshInterest(askedRead, askedWrite);
}

void SocketPool::delist(Connection* connection) {
    auto found = byDescriptor.find(connection->descriptor);
    if (found != byDescriptor.end() && found->second == connection) byDescriptor.erase(found);
    else unpolled.erase(std::remove(unpolled.begin(), unpolled.end(), connection), unpolled.end());
    mustServe.erase(std::remove(mustServe.begin(), mustServe.end(), connection), mustServe.end());
    pickedList.erase(std::remove(pickedList.begin(), pickedList.end(), connection), pickedList.end());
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

void SocketPool::discard(Connection* connection) {
    {
        // First out of the membership: from here on nobody can queue it again.
        zq_mutex_guard guard(memberMutex);
        members.erase(connection);
        attentionList.erase(std::remove(attentionList.begin(), attentionList.end(), connection),
                            attentionList.end());
    }
    int counted = active.remove(connection) ? 1 : 0;
    {
        zq_mutex_guard guard(addMutex);
        if (addQueue.remove(connection)) counted++;
    }
    {
        zq_mutex_guard guard(removeMutex);
        removeQueue.remove(connection);
    }
    delist(connection);
    connectionCount -= counted;
    guarded("Connection::destroy", [&] { connection->destroy(); });
}

void SocketPool::applyRemovals() {
    // A round that deletes nobody ends it; each other round deletes a member.
    for (int rounds = active.count() + 1; rounds > 0; rounds--) {
        LL leaving;
        {
            zq_mutex_guard guard(removeMutex);
            leaving.appendAll(&removeQueue);
            removeQueue.clear();
        }
        bool deleted = false;
        for (LLNode* n = nullptr; void* c = LL::nextElement(&leaving, n);) {
            Connection* connection = static_cast<Connection*>(c);
            // Queued when it was a member; the entries are distinct, and only
            // this loop deletes.
            if (!isMember(connection)) continue;
            discard(connection);
            deleted = true;
        }
        if (!deleted) break;
    }
}

void SocketPool::applyQueues() {
    // No queue's lock is held while a connection's own code runs (joining,
    // deleting): that code may add, remove or ask for attention itself.
    LL joining;
    {
        zq_mutex_guard guard(addMutex);
        joining.appendAll(&addQueue);
        addQueue.clear();
    }
    for (LLNode* n = nullptr; void* c = LL::nextElement(&joining, n);) {
        Connection* connection = static_cast<Connection*>(c);
        if (active.contains(connection)) {
            connectionCount--;
            continue;
        }
        bool joined = false;
        // A join whose own work fails may have put the socket in the set and
        // asked for attention; without a socket it can never be served.
        if (!guarded("Connection::addToPool", [&] { joined = connection->addToPool(this); }) || !joined) {
            connectionCount--;
            discard(connection);
            continue;
        }
        active.append(connection);
        enlist(connection);
    }
    applyRemovals();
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
