#include "server/ExServerAnnex.h"

#include <memory>
#include <vector>

#include "common/digest/UniqueID.h"
#include "common/records/FileMeta.h"
#include "common/records/UserMeta.h"
#include "net/CoreThread.h"
#include "core/NetworkGateway.h"
#include "common/output/UIGateway.h"
#include "net/UDPPacket.h"
#include "server/FoundSources.h"
#include "server/Search.h"
#include "server/ServerGateway.h"
#include "server/ServerPool.h"
#include "server/SessionTransfers.h"
#include "transfer/TransferOptions.h"
#include "zqmin/error/zq_error.h"
#include "zqmin/net/zq_address.h"

namespace {

int64_t bytesLeft(zq_file* in) { return in->size() - in->tell(); }

constexpr int STATUS_BODY = 12;      // challenge, users, files
constexpr int CALLBACK_FAILED_BODY = 4;

}  // namespace

ExServerAnnex::ExServerAnnex(ServerGateway& gateway, SessionTransfers& transfers, Clock clock)
    : UDPAnnex(MARKER), gateway(gateway), transfers(transfers), pool(nullptr), clock(std::move(clock)) {
    if (!this->clock) this->clock = [] { return static_cast<uint32_t>(g_coreThread.msSinceStart()); };
}

ExServerAnnex::~ExServerAnnex() {}

// ---- senders -------------------------------------------------------------------

UDPPacket* ExServerAnnex::start(int payload, int opcode, uint32_t ip, uint32_t port) {
    // A TCP port this close to the top has no UDP port above it; sending to the
    // wrapped-round port would reach some other service.
    if (port == 0 || port + UDP_PORT_OFFSET > 0xFFFF) return nullptr;
    UDPPacket* packet = new UDPPacket(payload, ip, static_cast<int>(port + UDP_PORT_OFFSET), MARKER);
    packet->getStream()->write_8(static_cast<uint8_t>(opcode));
    return packet;
}

uint32_t ExServerAnnex::sendStatusRequest(uint32_t ip, uint32_t port) {
    uint32_t challenge = clock();
    UDPPacket* packet = start(5, SRVUDP_STATUS_REQUEST, ip, port);
    if (!packet) return challenge;
    packet->getStream()->write_32(challenge);
    queue(packet);
    return challenge;
}

void ExServerAnnex::sendSearchAs(int opcode, Search* search, uint32_t ip, uint32_t port) {
    int size = search ? search->wireSize() : 0;
    UDPPacket* packet = start(size + 1, opcode, ip, port);
    if (!packet) return;
    if (size > 0) search->write(packet->getStream());
    queue(packet);
}

void ExServerAnnex::sendSearch(Search* search, uint32_t ip, uint32_t port) {
    sendSearchAs(SRVUDP_SEARCH, search, ip, port);
}

void ExServerAnnex::sendSearchAlt(Search* search, uint32_t ip, uint32_t port) {
    sendSearchAs(SRVUDP_SEARCH_ALT, search, ip, port);
}

void ExServerAnnex::sendGetSources(const UniqueID& fileHash, uint32_t ip, uint32_t port) {
    UDPPacket* packet = start(17, SRVUDP_GET_SOURCES, ip, port);
    if (!packet) return;
    fileHash.write(packet->getStream());
    queue(packet);
}

void ExServerAnnex::sendCallbackRequest(uint32_t clientId, uint32_t ip, uint32_t port) {
    UDPPacket* packet = start(11, SRVUDP_CALLBACK_REQUEST, ip, port);
    if (!packet) return;
    zq_file* out = packet->getStream();
    out->write_32(g_networkGateway ? g_networkGateway->getOwnId() : 0);
    out->write_16(static_cast<uint16_t>(g_transferOptions.getPort()));
    out->write_32(clientId);
    queue(packet);
}

// ---- received datagrams --------------------------------------------------------

void ExServerAnnex::handleDatagram(zq_file* in, zq_address* sender) {
    zq_tcpip_address* from = dynamic_cast<zq_tcpip_address*>(sender);
    if (!from || bytesLeft(in) < 1 || from->get_port() < UDP_PORT_OFFSET) return;
    uint32_t ip = from->ip();
    // The answering UDP port is the server's TCP port + 4.
    uint32_t serverPort = static_cast<uint32_t>(from->get_port() - UDP_PORT_OFFSET);
    // Only a listed server's datagrams are acted on: anyone else could make us
    // dial, list or believe what it likes.
    if (!pool || !pool->isListed(ip, serverPort)) return;
    int opcode = in->read_8();
    switch (opcode) {
    case SRVUDP_STATUS: handleStatus(in, ip, serverPort); break;
    case SRVUDP_SEARCH_RESULT: handleSearchResult(in, ip, serverPort); break;
    case SRVUDP_FOUND_SOURCES: handleFoundSources(in, ip, serverPort); break;
    case SRVUDP_CALLBACK_FAILED: handleCallbackFailed(in, ip); break;
    default:
        if (g_uiGateway) g_uiGateway->verbosePrint("ExServer Unknown Msg: %d\n", opcode);
        break;
    }
}

void ExServerAnnex::handleStatus(zq_file* in, uint32_t ip, uint32_t serverPort) {
    if (bytesLeft(in) < STATUS_BODY) return;
    uint32_t challenge = in->read_32();
    uint32_t users = in->read_32();
    uint32_t files = in->read_32();
    // The challenge is our own clock echoed; the entry takes the answer only when
    // it echoes the request last sent, so the difference is that round trip.
    uint32_t roundTrip = clock() - challenge;
    if (pool) pool->serverStatus(ip, serverPort, challenge, roundTrip, users, files);
}

void ExServerAnnex::handleSearchResult(zq_file* in, uint32_t ip, uint32_t serverPort) {
    // Only for a search we sent this server, and only so many per search.
    if (!pool || !pool->takeUdpResult(ip, serverPort)) return;
    auto result = std::make_unique<FileMeta>();
    bool good = false;
    try {
        good = result->fromNetwork(in);
    } catch (zq_err&) {
        good = false;
    }
    if (good) gateway.gotUdpResult(result.release());
}

void ExServerAnnex::handleFoundSources(zq_file* in, uint32_t ip, uint32_t serverPort) {
    FoundSources found;
    // A list that does not add up is dropped whole.
    if (!found.read(in)) return;
    // Only a server on this host may name sources on this host.
    found.dropUnusable(g_networkGateway ? g_networkGateway->getOwnId() : 0,
                       g_networkGateway ? g_networkGateway->getOwnPort() : 0, ServerPool::isLoopback(ip));
    std::vector<std::unique_ptr<UserMeta>> owned;
    found.toUsers(ip, static_cast<uint16_t>(serverPort), owned);
    std::vector<UserMeta*> users;
    for (auto& user : owned) users.push_back(user.get());
    transfers.addSources(found.fileHash, users);
}

void ExServerAnnex::handleCallbackFailed(zq_file* in, uint32_t ip) {
    if (bytesLeft(in) < CALLBACK_FAILED_BODY) return;
    uint32_t clientId = in->read_32();
    transfers.datagramCallbackFailed(ip, clientId);
}
