#pragma once
#include <cstdint>

#include "common/list/LL.h"
#include "net/ClockedConnection.h"

class UDPPacket;
class zq_address;

// The datagram counterpart of a TCP connection: one non-blocking datagram socket in
// the socket pool with a queue of outgoing datagrams (one sent per serving pass)
// and a dispatch of incoming ones that start with the marker byte.
class UDPAnnex : public ClockedConnection {
public:
    static constexpr int BUFFER_SIZE = 3072;
    // Datagrams read per serving pass at most, so that a flood cannot hold the pass.
    static constexpr int MAX_DATAGRAMS_PER_PASS = 64;

    // An unbound datagram socket of its own; throws zq_err when it can't be made.
    explicit UDPAnnex(uint8_t marker);
    // A datagram socket bound to the port through the installed protocol.
    UDPAnnex(int port, int timeout, uint8_t marker);
    ~UDPAnnex() override;

    bool doTask() override;
    void name(zq_str& out) override;
    bool wantsWrite() override { return sendQueue.count() > 0; }

    // Called for each accepted datagram with a reader that stands at the opcode and
    // ends with the datagram, and the sender's address.
    virtual void handleDatagram(zq_file* datagram, zq_address* sender) = 0;

    // Queues a datagram (the annex owns it from then on).
    void queue(UDPPacket* packet);
    int queuedCount() { return sendQueue.count(); }

protected:
    void readAll();
    void writeToSocket();

    uint8_t buffer[BUFFER_SIZE];
    LLsafe sendQueue;
    uint8_t marker;
};
