#include "ui/remote/TarnControllerDoor.h"

#include "ui/remote/TarnController.h"

TarnControllerDoor::TarnControllerDoor(int port, TarnTCPUI* owner) : TCPDoor(port), ui(owner) {}

Connection* TarnControllerDoor::makeConnection(zq_socket* socket) { return new TarnController(socket, ui); }
