// The datagrams index servers send to the UDP annex, read from arbitrary bytes
// after the marker: a body too short for its fields is dropped, a found-sources
// list never yields more sources than its bytes carry, every source is known
// through the sender's server, and nothing read is leaked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/records/UserMeta.h"
#include "core/MessageQ.h"
#include "net/TCPPacket.h"
#include "server/ExServerAnnex.h"
#include "server/ServerGateway.h"
#include "server/ServerPool.h"
#include "server/ServerSettings.h"
#include "server/SessionDialer.h"
#include "server/SessionTransfers.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/net/zq_address.h"

namespace {

constexpr uint32_t kSender = 0x0500000A;  // 10.0.0.5
constexpr int kUdpPort = 4665;

class CheckingTransfers : public SessionTransfers {
public:
    size_t bodySize = 0;
    void callbackFailed(uint32_t serverIp, uint32_t) override {
        if (serverIp != kSender) abort();
    }
    int connectToUser(UserMeta*, bool, TCPConnection**) override { return 3; }
    void sendChangeId(TCPConnection*) override {}
    void broadcast(TCPPacket* packet) override { delete packet; }
    bool addSources(const UniqueID&, const std::vector<UserMeta*>& users) override {
        // Opcode, hash, count, then six bytes per entry.
        if (1 + 16 + 1 + users.size() * 6 > bodySize) abort();
        for (UserMeta* u : users)
            if (u->serverIp != kSender || u->serverPort != kUdpPort - 4) abort();
        return true;
    }
    bool isDownloading(const UniqueID&) override { return true; }
};

class NoDialer : public SessionDialer {
public:
    bool dial(ServerMeta*, SessionPool&) override { return false; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static MessageQ queue;
    static ServerSettings settings;
    static NoDialer dialer;
    static CheckingTransfers transfers;
    static ServerGateway gateway;
    static ExServerAnnex* annex = nullptr;
    static ServerPool* pool = nullptr;
    if (!annex) {
        annex = new ExServerAnnex(gateway, transfers, [] { return 5000u; });
        pool = new ServerPool(settings, queue, dialer, annex, nullptr);
        pool->addServerEntry(kSender, kUdpPort - 4);
        annex->setPool(pool);
    }
    if (size > static_cast<size_t>(UDPAnnex::BUFFER_SIZE) - 1) return 0;
    std::vector<uint8_t> datagram(1, 0xE3);
    datagram.insert(datagram.end(), data, data + size);
    transfers.bodySize = size;
    zq_ram_file_class in(datagram.data(), static_cast<int>(datagram.size()), 0);
    in.seek(1);
    zq_tcpip_address sender(kSender, kUdpPort);
    annex->handleDatagram(&in, &sender);
    return 0;
}
