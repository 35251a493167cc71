// Drives an upload with any sequence of requested ranges (and measured speeds)
// over a small in-memory file: every block sent must lie inside the file, carry
// exactly its announced bytes, match the file's content, stay within the block
// cap and one part, and nothing may be allocated beyond a block.
#include <cstdint>
#include <cstring>
#include <vector>

#include "download/peer/Peer.h"
#include "net/TCPPacket.h"
#include "transfer/Upload.h"
#include "zqmin/file/zq_file.h"

namespace {

// A connection that is never dialled; the test looks at what is queued on it.
class QueuePeer : public Peer {
public:
    QueuePeer() : Peer(0x0100007F, 4662, true) { user.verified = 1; }
    ~QueuePeer() override { drain(); }
    TCPPacket* take() {
        TCPPacket* p = static_cast<TCPPacket*>(sendQueue.get(0));
        if (p) sendQueue.remove(p);
        return p;
    }
    void drain() {
        while (TCPPacket* p = take()) delete p;
    }
};

uint32_t u32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5 || size > 4096) return 0;
    uint32_t fileSize = u32(data) % 20000;
    uint8_t speedByte = data[4];
    data += 5;
    size -= 5;

    std::vector<char> content(fileSize ? fileSize : 1);
    for (uint32_t i = 0; i < fileSize; i++) content[i] = static_cast<char>(i * 7 + 3);
    zq_file* file = new zq_ram_file_class(content.data(), static_cast<int>(fileSize), 0);

    QueuePeer peer;
    Upload* upload = new Upload(file, &peer, "fuzz", nullptr);
    upload->addRef();
    // A measured speed of up to 255 bytes per millisecond sizes the blocks.
    upload->addSentBytes(static_cast<int>(speedByte) * 2001);
    upload->measureSpeed(2001);

    while (size >= 25) {
        uint32_t starts[3] = {u32(data), u32(data + 4), u32(data + 8)};
        uint32_t ends[3] = {u32(data + 12), u32(data + 16), u32(data + 20)};
        // How many full blocks the link took at once before this request.
        for (int grow = data[24] % 16; grow > 0; grow--) upload->noteWrite(upload->getAcceptedSize(), true);
        data += 25;
        size -= 25;
        upload->addRanges(starts, ends);
        // A refused (or already sent) first range never hides a range after it.
        if (upload->getEnd(0) == 0 && (upload->getEnd(1) != 0 || upload->getEnd(2) != 0)) __builtin_trap();
        for (int i = 0; i < 64 && upload->sendBlock(); i++) {
            TCPPacket* packet = peer.take();
            if (!packet) continue;
            const char* bytes = packet->data();
            uint32_t start = u32(reinterpret_cast<const uint8_t*>(bytes) + 5 + 17);
            uint32_t end = u32(reinterpret_cast<const uint8_t*>(bytes) + 5 + 21);
            if (start >= end || end > fileSize) __builtin_trap();
            if (static_cast<uint32_t>(packet->getSize()) != 5 + 25 + (end - start)) __builtin_trap();
            // Never more than the cap, never across a part: one part read gives it.
            if (end - start > static_cast<uint32_t>(Upload::MAX_BLOCK_SIZE)) __builtin_trap();
            if (start / Upload::PART_SIZE != (end - 1) / Upload::PART_SIZE) __builtin_trap();
            if (std::memcmp(bytes + 30, content.data() + start, end - start) != 0) __builtin_trap();
            delete packet;
        }
    }
    peer.drain();
    upload->release();
    return 0;
}
