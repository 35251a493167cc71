#pragma once
#include <netinet/in.h>
#include <cstdint>
#include "zqmin/printf/zq_printf.h"

class zq_file;
class zq_protocol;

// A network address that can print itself (the engine's %I).
class zq_address : public zq_printable {
public:
    void print(zq_file* file) override = 0;
    virtual zq_address* clone() = 0;
    virtual void set_port(int port) = 0;
    virtual int get_port() = 0;
    // Compares the host part only; the port plays no part.
    virtual bool equals(zq_address* other) = 0;
    // The 4 address bytes in network order, first octet first.
    virtual void write(zq_file* file) = 0;
    // Prints the host name behind the address; false when there is none.
    virtual bool print_name(zq_file* file) = 0;
    virtual ~zq_address() {}
};

// An IPv4 socket address, optionally with the host name it was made from.
class zq_tcpip_address : public zq_address {
public:
    zq_tcpip_address();
    explicit zq_tcpip_address(const sockaddr_in& address);
    // ip: the 4 address bytes as held in memory (first octet first).
    zq_tcpip_address(uint32_t ip, int port);
    ~zq_tcpip_address() override;
    zq_tcpip_address(const zq_tcpip_address&) = delete;
    zq_tcpip_address& operator=(const zq_tcpip_address&) = delete;

    void print(zq_file* file) override;
    zq_address* clone() override;
    void set_port(int port) override;
    int get_port() override;
    bool equals(zq_address* other) override;
    void write(zq_file* file) override;
    bool print_name(zq_file* file) override;

    const sockaddr_in& socket_address() const { return address; }
    uint32_t ip() const { return address.sin_addr.s_addr; }
    void set_ip(uint32_t ip) { address.sin_addr.s_addr = ip; }
    // The host name still to be resolved (proxy targets); null when absent.
    const char* host_name() const { return name; }

protected:
    sockaddr_in address;
    char* name;
};

// A target known by name only, which the proxy resolves; its address bytes stay
// 0.0.0.0 until a proxy reply fills them in, unless the name is itself a dotted
// IPv4 address, whose bytes are taken at once.
class zq_proxy_address : public zq_tcpip_address {
public:
    zq_proxy_address(const char* host_name, int port);
    void print(zq_file* file) override;
    zq_address* clone() override;
    bool print_name(zq_file* file) override;
};

// Reads a dotted IPv4 address strictly: exactly four decimal numbers of 0-255
// joined by '.', without signs, blanks, leading zeros ("010" could be read as
// octal elsewhere) or anything after. The bytes land in *ip in memory order.
// False, *ip untouched, for anything else.
bool zq_parse_dotted(const char* text, uint32_t* ip);

// Dotted text or host name to an address (port 0); null when it resolves to nothing.
// A name whose last label is a number ("127.1", "10.0.0.300") is no host name and
// no strict dotted address either, so it resolves to nothing.
zq_tcpip_address* zq_resolve_local(zq_protocol* protocol, const char* name);
// The same lookup into the 4 address bytes (in memory order).
bool zq_resolve_address(const char* name, uint32_t* out);
// The first address of the local host name into bytes 4-7 of a zeroed 16-byte record.
bool zq_local_address(unsigned char out[16]);
