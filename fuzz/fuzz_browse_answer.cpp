// Feeds arbitrary bytes to a peer connection as a browse answer (directory
// list, file list, "no shared files") or a private message (or its refusal),
// the way the socket pool hands over a received packet, with the program's
// friend list and message pool behind it; then shows what the friend list
// cached, as the console would.
#include <cstdint>
#include <cstdlib>

#include "common/records/FileList.h"
#include "core/CoreOptions.h"
#include "fuzz/quiet_ui.h"
#include "fuzz/record_fuzz_support.h"
#include "download/peer/Peer.h"
#include "download/peer/PeerOpcode.h"
#include "transfer/FriendList.h"
#include "transfer/MessagePool.h"
#include "transfer/TransferOptions.h"

namespace {

class FuzzPeer : public Peer {
public:
    FuzzPeer() : Peer(0x0200007F, 4662, false) {
        user.clientId = 0x0200007F;
        user.port = 4662;
        for (int i = 0; i < 16; i++) user.userHash.data[i] = static_cast<unsigned char>(i + 1);
        user.setName("fuzz peer");
    }
};

const int OPCODES[] = {ICLT_SHARED_DIR_LIST, ICLT_SHARED_FILE_LIST, ICLT_NO_SHARED_FILES, ICLT_MESSAGE,
                       ICLT_MESSAGE_REFUSED};

bool setUp() {
    g_coreOptions.newIdentity();
    g_coreOptions.setUserName("fuzz");
    g_coreOptions.setOwnId(0x0100007F);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = setUp();
    static FuzzQuietUI quiet;
    (void)ready;
    g_uiGateway = &quiet;
    if (size < 1 || size > k_fuzzMaxInput) return 0;
    int opcode = OPCODES[(data[0] & 0x0F) % 5];
    bool befriended = data[0] & 0x10;
    g_transferOptions.setPmAllow((data[0] >> 5) & 3);
    FuzzReader in(data + 1, size - 1);

    g_friendList.clear();
    {
        FuzzPeer peer;
        if (befriended) g_friendList.addFriend(peer.getUser());
        peer.processPacket(opcode, in.get());
        fuzzCheck(in.position() <= static_cast<int64_t>(size - 1));
        g_messagePool.peerGone(&peer);
        FriendCache* entry = g_friendList.findFriend(peer.getUser());
        if (entry) {
            // Each name took at least its two length bytes and was cut to the limit.
            fuzzCheck(static_cast<size_t>(entry->dirCount()) * 2 <= size);
            for (int d = 1; d <= entry->dirCount(); d++) {
                FriendCacheDir* directory = entry->dirAt(d);
                fuzzCheck(zq_strlen(directory->getName()) <= Peer::MAX_DIRECTORY);
                directory->printFiles();
            }
            entry->printDirs();
        }
    }
    g_friendList.clear();
    return 0;
}
