/*
 * Gives every controller it makes the interface the door was built with, and lets the door's clock
 * drive the log reports of the login throttle.
 */
#include "ui/remote/TarnControllerDoor.h"

#include "ui/remote/TarnController.h"
#include "ui/remote/TarnTCPUI.h"
#include "zqmin/threads/linux/zq_threads.h"

TarnControllerDoor::TarnControllerDoor(int port, TarnTCPUI* owner) : TCPDoor(port), ui(owner) {}

Connection* TarnControllerDoor::makeConnection(zq_socket* socket) { return new TarnController(socket, ui); }

void TarnControllerDoor::clock(int elapsed) {
    TCPDoor::clock(elapsed);
    if (ui) ui->getLoginThrottle().logDueReports(zq_now_ms());
}
