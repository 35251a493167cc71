#include "ui/remote/TarnTCPUI.h"

#include "common/records/FileMeta.h"
#include "common/strings/XMLStringTable.h"
#include "net/CoreThread.h"
#include "net/TCPPacket.h"
#include "ui/remote/AdminSettings.h"
#include "ui/remote/ControllerOpcodes.h"
#include "ui/remote/ControllerWire.h"
#include "ui/remote/GUIController.h"
#include "ui/remote/TarnControllerDoor.h"

using namespace ControllerOpcodes;

// Waits at most this long for a proxy to set up the listening socket.
static const int LISTEN_TIMEOUT = 10000;

TarnTCPUI::TarnTCPUI(UIGateway* consoleUI, CoreUI* core, TransferUI* transfer, ServerUI* server, bool openDoor)
    : TcpipUI(consoleUI, core, transfer), consoleServer(server) {
    if (!openDoor) return;
    int port = g_adminSettings.getDoorPort();
    // The door belongs to the socket pool once added: it may go (a socket error)
    // while this interface lives, so no pointer to it is kept here.
    TarnControllerDoor* door = new TarnControllerDoor(port, this);
    if (!door->listen(LISTEN_TIMEOUT)) {
        // Nobody could ever control this client; say so, and how to mend it.
        if (consoleUI) {
            zq_str first = g_xmlStringTable.text("cantListenOnPort", "ERROR: can't listen on port");
            consoleUI->printLine("%s %d. Port is probably in use. Change controller port by typing: 'aport ####' "
                                 "at the prompt, then restart.",
                                 first.c_str(), port);
        }
        delete door;
        return;
    }
    if (SocketPool* pool = g_coreThread.getSocketPool()) {
        pool->add(door);
    } else {
        delete door;
    }
}

// The door and the controllers belong to the socket pool, which is gone (or
// stopped) by the time the interface is deleted.
TarnTCPUI::~TarnTCPUI() {}

void TarnTCPUI::connected(const char* serverName) {
    if (!withController([&](GUIController* c) { c->sendServerConnected(serverName); }) && consoleServer)
        consoleServer->connected(serverName);
}

void TarnTCPUI::disconnected() {
    if (!sendTextEvent(GUI_SERVER_DISCONNECTED, nullptr) && consoleServer) consoleServer->disconnected();
}

void TarnTCPUI::serverStatus(uint32_t files, uint32_t users) {
    bool sent = withController([&](GUIController* c) {
        TCPPacket* packet = ControllerWire::newEvent(GUI_SERVER_STATUS);
        packet->getStream()->write_32(files);
        packet->getStream()->write_32(users);
        ControllerWire::finish(packet);
        c->sendPacket(packet);
    });
    if (!sent && consoleServer) consoleServer->serverStatus(files, users);
}

void TarnTCPUI::searchExtended(const char* serverName) {
    if (!sendTextEvent(GUI_SEARCH_EXTENDED, serverName ? serverName : "") && consoleServer)
        consoleServer->searchExtended(serverName);
}

void TarnTCPUI::searchResult(FileMeta* record) {
    bool sent = withController([&](GUIController* c) {
        if (!record) return;
        TCPPacket* packet = ControllerWire::newEvent(GUI_SEARCH_RESULT);
        record->toNetwork(packet->getStream());
        ControllerWire::finish(packet);
        c->sendPacket(packet);
        kept.add(record);
    });
    if (sent) return;
    if (consoleServer) consoleServer->searchResult(record);
    else delete record;
}

void TarnTCPUI::searchResults(FileList* results, bool more) {
    bool sent = withController([&](GUIController* c) {
        TCPPacket* packet = ControllerWire::newEvent(GUI_SEARCH_RESULTS);
        if (results) results->toNetwork(packet->getStream());
        else packet->getStream()->write_32(0);
        packet->getStream()->write_8(more ? 1 : 0);
        ControllerWire::finish(packet);
        c->sendPacket(packet);
        kept.deleteAll();
        if (results) {
            kept.appendAll(results);
            results->forgetAll();
            delete results;
        }
    });
    if (sent) return;
    if (consoleServer) {
        consoleServer->searchResults(results, more);
    } else if (results) {
        results->deleteAll();
        delete results;
    }
}

FileMeta* TarnTCPUI::findResult(const UniqueID& fileHash) { return kept.findByHash(fileHash); }
