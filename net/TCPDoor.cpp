/*
 * Polls a non-blocking listening socket and takes at most one connection from it per doTask call.
 * listen must have succeeded and the door must be in a pool, or doTask does nothing. An accept
 * that fails for want of descriptors or memory starts a pause, which clock counts down and which
 * both wantsRead and doTask obey. admit then decides whether an accepted socket joins the pool as
 * a connection or is closed.
 */
#include "net/TCPDoor.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/output/UIGateway.h"
#include "net/ProtocolHolder.h"
#include "net/SocketPool.h"
#include "zqmin/net/zq_protocol.h"

// Starts at the full interval, so the first shortage is told at once.
TCPDoor::TCPDoor(int portNumber) : port(portNumber), sinceToldMs(SHORTAGE_TOLD_EVERY_MS) {}

bool TCPDoor::listen(int timeout) {
    if (socket) return false;
    std::shared_ptr<zq_protocol> protocol = g_protocolHolder.get();
    if (!protocol) return false;
    socket = protocol->listen(port, timeout, 1, nullptr);
    if (!socket) return false;
    socket->set_blocking(false);
    return true;
}

int TCPDoor::boundPort() {
    if (!socket) return 0;
    std::unique_ptr<zq_address> local(socket->local_address());
    return local ? local->get_port() : 0;
}

Connection* TCPDoor::admit(zq_socket* accepted) { return mayAccept() ? newConnection(accepted) : nullptr; }

void TCPDoor::clock(int elapsed) {
    ClockedConnection::clock(elapsed);
    if (elapsed <= 0) return;
    // May end below zero, which counts as over: with steps of 300 ms, a pause of 1000 ends at -200
    // on the fourth call.
    if (pausedMs > 0) pausedMs -= elapsed;
    if (sinceToldMs < SHORTAGE_TOLD_EVERY_MS) sinceToldMs += elapsed;
}

void TCPDoor::pauseForDescriptors(int error) {
    pausedMs = DESCRIPTOR_PAUSE_MS;
    if (shortageTold || sinceToldMs < SHORTAGE_TOLD_EVERY_MS || !g_uiGateway) return;
    shortageTold = true;
    sinceToldMs = 0;
    g_uiGateway->printLine("%s. The door on port %d waits for free file descriptors.", strerror(error), boundPort());
}

bool TCPDoor::doTask() {
    if (!socket || !pool) return false;
    int events = socket->check_in_set(pool->getSocketSet(), ZQ_READABLE | ZQ_ERROR);
    if (events & ZQ_ERROR) {
        pool->remove(this);
        return false;
    }
    if (!(events & ZQ_READABLE) || pausedMs > 0) return false;
    zq_socket* accepted = nullptr;
    if (!socket->accept(&accepted) || !accepted) {
        // Read before any other call can overwrite errno.
        int error = errno;
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) pauseForDescriptors(error);
        return false;
    }
    shortageTold = false;
    accepted->set_blocking(false);
    if (Connection* connection = admit(accepted)) {
        pool->add(connection);
    } else {
        accepted->close();
        delete accepted;
    }
    return true;
}
