/*
 * Moves framed packets both ways over one socket on behalf of a pool. doTask, the service step,
 * reads through readAvailable, readOnce and dispatch into the subclass's handlers, then writes the
 * head of sendQueue through sendAvailable and sendOnce. sendPacket fills that queue from any
 * thread, and held, the count of what it holds, drives both the pause in reading and the refusal
 * of packets. closeNowFlag asks for an end, which the next service step answers with leave(). An
 * outgoing connection goes through connect() before addToPool, where onConnected runs.
 */
#include "net/TCPConnection.h"

#include <memory>
#include <vector>

#include "common/output/UIGateway.h"
#include "common/text/TextUtil.h"
#include "core/Servant.h"
#include "net/IPUtil.h"
#include "net/ProtocolHolder.h"
#include "net/SendBudget.h"
#include "net/SocketPool.h"
#include "net/TCPPacket.h"
#include "zqmin/error/zq_error.h"
#include "zqmin/net/zq_protocol.h"
#include "zqmin/proxy/zq_proxy_sock.h"

TCPConnection::TCPConnection(uint32_t address, int portNumber, uint8_t marker)
    : connected(false), firstPacketSeen(false), closeNowFlag(false), leaving(false), readPacket(marker),
      held(0), overflowed(false), joinedBudget(nullptr), ip(address), port(portNumber) {
    ipToString(ip, ipText);
}

// connected stays false here although the socket is open: it marks a successful outgoing connect,
// so onConnected doesn't run for accepted sockets.
TCPConnection::TCPConnection(zq_socket* accepted, uint8_t marker)
    : connected(false), firstPacketSeen(false), closeNowFlag(false), leaving(false), readPacket(marker),
      held(0), overflowed(false), joinedBudget(nullptr), ip(0), port(0) {
    socket = accepted;
}

TCPConnection::~TCPConnection() {
    // Out of the budget first: from then on nobody else looks at this connection.
    if (joinedBudget) joinedBudget->leave(this);
    for (TCPPacket* packet : takeAll()) delete packet;
}

bool TCPConnection::addToPool(SocketPool* newPool) {
    if (!Connection::addToPool(newPool)) return false;
    // Joined before onConnected, so that packets queued by that handler already have to reserve
    // their room in the budget.
    joinBudget(&newPool->getSendBudget());
    if (connected) onConnected();
    return true;
}

bool TCPConnection::wantsWrite() { return sendQueue.count() > 0; }

void TCPConnection::joinBudget(SendBudget* budget) {
    if (joinedBudget || !budget) return;
    joinedBudget = budget;
    budget->join(this);
}

// The queue's lock is held from the check of the flag to the new count, so two senders can't both
// pass on the same room.
bool TCPConnection::enqueue(TCPPacket* packet, std::vector<TCPConnection*>& closed) {
    int64_t bytes = packet->heldBytes();
    LLsafe::Guard guard(sendQueue);
    // Closing already: whatever is queued now would be dropped with it.
    if (closeNowFlag.load()) return false;
    // Compares what is held already, without the new packet: one byte below 8 MiB still admits a
    // packet of any size, exactly 8 MiB refuses even a small one.
    bool room = held.load() < MAX_QUEUED_SEND_BYTES;
    if (room && joinedBudget) room = joinedBudget->reserve(this, bytes, closed);
    if (!room) {
        // Set before closeNowFlag, so that a service step that sees the flag also sees the reason
        // and prints it.
        overflowed = true;
        closeNowFlag = true;
        closed.push_back(this);
        return false;
    }
    guard.add(packet);
    held += bytes;
    return true;
}

void TCPConnection::dequeue(TCPPacket* packet) {
    int64_t freed = 0;
    {
        LLsafe::Guard guard(sendQueue);
        // A packet no longer in the queue changes nothing, so its bytes can't be subtracted twice.
        if (!guard.remove(packet)) return;
        held -= packet->heldBytes();
        freed = packet->freedBytes();
    }
    if (joinedBudget) joinedBudget->noteFreed(freed);
}

std::vector<TCPPacket*> TCPConnection::takeAll() {
    std::vector<TCPPacket*> taken;
    int64_t bytes = 0;
    int64_t freed = 0;
    {
        // Collecting and clearing under one lock means that a packet queued meanwhile by another
        // thread is either taken here or stays queued, never lost.
        LLsafe::Guard guard(sendQueue);
        for (LLNode* n = nullptr; void* p = guard.next(n);) {
            taken.push_back(static_cast<TCPPacket*>(p));
            bytes += static_cast<TCPPacket*>(p)->heldBytes();
            freed += static_cast<TCPPacket*>(p)->freedBytes();
        }
        guard.clear();
        held -= bytes;
    }
    if (joinedBudget) joinedBudget->noteFreed(freed);
    return taken;
}

