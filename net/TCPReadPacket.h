#pragma once
#include "net/Packet.h"

// An incoming framed packet, read in steps as bytes arrive.
//
// The announced length is checked before anything is held for it: 0 (no opcode)
// and lengths above MAX_LENGTH fail the packet. The body buffer grows only as
// bytes arrive, at most GROW_STEP bytes ahead of them, so a lying length costs
// nothing.
class TCPReadPacket : public Packet {
public:
    // The largest length accepted. The largest packets the program's protocols
    // send (search results, shared-file lists, server lists) stay well below 1 MiB;
    // a peer announcing more is broken or hostile and is dropped.
    static constexpr uint32_t MAX_LENGTH = 8 * 1024 * 1024;
    // The body buffer is never more than GROW_STEP ahead of the bytes that
    // arrived: it starts at FIRST_GROW_STEP and grows by what it holds already,
    // at least FIRST_GROW_STEP and at most GROW_STEP at a time.
    static constexpr int FIRST_GROW_STEP = 4096;
    static constexpr int GROW_STEP = 64 * 1024;
    // A body of at most this many bytes (a data block of 10,240 bytes with its
    // head among them) is held whole from the start, so that it arrives in one
    // read instead of three; a peer that announces one and sends nothing holds
    // this much at most.
    static constexpr uint32_t WHOLE_BODY_BYTES = 16 * 1024;

    explicit TCPReadPacket(uint8_t marker);
    // 0 more to come, 1 a packet is complete, 2 failed (error, end of stream,
    // wrong marker, bad length). bytes: the body bytes received by this call.
    int read(zq_socket* socket, int* bytes) override;
    void reset();
    // The largest length the next packets may announce (at most MAX_LENGTH); a
    // longer one fails the packet before a byte of its body is read.
    void setLimit(uint32_t most) { limit = most < MAX_LENGTH ? most : MAX_LENGTH; }
    // Whether the last failure was a length above that limit.
    bool failedTooLong() const { return tooLong; }

    // The completed packet's body (opcode first), positioned at its start.
    zq_file* body() { return &stream; }
    uint32_t length() const { return announced; }
    int capacity() const { return held; }

private:
    int readHeader(zq_socket* socket);
    int readBody(zq_socket* socket, int* bytes);

    uint8_t header[5];
    int headerRead;
    uint8_t marker;
    uint32_t announced;
    uint32_t bodyRead;
    int held;
    uint32_t limit = MAX_LENGTH;
    bool tooLong = false;
};
