#pragma once
#include <cstdint>

#include "zqmin/string/zq_str.h"

class SocketPool;
class zq_socket;

// A network endpoint served by the socket pool on the core thread.
class Connection {
public:
    Connection();
    virtual ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Called by the pool in every pass with the elapsed milliseconds.
    virtual void clock(int elapsed) { (void)elapsed; }
    // One service step; true when it made progress.
    virtual bool doTask() = 0;
    // Joins the pool once, only with a socket.
    virtual bool addToPool(SocketPool* pool);
    // Leaves the pool's socket set and deletes the connection.
    virtual void destroy();
    // The display name in connection lists.
    virtual void name(zq_str& out) { out = "???"; }
    // True when the connection needs the pool to wait for "writable" (something to
    // send); otherwise the socket is polled for readable and error only.
    virtual bool wantsWrite() { return false; }
    // False while the connection takes no further input for now (its peer has
    // not read what it was sent); the socket is then not polled for readable.
    virtual bool wantsRead() { return true; }
    // True when the connection must be served at the next pass whatever its
    // socket reports (a close asked for while the peer reads nothing).
    virtual bool needsService() { return false; }

    // Brings the events asked for this connection's socket up to date with
    // wantsRead() and wantsWrite(); the pool calls it before each wait. While a byte budget is
    // spent, reading (mayRead false) or writing (mayWrite false) is not asked
    // for, so that the wait sleeps until the budget has grown again.
    void refreshInterest(bool mayRead = true, bool mayWrite = true);
    // The u32 of the socket's local address (0 without one).
    uint32_t localIP();
    zq_socket* getSocket() { return socket; }
    SocketPool* getPool() { return pool; }

protected:
    bool fresh;
    SocketPool* pool;
    zq_socket* socket;
    // Bytes moved in the current measuring window (64-bit: a fast loopback link
    // moves more than 2 GiB in a window).
    int64_t sentInWindow;
    int64_t receivedInWindow;

private:
    friend class SocketPool;
    int askedFlags;
    // The pool's bookkeeping (core thread): the place in the serving order
    // (lower is served first), the pool time up to which the connection has been
    // clocked, the descriptor the pool finds it by when its socket is ready (-1:
    // visited in every pass) and the last pass that picked it for service.
    int64_t serveOrder = 0;
    int64_t clockedTo = 0;
    int descriptor = -1;
    uint64_t pickedIn = 0;
};
