#pragma once
#include <cstdint>

class Search;
class UniqueID;

// The datagrams the server pool and its list entries send to index servers
// other than (or besides) the current one; the UDP annex of the index-server
// side provides them. Each goes to the server's IPv4 (memory byte order) and
// its TCP port + 4. Core thread.
class ServerDatagrams {
public:
    // Returns the challenge the request carries (the answer must echo it).
    virtual uint32_t sendStatusRequest(uint32_t ip, uint32_t port) = 0;
    virtual void sendSearch(Search* search, uint32_t ip, uint32_t port) = 0;
    virtual void sendSearchAlt(Search* search, uint32_t ip, uint32_t port) = 0;
    virtual void sendGetSources(const UniqueID& fileHash, uint32_t ip, uint32_t port) = 0;
    virtual void sendCallbackRequest(uint32_t clientId, uint32_t ip, uint32_t port) = 0;

protected:
    ~ServerDatagrams() {}
};
