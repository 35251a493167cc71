// The datagrams index servers send to the UDP annex, read from arbitrary bytes
// after the marker (the first byte chooses the sender): only a listed server's
// datagrams are acted on, a body too short for its fields is dropped, a
// found-sources list never yields more sources than its bytes carry, every
// source is known through the sender's server, a status answer never gives a
// ping beyond the answer limit, and nothing read is leaked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/records/UserMeta.h"
#include "core/MessageQ.h"
#include "net/TCPPacket.h"
#include "server/ExServer.h"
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
    bool listedSender = true;
    void callbackFailed(uint32_t serverIp, uint32_t) override {
        if (serverIp != kSender || !listedSender) abort();
    }
    void datagramCallbackFailed(uint32_t serverIp, uint32_t) override {
        if (serverIp != kSender || !listedSender) abort();
    }
    int connectToUser(UserMeta*, bool, TCPConnection**) override { return 3; }
    void sendChangeId(TCPConnection*) override {}
    void broadcast(TCPPacket* packet) override { delete packet; }
    bool addSources(const UniqueID&, const std::vector<UserMeta*>& users) override {
        if (!listedSender) abort();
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
        // The entry stays however many requests go unanswered.
        settings.servRemove = 0;
        annex = new ExServerAnnex(gateway, transfers, [] { return 5000u; });
        pool = new ServerPool(settings, queue, dialer, annex, nullptr);
        pool->addServerEntry(kSender, kUdpPort - 4);
        annex->setPool(pool);
    }
    if (size < 1 || size > static_cast<size_t>(UDPAnnex::BUFFER_SIZE)) return 0;
    // The listed server's UDP port, its TCP port, another port, another address.
    static const struct {
        uint32_t ip;
        int port;
    } senders[] = {{kSender, kUdpPort}, {kSender, kUdpPort - 4}, {kSender, 2}, {kSender + 0x01000000u, kUdpPort}};
    const auto& from = senders[data[0] % 4];
    transfers.listedSender = data[0] % 4 == 0;
    std::vector<uint8_t> datagram(1, 0xE3);
    datagram.insert(datagram.end(), data + 1, data + size);
    transfers.bodySize = size - 1;
    // The entry has a status request outstanding with the clock's challenge.
    pool->run(ExServer::PING_INTERVAL_MS + 1);
    zq_ram_file_class in(datagram.data(), static_cast<int>(datagram.size()), 0);
    in.seek(1);
    zq_tcpip_address sender(from.ip, from.port);
    annex->handleDatagram(&in, &sender);
    ServerMeta* entry = static_cast<ServerMeta*>(static_cast<Meta*>(pool->getServerList().getList()->get(0)));
    if (!entry || entry->ping < 0 || static_cast<uint32_t>(entry->ping) > ExServer::STATUS_ANSWER_LIMIT_MS) abort();
    return 0;
}
