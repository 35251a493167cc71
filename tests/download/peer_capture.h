#pragma once
// A peer connection without a socket whose queued packets a test reads back,
// and which takes packets as the socket pool hands them over.
#include <cstdint>
#include <vector>

#include "common/list/LL.h"
#include "download/peer/Peer.h"
#include "net/TCPPacket.h"
#include "zqmin/file/zq_file.h"

using Bytes = std::vector<uint8_t>;

class CapturePeer : public Peer {
public:
    CapturePeer(uint32_t ip = 0x0100007F, int port = 4662) : Peer(ip, port, true) {}
    // Every queued packet whole (marker, length, opcode, body); a close mark is empty.
    std::vector<Bytes> sent() {
        std::vector<Bytes> out;
        LLsafe::Guard queue(sendQueue);
        for (LLNode* n = nullptr; void* p = queue.next(n);) {
            TCPPacket* packet = static_cast<TCPPacket*>(p);
            if (packet->isClose())
                out.push_back(Bytes{});
            else
                out.emplace_back(packet->data(), packet->data() + packet->getSize());
        }
        return out;
    }
    void clearSent() {
        while (TCPPacket* packet = static_cast<TCPPacket*>(sendQueue.removeAt(0))) delete packet;
    }
    // One packet after the handshake: opcode, then the body.
    bool feed(const Bytes& payload) {
        Bytes copy = payload;
        zq_ram_file_class in(copy.empty() ? nullptr : copy.data(), static_cast<int>(copy.size()), 0);
        int opcode = in.read_8();
        return processPacket(opcode, &in);
    }
    void setPr(uint32_t value) { pr = value; }
};

// The little-endian byte forms a test builds packets from.
inline void put8(Bytes& b, uint8_t v) { b.push_back(v); }
inline void put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline uint32_t get32(const Bytes& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
