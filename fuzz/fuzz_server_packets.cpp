// Every message an index server can send to the session, read from arbitrary
// bytes: the first byte picks the opcode, the rest is the body. A handler either
// keeps or ends the session or raises the library's read error (which ends the
// connection); nothing is read past the body, and whatever reaches the pool, the
// gateway or the transfer side holds no more than the body's bytes can carry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/records/FileList.h"
#include "common/records/UserList.h"
#include "common/records/UserMeta.h"
#include "core/MessageQ.h"
#include "net/TCPPacket.h"
#include "record_fuzz_support.h"
#include "server/MainServer.h"
#include "server/ServerMeta.h"
#include "server/SessionGateway.h"
#include "server/SessionPool.h"
#include "server/SessionTransfers.h"
#include "zqmin/error/zq_error.h"

namespace {

const int kOpcodes[] = {0x05, 0x32, 0x33, 0x34, 0x35, 0x36, 0x38, 0x3E, 0x3F, 0x40, 0x41, 0x42, 0x43, 0x37, 0x99};

class Host final : public SessionPool, public SessionGateway, public SessionTransfers, public MessageHandler {
public:
    size_t bodySize = 0;

    void setSession(MainServer*) override {}
    void loggedIn(MainServer*) override {}
    void sessionEnded(MainServer*) override {}
    void connectFailed(uint32_t, uint32_t) override {}
    void addServer(uint32_t, uint16_t) override { ++servers; }
    void updateServer(ServerMeta* record) override { fuzzCheck(record != nullptr); }
    void connected(const char* name) override { fuzzCheck(name != nullptr); }
    void serverStatus(uint32_t, uint32_t) override {}
    void gotResults(FileList* list, bool) override {
        // A file record on the wire takes at least 26 bytes.
        fuzzCheck(static_cast<size_t>(list->count()) * 26 <= bodySize);
        list->deleteAll();
        delete list;
    }
    void gotUserList(UserList* list) override {
        fuzzCheck(static_cast<size_t>(list->count()) * 26 <= bodySize);
        list->deleteAll();
        delete list;
    }
    void callbackFailed(uint32_t, uint32_t) override {}
    int connectToUser(UserMeta* user, bool, TCPConnection**) override {
        fuzzCheck(user->clientId >= 16777216u);
        return 1;
    }
    void sendChangeId(TCPConnection*) override {}
    void broadcast(TCPPacket* packet) override { delete packet; }
    bool addSources(const UniqueID&, const std::vector<UserMeta*>& users) override {
        fuzzCheck(users.size() * 6 + 17 <= bodySize);
        return true;
    }
    bool isDownloading(const UniqueID&) override { return true; }
    void handle(Message*) override {}

    size_t servers = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > k_fuzzMaxInput) return 0;
    static Host host;
    g_messageQ.setHandler(&host, MSG_PUBLISH);
    int opcode = kOpcodes[data[0] % (sizeof kOpcodes / sizeof kOpcodes[0])];
    host.bodySize = size - 1;
    host.servers = 0;
    ServerMeta record;
    record.ip = 0x0100007F;
    record.port = 4661;
    {
        MainServer session(&record, host, host, host);
        FuzzReader body(data + 1, size - 1);
        try {
            session.handlePacket(opcode, body.get());
        } catch (zq_err&) {
            // A body cut short: the connection layer ends the session.
        }
        fuzzCheck(body.position() <= static_cast<int64_t>(size - 1));
        fuzzCheck(host.servers * 6 + 1 <= size - 1 || host.servers == 0);
    }
    while (g_messageQ.pending() > 0) g_messageQ.run(0);
    return 0;
}
