/*
 * Serves one datagram socket from the pool: a doTask call reads a bounded batch of datagrams and
 * sends at most one queued packet. Incoming datagrams pass through one reused buffer, are filtered
 * by their first byte and go to handleDatagram, where an exception costs only that datagram.
 * Outgoing packets enter through queue and are deleted after a single attempt to send them,
 * whether it worked or not.
 */
#include "net/UDPAnnex.h"

#include <memory>

#include "common/output/UIGateway.h"
#include "net/ByteBudget.h"
#include "net/ProtocolHolder.h"
#include "net/SocketPool.h"
#include "net/UDPPacket.h"
#include "zqmin/error/zq_error.h"
#include "zqmin/net/zq_protocol.h"

UDPAnnex::UDPAnnex(uint8_t expected) : marker(expected) {
    zq_tcpip_sock* made = new zq_tcpip_sock(zq_tcpip_sock::DATAGRAM);
    if (made->create_failed()) {
        // The member doesn't hold this socket yet, so it must be freed here before the throw.
        delete made;
        throw zq_err(zq_str("ERROR: UDPAnnex::UDPAnnex()"));
    }
    made->set_blocking(false);
    socket = made;
}

UDPAnnex::UDPAnnex(int port, int timeout, uint8_t expected) : marker(expected) {
    std::shared_ptr<zq_protocol> protocol = g_protocolHolder.get();
    if (!protocol) throw zq_err(zq_str("couldn't create UDPAnnex: prot null"));
    socket = protocol->listen(port, timeout, zq_tcpip_sock::DATAGRAM, nullptr);
    if (!socket) throw zq_err(zq_str("couldn't create UDPAnnex"));
    socket->set_blocking(false);
}

UDPAnnex::~UDPAnnex() {
    LLsafe::Guard guard(sendQueue);
    // Packets still queued belong to the annex. The list is cleared afterwards because its entries
    // then point at deleted packets.
    for (LLNode* n = nullptr; void* p = guard.next(n);) delete static_cast<UDPPacket*>(p);
    guard.clear();
}

void UDPAnnex::name(zq_str& out) {
    zq_str rates;
    rates.format("(%.2f,%.2f)", receiveAverage, sendAverage);
    out.format("UDPAnnex %s", rates.c_str());
}

void UDPAnnex::queue(UDPPacket* packet) {
    if (!packet) return;
    sendQueue.append(packet);
    // Without a pool the packet just waits in the queue, since doTask sends nothing until there is
    // one.
    if (pool) pool->attention(this);
}

bool UDPAnnex::doTask() {
    if (!socket || !pool) return false;
    int events = socket->check_in_set(pool->getSocketSet(), ZQ_READABLE | ZQ_WRITABLE | ZQ_ERROR);
    // The error queue was drained by the check; the annex stays and is served at the
    // next pass.
    if (events & ZQ_ERROR) return false;
    bool progress = false;
    if (events & ZQ_READABLE) {
        readAll();
        progress = true;
    }
    if ((events & ZQ_WRITABLE) && sendQueue.count() > 0) {
        writeToSocket();
        return true;
    }
    return progress;
}

void UDPAnnex::readAll() {
    for (int i = 0; i < MAX_DATAGRAMS_PER_PASS && ByteBudget::download > 0; i++) {
        zq_address* sender = nullptr;
        int length = socket->read_from(buffer, BUFFER_SIZE, &sender);
        // A length of 0 ends the batch just as an error does. The delete covers a sender that was
        // set even so and does nothing on null.
        if (length <= 0) {
            delete sender;
            break;
        }
        std::unique_ptr<zq_address> from(sender);
        // Charged before the marker test, so datagrams that are then skipped use up the budget
        // too.
        ByteBudget::spend(ByteBudget::download, length);
        receivedInWindow += length;
        if (buffer[0] != marker) continue;
        // The reader ends with this datagram: a handler never meets bytes of an
        // earlier, longer one.
        zq_ram_file_class datagram(buffer, length, 0);
        // Steps over the marker, so the handler's first read gives the opcode.
        datagram.seek(1);
        try {
            handleDatagram(&datagram, from.get());
        } catch (...) {
            if (g_uiGateway) g_uiGateway->verbosePrint("UDPAnnex::handleDatagram: bad datagram dropped\n");
        }
    }
}

void UDPAnnex::writeToSocket() {
    UDPPacket* packet = static_cast<UDPPacket*>(sendQueue.get(0));
    if (!packet) return;
    try {
        int bytes = 0;
        // The result is not looked at: a datagram that could not be sent is dropped, not tried
        // again.
        packet->write(socket, &bytes);
        sentInWindow += bytes;
        sendQueue.remove(packet);
        packet->onSent();
    } catch (...) {
        sendQueue.remove(packet);
        if (g_uiGateway) g_uiGateway->verbosePrint("UDPAnnex::writeToSocket zq_err\n");
    }
    delete packet;
}
