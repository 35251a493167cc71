/*
 * Handles the controller's server requests and leaves other opcodes to GUIController. Connecting
 * and disconnecting are posted to the message queue, while changes to the list go straight to the
 * server pool. A handler returns false only when its packet cannot be read; a request that finds
 * nothing to do still returns true.
 */
#include "ui/remote/TarnController.h"

#include "core/MessageQ.h"
#include "net/TCPPacket.h"
#include "server/IpPort.h"
#include "server/ServerGateway.h"
#include "server/ServerMeta.h"
#include "server/ServerPool.h"
#include "ui/remote/ControllerOpcodes.h"
#include "ui/remote/ControllerWire.h"
#include "zqmin/threads/linux/zq_threads.h"

using namespace ControllerOpcodes;

bool TarnController::handlePacket(int opcode, zq_file* packet) {
    switch (opcode) {
    case GUI_CONNECT_SERVER: return connectServer(packet);
    case GUI_DISCONNECT:
        g_messageQ.post(MSG_SERVER_DISCONNECT, nullptr);
        return true;
    case GUI_GET_SERVER_LIST:
        sendServerList();
        return true;
    case GUI_REMOVE_SERVER:
    case GUI_ADD_SERVER:
    case GUI_SET_SERVER_PREF: return changeServer(opcode, packet);
    default: return GUIController::handlePacket(opcode, packet);
    }
}

// A listed server is connected to; any other address means the best servers in
// turn.
bool TarnController::connectServer(zq_file* packet) {
    uint32_t ip = 0;
    uint16_t port = 0;
    if (!ControllerWire::readAddress(packet, ip, port)) return false;
    IpPort* target = nullptr;
    if (ServerPool* pool = g_serverGateway.getPool()) {
        ExServerList& servers = pool->getServerList();
        // The lock is held until the address and port are copied, so the entry is not used after
        // the list may have changed.
        LLsafe::Guard guard(servers.getList());
        if (ServerMeta* entry = servers.findByAddress(ip, port))
            target = new IpPort(entry->ip, static_cast<int32_t>(entry->port));
    }
    // A null target is a valid message: it is posted when the address is not listed or there is no
    // pool.
    g_messageQ.post(MSG_SERVER_CONNECT, target);
    return true;
}

bool TarnController::changeServer(int opcode, zq_file* packet) {
    uint32_t ip = 0;
    uint16_t port = 0;
    uint8_t preference = 0;
    if (!ControllerWire::readAddress(packet, ip, port)) return false;
    // Only this opcode carries a preference byte, so it is read for no other.
    if (opcode == GUI_SET_SERVER_PREF && !ControllerWire::readU8(packet, preference)) return false;
    ServerPool* pool = g_serverGateway.getPool();
    if (!pool) return true;
    if (opcode == GUI_REMOVE_SERVER) {
        pool->removeServer(ip, port);
    } else if (opcode == GUI_ADD_SERVER) {
        pool->addServerEntry(ip, port);
    } else if (preference == ServerMeta::PREF_NORMAL || preference == ServerMeta::PREF_KEEP) {
        pool->setPrefByAddress(ip, port, preference);
    }
    return true;
}

void TarnController::sendServerList() {
    TCPPacket* packet = ControllerWire::newEvent(GUI_SERVER_LIST);
    ServerPool* pool = g_serverGateway.getPool();
    // No pool and a failed write end alike: a fresh packet replaces this one and holds just a zero
    // count.
    if (!pool || !pool->getServerList().toNetwork(packet->getStream())) {
        delete packet;
        packet = ControllerWire::newEvent(GUI_SERVER_LIST);
        packet->getStream()->write_32(0);
    }
    ControllerWire::finish(packet);
    send(packet);
}
