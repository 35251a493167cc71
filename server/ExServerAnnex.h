#pragma once
#include <cstdint>
#include <functional>

#include "net/UDPAnnex.h"
#include "server/ServerDatagrams.h"

class ServerGateway;
class ServerPool;
class SessionTransfers;
class zq_address;

// The one unbound datagram socket of the index-server side: status pings,
// extended searches, source and callback requests to listed servers, and their
// answers. A datagram goes to the server's IPv4 and its TCP port + 4; an answer
// from port p belongs to the server listed with TCP port p - 4.
//
// The senders only append to the locked send queue; the socket pool's pass sends
// and receives, so handleDatagram runs on the core thread.
class ExServerAnnex : public UDPAnnex, public ServerDatagrams {
public:
    static constexpr uint8_t MARKER = 0xE3;
    static constexpr int UDP_PORT_OFFSET = 4;

    // Client to server.
    static constexpr int SRVUDP_STATUS_REQUEST = 0x96;
    static constexpr int SRVUDP_SEARCH = 0x98;
    static constexpr int SRVUDP_GET_SOURCES = 0x9A;
    static constexpr int SRVUDP_CALLBACK_REQUEST = 0x9C;
    static constexpr int SRVUDP_SEARCH_ALT = 0x9D;
    // Server to client.
    static constexpr int SRVUDP_STATUS = 0x97;
    static constexpr int SRVUDP_SEARCH_RESULT = 0x99;
    static constexpr int SRVUDP_FOUND_SOURCES = 0x9B;
    static constexpr int SRVUDP_CALLBACK_FAILED = 0x9E;

    // Milliseconds since the core started: the challenge of a status request and
    // the clock its answer is measured against.
    using Clock = std::function<uint32_t()>;

    // Throws zq_err when the socket can't be made. A null clock reads the core
    // thread's.
    ExServerAnnex(ServerGateway& gateway, SessionTransfers& transfers, Clock clock = nullptr);
    ~ExServerAnnex() override;

    // The pool whose list the status answers update (it is made after the annex,
    // which it sends through); null: answers are dropped.
    void setPool(ServerPool* pool) { this->pool = pool; }

    // Acted on only when the sender is a listed server's UDP address.
    void handleDatagram(zq_file* datagram, zq_address* sender) override;

    // ServerDatagrams
    uint32_t sendStatusRequest(uint32_t ip, uint32_t port) override;
    void sendSearch(Search* search, uint32_t ip, uint32_t port) override;
    void sendSearchAlt(Search* search, uint32_t ip, uint32_t port) override;
    void sendGetSources(const UniqueID& fileHash, uint32_t ip, uint32_t port) override;
    void sendCallbackRequest(uint32_t clientId, uint32_t ip, uint32_t port) override;

private:
    // A new datagram of that payload (opcode and body) to the server's UDP port,
    // opcode written; null when the server's TCP port leaves no UDP port.
    UDPPacket* start(int payload, int opcode, uint32_t ip, uint32_t port);
    void sendSearchAs(int opcode, Search* search, uint32_t ip, uint32_t port);
    void handleStatus(zq_file* in, uint32_t ip, uint32_t serverPort);
    void handleSearchResult(zq_file* in, uint32_t ip, uint32_t serverPort);
    void handleFoundSources(zq_file* in, uint32_t ip, uint32_t serverPort);
    void handleCallbackFailed(zq_file* in, uint32_t ip);

    ServerGateway& gateway;
    SessionTransfers& transfers;
    ServerPool* pool;
    Clock clock;
};
