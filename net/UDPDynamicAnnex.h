#pragma once
#include "net/UDPAnnex.h"

class UDPDynamicAnnex;

// A handler of one datagram opcode.
typedef void (*UDPDatagramHandler)(int opcode, UDPDynamicAnnex* annex, zq_file* datagram, zq_address* sender);

// An annex bound to a port that dispatches datagrams by opcode to a table of 256
// handlers; datagrams without a handler are ignored.
class UDPDynamicAnnex : public UDPAnnex {
public:
    UDPDynamicAnnex(int port, int timeout, uint8_t marker);
    void setHandler(int opcode, UDPDatagramHandler handler);
    void handleDatagram(zq_file* datagram, zq_address* sender) override;

private:
    UDPDatagramHandler handlers[256];
};