void TCPConnection::freeClosed(const std::vector<TCPConnection*>& closed) {
    if (closed.empty()) return;
    SendBudget* budget = joinedBudget;
    // Off the serving thread a head packet may be in the middle of a write, so nothing is deleted
    // here; the destructors free those packets later.
    if (!budget || !budget->onServingThread()) {
        if (pool) pool->wake();
        return;
    }
    // On the serving thread nobody is in the middle of writing one of their
    // packets (a packet being written is never handed to others meanwhile), and
    // the connections live until this thread deletes them.
    for (TCPConnection* connection : closed)
        for (TCPPacket* packet : connection->takeAll()) delete packet;
}

void TCPConnection::sendPacket(TCPPacket* packet) {
    if (!packet) return;
    std::vector<TCPConnection*> closed;
    // Once queued, the packet may be sent and deleted by the serving thread at any moment, so it
    // isn't touched again. freeClosed has to wait until enqueue has released the queue's lock,
    // because closed may name this connection and takeAll locks the same queue.
    bool queued = enqueue(packet, closed);
    if (!queued) delete packet;
    freeClosed(closed);
    // Another thread's packet must not wait for the pool's next idle time-out.
    if (pool) pool->attention(this);
}

// The close is a packet like the others, so it takes effect when sendOnce finds it at the head,
// after everything queued earlier. If it is refused for room, the connection closes anyway.
void TCPConnection::closeAfterSend() { sendPacket(new TCPPacket(1, 0, true)); }

int64_t TCPConnection::bytesInFlight() {
    int64_t waiting = 0;
    {
        LLsafe::Guard guard(sendQueue);
        for (LLNode* n = nullptr; void* p = guard.next(n);) {
            TCPPacket* packet = static_cast<TCPPacket*>(p);
            // With 1000 bytes of which 400 are written, 600 count here; the 400 count through the
            // socket's queued bytes for as long as the system holds them.
            if (!packet->isClose()) waiting += packet->getSize() - packet->getBytesSent();
        }
    }
    return waiting + (socket ? socket->queued_bytes() : 0);
}

uint64_t TCPConnection::streamAcknowledged() {
    // The system's queue holds what was written and not yet acknowledged.
    uint64_t held = socket ? static_cast<uint64_t>(socket->queued_bytes()) : 0;
    // With 5000 written and 1200 still held, the offset is 3800. The comparison keeps the unsigned
    // subtraction from wrapping when the system holds more than was counted.
    return held < streamWritten ? streamWritten - held : 0;
}

bool TCPConnection::withdrawClose() {
    std::vector<TCPPacket*> closes;
    {
        // Only collects: dequeue takes the same lock and alters the list, so removal waits until
        // this walk is over.
        LLsafe::Guard guard(sendQueue);
        for (LLNode* n = nullptr; void* p = guard.next(n);)
            if (static_cast<TCPPacket*>(p)->isClose()) closes.push_back(static_cast<TCPPacket*>(p));
    }
    for (TCPPacket* packet : closes) {
        dequeue(packet);
        delete packet;
    }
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
    // The pool carries out a removal later than leave() asks for it, so a step may still come in
    // between and must do nothing.
    if (leaving || !socket || !pool) return false;
    if (closeNowFlag) {
        if (overflowed && g_uiGateway)
            g_uiGateway->verbosePrint("Closing %s: no room for more bytes waiting to be sent\n", ipText.c_str());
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
        // leaving is tested again because a handler run by the read may have ended the connection.
        if (!leaving && (events & ZQ_WRITABLE) && sendAvailable()) progress = true;
        return progress;
    } catch (...) {
    }
    // Whatever went wrong inside the connection's work ends this connection only.
    if (g_uiGateway) g_uiGateway->verbosePrint("Exception in TCPConnection::doTask %s\n", ipText.c_str());
    // A handler that threw skipped the reset in readOnce, so the receive buffer is released here.
    resetRead();
    leave();
    return false;
}

