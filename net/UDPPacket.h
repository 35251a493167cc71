#pragma once
#include "net/Packet.h"

class zq_address;

// An outgoing datagram: marker byte, then the opcode and arguments that the caller
// writes through the stream.
class UDPPacket : public Packet {
public:
    // A datagram of length + 1 bytes to the numeric address (memory order) and port.
    UDPPacket(int length, uint32_t ip, int port, uint8_t marker);
    // The same to a copy of the destination.
    UDPPacket(int length, zq_address* destination, uint8_t marker);
    ~UDPPacket() override;
    // One send of the whole datagram: 1 when every byte went, else 2.
    int write(zq_socket* socket, int* bytes) override;
    zq_address* getDestination() { return destination; }

private:
    zq_address* destination;
};
