// Feeds arbitrary bytes to a peer connection as its first packet (opcode first),
// or as a later packet when the first input byte is odd, the way the socket pool
// hands over a received packet, and checks what the handshake leaves behind.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/CoreOptions.h"
#include "download/peer/ClientPool.h"
#include "download/peer/HelloChecksum.h"
#include "download/peer/Peer.h"
#include "download/peer/PeerOpcode.h"
#include "net/TCPPacket.h"
#include "zqmin/file/zq_file.h"

namespace {

void check(bool holds) {
    if (!holds) abort();
}

class FuzzPeer : public Peer {
public:
    FuzzPeer() : Peer(nullptr) {}
    int queuedPackets() { return sendQueue.count(); }
};

// Counts the registrations the program's client pool reports.
class FuzzPool : public PeerEventHandler {
public:
    FuzzPool() { g_clientPool.addListener(this); }
    ~FuzzPool() { g_clientPool.removeListener(this); }
    void newPeer(Peer*) override { added++; }
    int added = 0;
};

bool setUp() {
    g_coreOptions.newIdentity();
    g_coreOptions.setUserName("fuzz");
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = setUp();
    (void)ready;
    if (size < 2 || size > (1 << 20)) return 0;
    bool later = data[0] & 1;
    // A private copy, so that reading past the packet shows at its end.
    std::vector<uint8_t> payload(data + 1, data + size);
    zq_ram_file_class in(payload.data(), static_cast<int>(payload.size()), 0);

    FuzzPool pool;
    {
        FuzzPeer peer;
        int opcode = in.read_8();
        bool kept = later ? peer.processPacket(opcode, &in) : peer.processFirstPacket(opcode, &in);
        check(in.tell() <= in.size());
        check(peer.getUser()->verified == 0 || peer.getUser()->verified == 1);
        check(peer.getIdleTime() == 1);
        bool handshake = opcode == ICLT_HELLO_ANSWER || (opcode == ICLT_HELLO && !later);
        if (handshake) {
            // Kept exactly when registered; only an accepted hello is answered.
            check(kept == (pool.added == 1));
            if (!kept) check(peer.queuedPackets() == 0);
            if (kept && opcode == ICLT_HELLO) check(peer.queuedPackets() >= 1);
        } else {
            // Later packets of other kinds go to the message handling (which
            // may close on a message that runs past its packet); a first packet
            // of another kind ends the connection.
            check(pool.added == 0);
            if (!later) check(!kept);
        }
        // A kept record is a small one.
        if (handshake && kept) check(static_cast<uint32_t>(peer.getUser()->tagCount()) <= UserMeta::MAX_WIRE_TAGS);
        zq_str text;
        peer.name(text);
        peer.displayName(text);
        // The name as shown holds no control character.
        for (const char* c = text.c_str(); c && *c; c++) check(static_cast<unsigned char>(*c) >= 0x20 && *c != 0x7F);
    }
    return 0;
}