bool TCPConnection::readAvailable() {
    bool progress = false;
    int64_t moved = 0;
    const int64_t heldBefore = held.load();
    for (int packets = 0; packets < READ_PACKETS_PER_STEP && moved < READ_BYTES_PER_STEP; packets++) {
        // The limits are checked between packets, so the last one may overshoot. With 300 KiB held
        // at the start, reading stops once 364 KiB are held.
        if (leaving || closeNowFlag || !wantsRead() || held.load() - heldBefore >= ANSWER_BYTES_PER_STEP) break;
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
    while (!leaving && !closeNowFlag && moved < SEND_BYTES_PER_STEP) {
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
    // Set before each read because the limit changes once dispatch has seen the first packet.
    readPacket.setLimit(firstPacketSeen ? TCPReadPacket::MAX_LENGTH : firstPacketLimit());
    int result = readPacket.read(socket, bytes);
    receivedInWindow += *bytes;
    if (result == 2) {
        // Comes before resetRead, which discards the announced length.
        if (readPacket.failedTooLong() && !firstPacketSeen) firstPacketTooLong(readPacket.length());
        resetRead();
        leave();
        return 2;
    }
    if (result == 1) {
        bool keep = dispatch();
        // Only after dispatch, since the handler reads its arguments from this buffer.
        resetRead();
        if (!keep) {
            leave();
            return 2;
        }
        return 1;
    }
    return 0;
}

void TCPConnection::resetRead() {
    // Taken before the reset, which gives the buffer up.
    int64_t buffer = readPacket.capacity();
    readPacket.reset();
    if (buffer >= LARGE_READ_BYTES && joinedBudget) joinedBudget->noteFreed(buffer);
}

bool TCPConnection::dispatch() {
    zq_file* body = readPacket.body();
    int opcode = body->read_8();
    if (!firstPacketSeen) {
        // Set before the handler runs, so hadFirstPacket() is already true inside it.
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
    // The packet stays at the head, and counted in held, until it is written whole; a partial
    // write is resumed by a later call.
    TCPPacket* packet = static_cast<TCPPacket*>(sendQueue.get(0));
    if (!packet) return 2;
    if (packet->isClose()) {
        leave();
        return 2;
    }
    int result = packet->write(socket, bytes);
    sentInWindow += *bytes;
    if (*bytes > 0) streamWritten += static_cast<uint64_t>(*bytes);
    if (result == 1) {
        // Out of the queue before onSent, so that follow-up packets queued there find its room
        // already freed.
        dequeue(packet);
        // Deleted even when its follow-up work throws.
        std::unique_ptr<TCPPacket> sent(packet);
        sent->onSent();
        return 1;
    }
    if (result == 2) {
        dequeue(packet);
        delete packet;
        leave();
        return 2;
    }
    return 0;
}

int TCPConnection::waitForConnect(zq_socket* socket, int timeout) {
    // The steps below are for noticing a quit; the handshake must not take them
    // for its own time.
    if (zq_proxy_sock* proxied = dynamic_cast<zq_proxy_sock*>(socket)) proxied->set_handshake_time(timeout);
    int64_t end = zq_now_ms() + timeout;
    for (;;) {
        if (g_servant && !g_servant->isRunning()) return 0;
        int64_t left = end - zq_now_ms();
        if (left <= 0) return 0;
        // Full steps last 200 ms; with 70 ms left the step is 70, so the wait doesn't run past the
        // time-out.
        int step = left < CONNECT_WAIT_STEP_MS ? static_cast<int>(left) : CONNECT_WAIT_STEP_MS;
        // A 200 ms step that ends empty after 5 ms is below the 100 ms half and gives up; one that
        // took 190 ms goes round again.
        int64_t before = zq_now_ms();
        if (int flags = socket->ready(ZQ_WRITABLE | ZQ_ERROR, step, nullptr)) return flags;
        // A wait that ended at once failed (a closed socket): no time-out to wait out.
        if (zq_now_ms() - before < step / 2) return 0;
    }
}

void TCPConnection::reportProxyFailure(const char* line) {
    if (g_uiGateway) g_uiGateway->printLine("%s", line);
}

void TCPConnection::tellProxyFailure(zq_protocol& protocol, const char* cause) {
    // A quit calls every attempt off: that is no failure of the proxy.
    if (g_servant && !g_servant->isRunning()) return;
    zq_str line;
    line.format("Proxy %s (%s), connecting to %s:%d: %s", consoleText(protocol.proxy_text().c_str()).c_str(),
                zq_proxy_type_name(protocol.proxy_type()), ipText.c_str(), port, cause);
    reportProxyFailure(line.c_str());
}

bool TCPConnection::connect() {
    if (socket) return true;
    // This shared pointer keeps the protocol alive through the whole wait, even if the holder lets
    // go of it.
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
    if (!socket) {
        if (protocol->proxy_type() != ZQ_PROXY_NONE)
            tellProxyFailure(*protocol, protocol->proxy_resolves() ? "no socket could be made" : "its name does not resolve");
        return false;
    }
    // Only "writable" without an error counts: a refused connect reports both.
    if (waitForConnect(socket, CONNECT_TIMEOUT) != ZQ_WRITABLE) {
        if (zq_proxy_sock* proxied = dynamic_cast<zq_proxy_sock*>(socket))
            tellProxyFailure(*protocol, proxied->failure_text().c_str());
        return false;
    }
    // Service steps share one thread with the other connections, so reads and writes must not
    // block from here on.
    socket->set_blocking(false);
    connected = true;
    return true;
}
