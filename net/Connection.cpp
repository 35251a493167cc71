/*
 * Owns a connection's socket and manages its registration in the pool's socket set. addToPool()
 * registers it once, refreshInterest() then adjusts the requested events, and destroy()
 * deregisters it before deletion.
 */
#include "net/Connection.h"

#include "net/IPUtil.h"
#include "net/SocketPool.h"
#include "zqmin/net/zq_socket.h"

namespace {
const int READ_INTEREST = ZQ_READABLE | ZQ_ERROR;
}

Connection::Connection()
    : fresh(true), pool(nullptr), socket(nullptr), sentInWindow(0), receivedInWindow(0), askedFlags(0) {}

Connection::~Connection() {
    if (socket) {
        socket->close();
        delete socket;
    }
}

bool Connection::addToPool(SocketPool* newPool) {
    if (!fresh || !socket || !newPool) return false;
    fresh = false;
    pool = newPool;
    // Reading is requested at first whatever wantsRead() says; the next refreshInterest() applies
    // its answer.
    askedFlags = READ_INTEREST | (wantsWrite() ? ZQ_WRITABLE : 0);
    socket->add_to_set(pool->getSocketSet(), askedFlags);
    return true;
}

void Connection::destroy() {
    // The destructor closes the socket without touching the set, so the socket has to leave it
    // first.
    if (pool && socket) socket->remove_from_set(pool->getSocketSet());
    delete this;
}

void Connection::refreshInterest(bool mayRead, bool mayWrite) {
    if (!pool || !socket) return;
    int flags = ZQ_ERROR | (mayRead && wantsRead() ? ZQ_READABLE : 0) | (mayWrite && wantsWrite() ? ZQ_WRITABLE : 0);
    if (flags == askedFlags) return;
    askedFlags = flags;
    socket->update_in_set(pool->getSocketSet(), flags);
}

uint32_t Connection::localIP() {
    if (!socket) return 0;
    zq_address* address = socket->local_address();
    uint32_t ip = addressToIP(address);
    delete address;
    return ip;
}
