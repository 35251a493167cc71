#include "net/TCPConnection.h"

#include <memory>

#include "core/UIGateway.h"
#include "net/IPUtil.h"
#include "net/ProtocolHolder.h"
#include "net/SocketPool.h"
#include "net/TCPPacket.h"
#include "zqmin/error/zq_error.h"
#include "zqmin/net/zq_protocol.h"

TCPConnection::TCPConnection(uint32_t address, int portNumber, uint8_t marker)
    : connected(false), firstPacketSeen(false), closeNowFlag(false), leaving(false), readPacket(marker),
      ip(address), port(portNumber) {
    ipToString(ip, ipText);
}

TCPConnection::TCPConnection(zq_socket* accepted, uint8_t marker)
    : connected(false), firstPacketSeen(false), closeNowFlag(false), leaving(false), readPacket(marker), ip(0),
      port(0) {
    socket = accepted;
}

TCPConnection::~TCPConnection() {
    sendQueue.lock();
    for (LLNode* n = nullptr; void* p = LL::nextElement(&sendQueue, n);) delete static_cast<TCPPacket*>(p);
    sendQueue.removeAll();
    sendQueue.unlock();
}

bool TCPConnection::addToPool(SocketPool* newPool) {
    if (!Connection::addToPool(newPool)) return false;
    if (connected) onConnected();
    return true;
}

bool TCPConnection::wantsWrite() { return closeNowFlag || sendQueue.count() > 0; }

void TCPConnection::sendPacket(TCPPacket* packet) {
    if (packet) sendQueue.append(packet);
}

void TCPConnection::closeAfterSend() { sendPacket(new TCPPacket(1, 0, true)); }

void TCPConnection::closeNow() { closeNowFlag = true; }

void TCPConnection::leave() {
    leaving = true;
    if (pool) pool->remove(this);
}

void TCPConnection::peerIpText(zq_str& out) {
    out = "";
    if (!socket) return;
    zq_address* peer = socket->peer_address();
    if (peer) ipToString(addressToIP(peer), out);
    delete peer;
}

bool TCPConnection::doTask() {
    if (leaving || !socket || !pool) return false;
    if (closeNowFlag) {
        leave();
        return false;
    }
    bool progress = false;
    try {
        int events = socket->check_in_set(pool->getSocketSet(), ZQ_READABLE | ZQ_WRITABLE | ZQ_ERROR);
        if (events & ZQ_ERROR) {
            leave();
            return false;
        }
        if (events & ZQ_READABLE) {
            bool first = readOnce();
            progress = first && !leaving && readOnce();
        }
        if (!leaving && (events & ZQ_WRITABLE) && sendQueue.count() > 0) {
            bool first = sendOnce();
            if (first && !leaving && sendOnce()) progress = true;
        }
        return progress;
    } catch (...) {
    }
    // Whatever went wrong inside the connection's work ends this connection only.
    if (g_uiGateway) g_uiGateway->verbosePrint("Exception in TCPConnection::doTask %s\n", ipText.c_str());
    readPacket.reset();
    leave();
    return false;
}

bool TCPConnection::readOnce() {
    int bytes = 0;
    int result = readPacket.read(socket, &bytes);
    receivedInWindow += bytes;
    if (result == 2) {
        readPacket.reset();
        leave();
        return false;
    }
    if (result == 1) {
        bool keep = dispatch();
        readPacket.reset();
        if (!keep) leave();
    }
    return true;
}

bool TCPConnection::dispatch() {
    zq_file* body = readPacket.body();
    int opcode = body->read_8();
    if (!firstPacketSeen) {
        firstPacketSeen = true;
        return processFirstPacket(opcode, body);
    }
    return processPacket(opcode, body);
}

bool TCPConnection::processFirstPacket(int opcode, zq_file* packet) { return processPacket(opcode, packet); }

bool TCPConnection::processPacket(int opcode, zq_file*) {
    if (g_uiGateway) g_uiGateway->verbosePrint("Unknown msg from TCPConnection: %d\n", opcode);
    return true;
}

bool TCPConnection::sendOnce() {
    TCPPacket* packet = static_cast<TCPPacket*>(sendQueue.get(0));
    if (!packet) return false;
    if (packet->isClose()) {
        leave();
        return false;
    }
    int bytes = 0;
    int result = packet->write(socket, &bytes);
    sentInWindow += bytes;
    if (result == 1) {
        sendQueue.remove(packet);
        // Deleted even when its follow-up work throws.
        std::unique_ptr<TCPPacket> sent(packet);
        sent->onSent();
        return true;
    }
    if (result == 2) {
        sendQueue.remove(packet);
        delete packet;
        leave();
        return false;
    }
    return false;
}

bool TCPConnection::connect() {
    if (socket) return true;
    std::shared_ptr<zq_protocol> protocol = g_protocolHolder.get();
    if (!protocol) {
        if (g_uiGateway) g_uiGateway->print("ERROR: Protocol NULL\n");
        return false;
    }
    zq_address* address = protocol->resolve(ipText.c_str());
    if (!address) return false;
    address->set_port(port);
    socket = protocol->connect(address, 1, false);
    delete address;
    if (!socket) return false;
    // Only "writable" without an error counts: a refused connect reports both.
    if (socket->ready(ZQ_WRITABLE | ZQ_ERROR, CONNECT_TIMEOUT, nullptr) != ZQ_WRITABLE) return false;
    socket->set_blocking(false);
    connected = true;
    return true;
}
