#pragma once
#include <cstdint>

class UniqueID;

// How a source request leaves the client: over the session with the current
// server, or as a datagram to another listed server. The server pool provides
// it, since it owns both the session and the UDP annex.
class SourceRequestSender {
public:
    // True while a session with a current server exists.
    virtual bool hasSession() = 0;
    // True when the session's connection goes to this IPv4 (memory byte order)
    // and TCP port.
    virtual bool isSessionServer(uint32_t ip, uint32_t port) = 0;
    // SRV_GET_SOURCES on the session.
    virtual void sendGetSources(const UniqueID& fileHash) = 0;
    // SRVUDP_GET_SOURCES to the server with this IPv4 and TCP port.
    virtual void sendUdpGetSources(const UniqueID& fileHash, uint32_t ip, uint32_t port) = 0;

protected:
    ~SourceRequestSender() {}
};
