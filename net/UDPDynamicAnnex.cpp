/*
 * Routes each datagram to the function registered for its opcode byte; setHandler ignores opcodes
 * outside 0 to 255, and setting null turns an opcode off again.
 */
#include "net/UDPDynamicAnnex.h"

#include "zqmin/file/zq_file.h"

UDPDynamicAnnex::UDPDynamicAnnex(int port, int timeout, uint8_t marker) : UDPAnnex(port, timeout, marker) {
    for (int i = 0; i < 256; i++) handlers[i] = nullptr;
}

void UDPDynamicAnnex::setHandler(int opcode, UDPDatagramHandler handler) {
    if (opcode >= 0 && opcode < 256) handlers[opcode] = handler;
}

void UDPDynamicAnnex::handleDatagram(zq_file* datagram, zq_address* sender) {
    int opcode = datagram->read_8();
    if (handlers[opcode]) handlers[opcode](opcode, this, datagram, sender);
}
