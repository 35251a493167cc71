#pragma once
#include <cstdint>

#include "zqmin/file/zq_file.h"

class zq_socket;

// A buffer a packet borrows from its builder instead of allocating one: the
// builder writes every byte of the packet, and takes the buffer back (with
// takeBuffer) for its next packet once this one is sent or dropped.
struct PacketBuffer {
    char* data = nullptr;
    int capacity = 0;
};

// A packet buffer: a memory stream over a heap buffer that grows in steps of 1024
// bytes when written past its end.
class Packet {
public:
    explicit Packet(int size);
    virtual ~Packet();
    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;

    virtual Packet* clone() { return nullptr; }
    // Move bytes between the socket and the packet: 0 more to come, 1 complete,
    // 2 failed. bytes receives the count moved.
    virtual int read(zq_socket* socket, int* bytes) { (void)socket; *bytes = 0; return 0; }
    virtual int write(zq_socket* socket, int* bytes) { (void)socket; *bytes = 0; return 0; }
    // Called once the packet has gone out.
    virtual void onSent() {}

    zq_file* getStream() { return &stream; }
    int getSize() const { return size; }
    // The memory this packet holds while it waits: its buffer as allocated (not
    // its size on the wire) and BOOKKEEPING_BYTES for the object, the queue's
    // node and the allocator's own headers.
    int64_t heldBytes() const { return static_cast<int64_t>(stream.get_capacity()) + BOOKKEEPING_BYTES; }
    // What deleting the packet gives back to the allocator: a borrowed buffer
    // goes back to its builder instead.
    int64_t freedBytes() const { return borrowed ? BOOKKEEPING_BYTES : heldBytes(); }
    static constexpr int64_t BOOKKEEPING_BYTES = 128;
    char* data() { return stream.buffer(); }

protected:
    // A packet of size bytes in a borrowed buffer of at least that capacity,
    // not filled: the builder writes all of it. The stream does not grow.
    Packet(int size, PacketBuffer buffer);
    // Hands a borrowed buffer back (once; empty afterwards and for an owned
    // one): the packet holds no bytes from then on.
    PacketBuffer takeBuffer();

    int size;
    zq_ram_file_class stream;

private:
    bool borrowed = false;
};
