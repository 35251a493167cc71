#pragma once
#include "net/ClockedConnection.h"

// A listening socket in the pool that turns accepted sockets into connections.
class TCPDoor : public ClockedConnection {
public:
    explicit TCPDoor(int port);
    bool doTask() override;
    void name(zq_str& out) override { out = "TCPDoor"; }

    virtual bool mayAccept() { return true; }
    // The connection to add for an accepted (non-blocking) socket; null to refuse it.
    virtual Connection* newConnection(zq_socket* socket) = 0;

    // Opens the listening socket on the door's port through the installed protocol.
    // False when a socket exists already, no protocol is installed or listening fails.
    bool listen(int timeout);
    int getPort() const { return port; }
    // The port the listening socket is bound to (the one the system chose for port
    // 0); 0 without a socket.
    int boundPort();

protected:
    int port;
};
