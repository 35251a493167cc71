#pragma once
#include <atomic>

#include "common/list/LL.h"
#include "common/thread/Thread.h"
#include "net/SendBudget.h"
#include "zqmin/threads/linux/zq_threads.h"

class Connection;
class TCPConnection;
class zq_socket_set;

// The task that serves every connection of the program on the core thread.
// Connections join and leave through two locked queues that any thread may fill.
class SocketPool : public TimeSliceTask {
public:
    // Throws zq_err "SocketPool :prot null" when no protocol is installed.
    SocketPool();
    bool run(int elapsed) override;
    virtual void processQueues();
    virtual ~SocketPool();
    SocketPool(const SocketPool&) = delete;
    SocketPool& operator=(const SocketPool&) = delete;

    // Queues a connection to join (any thread; null is ignored).
    void add(Connection* connection);
    // Queues a connection to leave and be deleted (any thread; null is ignored).
    void remove(Connection* connection);
    // Hands over an outgoing connection whose connect failed (any thread): the core
    // thread runs its onConnectFailed() and deletes it at its next pass.
    void connectFailed(TCPConnection* connection);
    // Lists the active connections through the UIGateway.
    void print();
    // Ends the pool's current or next wait at once (any thread): something the
    // core pass must look at has happened (a message posted, a connection queued
    // to join, leave or close, a packet queued from another thread).
    void wake();

    int getConnectionCount() const { return connectionCount; }
    int getActiveCount() { return active.count(); }
    zq_socket_set* getSocketSet() { return socketSet; }
    // What the pool's connections may hold in packets waiting to be sent.
    SendBudget& getSendBudget() { return sendBudget; }

protected:
    // Serves the connections; true when one made progress.
    bool serveAll(int elapsed);
    // Clocks every connection (a pass without socket events).
    void clockAll(int elapsed);
    // Runs one connection's service step; whatever it throws drops that connection.
    bool serveOne(Connection* connection, int elapsed);
    // Brings every socket's interest up to date before a wait (reading and
    // writing only when their budget allows); true when a connection needs
    // service whatever its socket reports.
    bool refreshInterest(bool mayRead = true, bool mayWrite = true);
    void applyQueues();

    LL removeQueue;
    LL addQueue;
    LL failedQueue;
    zq_mutex addMutex;
    zq_mutex removeMutex;
    zq_mutex failedMutex;
    LL active;
    zq_socket_set* socketSet;
    std::atomic<int> connectionCount;
    SendBudget sendBudget;
};
