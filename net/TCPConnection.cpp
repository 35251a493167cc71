#include "net/TCPConnection.h"

#include <memory>
#include <vector>

#include "core/UIGateway.h"
#include "net/IPUtil.h"
#include "net/ProtocolHolder.h"
#include "net/SocketPool.h"
#include "net/TCPPacket.h"
#include "zqmin/error/zq_error.h"
#include "zqmin/net/zq_protocol.h"

TCPConnection::TCPConnection(uint32_t address, int portNumber, uint8_t marker)
    : connected(false), firstPacketSeen(false), closeNowFlag(false), leaving(false), readPacket(marker),
      unsentBytes(0), overflowed(false), ip(address), port(portNumber) {
    ipToString(ip, ipText);
}

TCPConnection::TCPConnection(zq_socket* accepted, uint8_t marker)
    : connected(false), firstPacketSeen(false), closeNowFlag(false), leaving(false), readPacket(marker),
      unsentBytes(0), overflowed(false), ip(0), port(0) {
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

bool TCPConnection::wantsWrite() { return sendQueue.count() > 0; }

namespace {
// The bytes of a packet still to be written (a close packet is never written).
int64_t unsent(TCPPacket* packet) { return packet->isClose() ? 0 : packet->getSize() - packet->getBytesSent(); }
} // namespace

void TCPConnection::sendPacket(TCPPacket* packet) {
    if (!packet) return;
    int64_t size = unsent(packet);
    bool over = false;
    sendQueue.lock();
    if (overflowed.load()) {
        over = true;
    } else {
        if (unsentBytes.load() >= MAX_QUEUED_SEND_BYTES) {
            // The count may be high when packets left the queue another way (a
            // test's or a subclass's own drain): only the queue itself decides.
            int64_t waiting = 0;
            for (LLNode* n = nullptr; void* p = LL::nextElement(&sendQueue, n);)
                waiting += unsent(static_cast<TCPPacket*>(p));
            unsentBytes.store(waiting);
            over = waiting >= MAX_QUEUED_SEND_BYTES;
        }
        if (over) {
            overflowed = true;
        } else {
            sendQueue.LL::append(packet);
            unsentBytes += size;
        }
    }
    sendQueue.unlock();
    if (over) {
        delete packet;
        closeNow();
        return;
    }
    // Another thread's packet must not wait for the pool's next idle time-out.
    if (pool) pool->attention(this);
}

void TCPConnection::closeAfterSend() { sendPacket(new TCPPacket(1, 0, true)); }

int64_t TCPConnection::bytesInFlight() {
    int64_t waiting = 0;
    sendQueue.lock();
    for (LLNode* n = nullptr; void* p = LL::nextElement(&sendQueue, n);) waiting += unsent(static_cast<TCPPacket*>(p));
    sendQueue.unlock();
    return waiting + (socket ? socket->queued_bytes() : 0);
}

bool TCPConnection::withdrawClose() {
    std::vector<TCPPacket*> closes;
    sendQueue.lock();
    for (LLNode* n = nullptr; void* p = LL::nextElement(&sendQueue, n);)
        if (static_cast<TCPPacket*>(p)->isClose()) closes.push_back(static_cast<TCPPacket*>(p));
    for (TCPPacket* packet : closes) sendQueue.LL::remove(packet);
    sendQueue.unlock();
    for (TCPPacket* packet : closes) delete packet;
    return !closes.empty();
}

void TCPConnection::closeNow() {
    closeNowFlag = true;
    if (pool) pool->attention(this);
}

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
        if (overflowed && g_uiGateway)
            g_uiGateway->verbosePrint("Closing %s: more than %d bytes waiting to be sent\n", ipText.c_str(),
                                      static_cast<int>(MAX_QUEUED_SEND_BYTES));
        leave();
        return false;
    }
    try {
        int events = socket->check_in_set(pool->getSocketSet(), ZQ_READABLE | ZQ_WRITABLE | ZQ_ERROR);
        if (events & ZQ_ERROR) {
            leave();
            return false;
        }
        bool progress = false;
        if (events & ZQ_READABLE) progress = readAvailable();
        if (!leaving && (events & ZQ_WRITABLE) && sendAvailable()) progress = true;
        return progress;
    } catch (...) {
    }
    // Whatever went wrong inside the connection's work ends this connection only.
    if (g_uiGateway) g_uiGateway->verbosePrint("Exception in TCPConnection::doTask %s\n", ipText.c_str());
    readPacket.reset();
    leave();
    return false;
}

bool TCPConnection::readAvailable() {
    bool progress = false;
    int64_t moved = 0;
    for (int packets = 0; packets < READ_PACKETS_PER_STEP && moved < READ_BYTES_PER_STEP && !leaving; packets++) {
        int bytes = 0;
        int result = readOnce(&bytes);
        moved += bytes;
        if (bytes > 0 || result == 1) progress = true;
        // Only a completed packet says that more may be waiting: otherwise the
        // socket is drained or the budget spent.
        if (result != 1) break;
    }
    return progress;
}

bool TCPConnection::sendAvailable() {
    bool progress = false;
    int64_t moved = 0;
    while (!leaving && moved < SEND_BYTES_PER_STEP) {
        int bytes = 0;
        int result = sendOnce(&bytes);
        moved += bytes;
        // A partly sent packet is progress too.
        if (bytes > 0) progress = true;
        if (result != 1) break;
    }
    return progress;
}

int TCPConnection::readOnce(int* bytes) {
    *bytes = 0;
    int result = readPacket.read(socket, bytes);
    receivedInWindow += *bytes;
    if (result == 2) {
        readPacket.reset();
        leave();
        return 2;
    }
    if (result == 1) {
        bool keep = dispatch();
        readPacket.reset();
        if (!keep) {
            leave();
            return 2;
        }
        return 1;
    }
    return 0;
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

int TCPConnection::sendOnce(int* bytes) {
    *bytes = 0;
    TCPPacket* packet = static_cast<TCPPacket*>(sendQueue.get(0));
    if (!packet) return 2;
    if (packet->isClose()) {
        leave();
        return 2;
    }
    int result = packet->write(socket, bytes);
    sentInWindow += *bytes;
    unsentBytes -= *bytes;
    if (result == 1) {
        sendQueue.remove(packet);
        // Deleted even when its follow-up work throws.
        std::unique_ptr<TCPPacket> sent(packet);
        sent->onSent();
        return 1;
    }
    if (result == 2) {
        unsentBytes -= unsent(packet);
        sendQueue.remove(packet);
        delete packet;
        leave();
        return 2;
    }
    return 0;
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
