#pragma once
#include <cstdint>
#include "common/thread/Pacer.h"
#include "net/TCPConnection.h"
#include "server/ServerMeta.h"

class ConnectPool;
class FileList;
class Search;
class SessionGateway;
class SessionPool;
class SessionTransfers;
class TCPPacket;
class UniqueID;

// The one TCP session with the current index server: logs in with the own user
// record, takes the client ID the server assigns, publishes the shared files,
// sends searches, source and callback requests, and hands what the server sends
// to the pool, the gateway and the transfer side.
//
// Every integer on the wire is little-endian; a string is a u16 length and its
// bytes. Handlers, senders and onConnected run on the core thread; the
// destructor runs there or on the connect thread of a failed attempt.
class MainServer : public TCPConnection {
public:
    // Client to server.
    static constexpr int SRV_LOGIN = 0x01;
    static constexpr int SRV_GET_SERVER_LIST = 0x14;
    static constexpr int SRV_OFFER_FILES = 0x15;
    static constexpr int SRV_SEARCH = 0x16;
    static constexpr int SRV_GET_SOURCES = 0x19;
    static constexpr int SRV_SEARCH_ALT = 0x1A;
    static constexpr int SRV_CALLBACK_REQUEST = 0x1C;
    static constexpr int SRV_MORE_RESULTS = 0x21;
    // Server to client.
    static constexpr int SRV_BAD_PROTOCOL = 0x05;
    static constexpr int SRV_SERVER_LIST = 0x32;
    static constexpr int SRV_SEARCH_RESULTS = 0x33;
    // Results of one answer to a search that are kept (each answer replaces the
    // last): the first ones in the server's order, as many as a search by
    // datagram keeps (ServerPool::MAX_UDP_RESULTS_PER_SEARCH).
    static constexpr uint32_t MAX_RESULTS_PER_ANSWER = 1000;
    static constexpr int SRV_STATUS = 0x34;
    static constexpr int SRV_CALLBACK_REQUESTED = 0x35;
    static constexpr int SRV_CALLBACK_FAILED = 0x36;
    static constexpr int SRV_MESSAGE = 0x38;
    static constexpr int SRV_IGNORED_3E = 0x3E;
    static constexpr int SRV_IGNORED_3F = 0x3F;
    static constexpr int SRV_ID_CHANGE = 0x40;
    static constexpr int SRV_SERVER_IDENT = 0x41;
    static constexpr int SRV_FOUND_SOURCES = 0x42;
    static constexpr int SRV_USER_LIST = 0x43;
    // The peer message that tells connected clients our new ID.
    static constexpr int ICLT_CHANGE_ID = 0x4D;

    static constexpr uint8_t MARKER = 0xE3;
    // The "Version" the own record carries in the login only.
    static constexpr uint32_t LOGIN_VERSION = 61;
    // Characters of a server text that are kept.
    static constexpr int MAX_MESSAGE = 200;
    // Callback requests are carried out at most one per CALLBACK_SPACING_MS,
    // CALLBACK_BURST at once; further ones are dropped.
    static constexpr int64_t CALLBACK_SPACING_MS = 1000;
    static constexpr int CALLBACK_BURST = 4;

    // A session to the record's address; the record is copied.
    MainServer(ServerMeta* record, SessionPool& pool, SessionGateway& gateway, SessionTransfers& transfers);
    ~MainServer() override;

    // Hands the session to the connect pool. When the pool refuses it (an attempt
    // to that address is pending) it is deleted at once without reporting to the
    // session pool, whose lock the caller may hold. False when refused.
    static bool connectQuietly(ConnectPool* connector, MainServer* session);
    // The peer message that tells a client our client ID and our server's IPv4.
    static TCPPacket* makeChangeIdPacket(uint32_t clientId, uint32_t serverIp);

    void name(zq_str& out) override { out = "MainServer"; }
    bool processPacket(int opcode, zq_file* packet) override { return handlePacket(opcode, packet); }
    void onConnected() override;

    // One message from the server; false ends the session.
    bool handlePacket(int opcode, zq_file* in);

    void sendGetSources(const UniqueID& fileHash);
    void sendCallbackRequest(uint32_t clientId);
    // Nothing is sent for an empty list.
    void sendOfferFiles(FileList* files);
    void sendSearch(Search* search);
    void sendSearchAlt(Search* search);
    void sendMoreResults();

    ServerMeta* getServer() { return &server; }
    bool isLoggedIn() const { return loggedIn != 0; }

private:
    void sendEmpty(int opcode);
    void sendSearchAs(int opcode, Search* search);
    bool handleServerList(zq_file* in);
    bool handleSearchResults(zq_file* in);
    bool handleStatus(zq_file* in);
    bool handleCallbackRequested(zq_file* in);
    bool handleCallbackFailed(zq_file* in);
    bool handleMessage(zq_file* in);
    bool handleIgnored3E(zq_file* in);
    bool handleIgnored3F(zq_file* in);
    bool handleIdChange(zq_file* in);
    bool handleServerIdent(zq_file* in);
    bool handleFoundSources(zq_file* in);
    bool handleUserList(zq_file* in);

    ServerMeta server;
    uint8_t loggedIn;
    Pacer callbackPacer{CALLBACK_SPACING_MS, CALLBACK_BURST};
    SessionPool& pool;
    SessionGateway& gateway;
    SessionTransfers& transfers;
};
