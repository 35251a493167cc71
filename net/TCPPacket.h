#pragma once
#include "net/Packet.h"

// An outgoing framed packet: marker byte, u32 little-endian length L (counting the
// opcode), then the opcode and arguments that the caller writes through the stream.
class TCPPacket : public Packet {
public:
    static const int HEADER_SIZE = 5;

    // A packet of length + 5 bytes; the stream stands after the header.
    TCPPacket(int length, uint8_t marker, bool close = false);
    // The same in a borrowed buffer of at least length + 5 bytes, of which only
    // the header is written here: the builder writes the rest, every byte of it.
    TCPPacket(int length, uint8_t marker, PacketBuffer buffer);
    Packet* clone() override;
    int write(zq_socket* socket, int* bytes) override;

    // For a packet written longer than announced: the size becomes the bytes
    // written and the length field is rewritten to match. The buffer is cut to
    // the bytes written.
    void fixLength();
    bool isClose() const { return closeFlag; }
    int getBytesSent() const { return bytesSent; }

private:
    int bytesSent;
    bool closeFlag;
};
