#pragma once
#include <cstdint>

// A server address to connect to: the data of MSG_SERVER_CONNECT, deleted by its
// handler.
class IpPort {
public:
    IpPort(uint32_t ip, int32_t port) : ip(ip), port(port) {}

    uint32_t ip;    // memory byte order, as in ServerMeta
    int32_t port;
};
