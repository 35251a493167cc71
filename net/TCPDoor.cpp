#include "net/TCPDoor.h"

#include <memory>

#include "net/ProtocolHolder.h"
#include "net/SocketPool.h"
#include "zqmin/net/zq_protocol.h"

TCPDoor::TCPDoor(int portNumber) : port(portNumber) {}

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

bool TCPDoor::doTask() {
    if (!socket || !pool) return false;
    int events = socket->check_in_set(pool->getSocketSet(), ZQ_READABLE | ZQ_ERROR);
    if (events & ZQ_ERROR) {
        pool->remove(this);
        return false;
    }
    if (!(events & ZQ_READABLE)) return false;
    zq_socket* accepted = nullptr;
    if (!socket->accept(&accepted) || !accepted) return false;
    if (mayAccept()) {
        accepted->set_blocking(false);
        pool->add(newConnection(accepted));
    } else {
        accepted->close();
        delete accepted;
    }
    return true;
}
