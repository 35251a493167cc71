#pragma once
#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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

    // Queues a connection to join (any thread; null is ignored). From here on
    // the connection belongs to the pool until the pool deletes it.
    void add(Connection* connection);
    // Queues a connection of the pool to leave and be deleted (any thread);
    // anything else (null, a connection of no pool, one already being deleted)
    // is ignored.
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
    // Tells the pool that what a member connection asks for may have changed
    // (something queued to send, a close asked for), and wakes the pool (any
    // thread): a pass looks only at the connections that are ready or told so.
    // Ignored for a connection that is not (or no longer) a member: one being
    // deleted may still queue packets from its destructor.
    void attention(Connection* connection);
    // True while the connection belongs to the pool: from add() until the pool
    // starts deleting it.
    bool isMember(Connection* connection);

    // A connection that is neither ready nor told about is clocked at least this
    // often (its timers are fed by elapsed time).
    static const int CLOCK_SWEEP_MS = 100;

    int getConnectionCount() const { return connectionCount; }
    int getActiveCount() { return active.count(); }
    zq_socket_set* getSocketSet() { return socketSet; }
    // What the pool's connections may hold in packets waiting to be sent.
    SendBudget& getSendBudget() { return sendBudget; }

protected:
    // Serves the connections whose sockets are ready or that need service, in
    // the serving order; true when one made progress. The others are clocked
    // at least every CLOCK_SWEEP_MS.
    bool serveAll(int elapsed);
    // Clocks every connection (a pass without socket events).
    void clockAll(int elapsed);
    // Runs one connection's service step; whatever it throws drops that connection.
    bool serveOne(Connection* connection, int elapsed);
    // Brings the sockets' interest up to date before a wait (reading and
    // writing only when their budget allows): every socket's when the budgets
    // changed, else only those told about or served since; true when a
    // connection needs service whatever its socket reports.
    bool refreshInterest(bool mayRead = true, bool mayWrite = true);
    void applyQueues();
    // Takes a connection out of every list of the pool (queues, membership,
    // attention, serving) and then deletes it: nothing can queue it again
    // while its destructors run, nor reach it afterwards. Core thread.
    void discard(Connection* connection);
    // Moves the first connection of the serving order to its end.
    void rotate();
    // True when the last serving pass clocked every connection.
    bool sweptAll() const { return swept; }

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

private:
    // Feeds a connection the time since it was last clocked; false when what
    // it threw dropped it.
    bool catchUp(Connection* connection);
    // Reports what a connection's work threw (verbose) and drops the connection.
    void dropAfterThrow(Connection* connection, const char* where);
    void sweep();
    void refreshOne(Connection* connection);
    void enlist(Connection* connection);
    void delist(Connection* connection);
    // Applies the queued removals, again for those that removals queue while
    // they run (a connection's destructor may let go of others), at most once
    // per connection there was.
    void applyRemovals();

    // Guards the membership and the attention list. Taken after the add or the
    // remove mutex, never before; no connection code runs under it.
    zq_mutex memberMutex;
    std::unordered_set<Connection*> members;
    std::vector<Connection*> attentionList;
    // Members found by their socket's descriptor, and those the set can't
    // report (visited in every pass).
    std::unordered_map<int, Connection*> byDescriptor;
    std::vector<Connection*> unpolled;
    // Connections that asked for service at the last refresh.
    std::vector<Connection*> mustServe;
    // The connections a serving pass picked (kept to reuse its room).
    std::vector<Connection*> pickedList;
    int64_t poolTime = 0;
    int64_t sweptAt = 0;
    int64_t nextOrder = 0;
    uint64_t passNumber = 0;
    bool askedRead = true;
    bool askedWrite = true;
    bool swept = false;
    bool refreshEvery = true;
};
