#pragma once
#include "net/TCPDoor.h"

class TarnTCPUI;

// The listening door of the remote-controller protocol: every accepted
// connection becomes a TarnController, which must then log in.
class TarnControllerDoor : public TCPDoor {
public:
    TarnControllerDoor(int port, TarnTCPUI* ui);
    // A new TarnController for an accepted socket.
    Connection* makeConnection(zq_socket* socket);
    Connection* newConnection(zq_socket* socket) override { return makeConnection(socket); }
    // Also writes refused logins still unreported to log.txt.
    void clock(int elapsed) override;

private:
    TarnTCPUI* ui;
};
