#pragma once
#include "ui/remote/GUIController.h"

// The controller of this client: serves the index-server requests (connect,
// disconnect, the server list and its entries) and hands every other request
// to the GUIController.
class TarnController : public GUIController {
public:
    TarnController(zq_socket* socket, TarnTCPUI* ui) : GUIController(socket, ui) {}
    bool handlePacket(int opcode, zq_file* packet) override;

private:
    bool connectServer(zq_file* packet);
    bool changeServer(int opcode, zq_file* packet);
    void sendServerList();
};
