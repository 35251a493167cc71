#pragma once
#include "zqmin/net/zq_address.h"
#include "zqmin/net/zq_socket.h"
#include "zqmin/net/zq_socket_set.h"
#include "zqmin/proxy/zq_proxy_settings.h"
#include "zqmin/string/zq_str.h"
#include "zqmin/threads/linux/zq_threads.h"

// The local host's name, aliases and IPv4 addresses; owns everything it holds.
struct zq_host_info {
    zq_str name;
    int alias_count = 0;
    zq_str* aliases = nullptr;
    int address_count = 0;
    zq_tcpip_address** addresses = nullptr;
};
void zq_host_info_release(zq_host_info* info);

// The factory of every socket, address and socket set, holding the proxy settings
// that outgoing connections go through.
class zq_protocol {
public:
    zq_protocol();
    zq_protocol(const zq_protocol&) = delete;
    zq_protocol& operator=(const zq_protocol&) = delete;

    virtual const char* name() = 0;
    virtual zq_socket_set* create_socket_set() = 0;
    // A host name or dotted text to an address; with a proxy that resolves names
    // (SOCKS5, HTTP CONNECT) the name is kept for the proxy instead.
    virtual zq_address* resolve(const char* name) = 0;
    // A stream (kind 1) or datagram socket connected to the address, through the
    // proxy when one is set; null on failure.
    virtual zq_socket* connect(zq_address* address, int kind, bool blocking) = 0;
    virtual void local_host_info(zq_host_info* info) = 0;
    // A socket bound to the port (listening for a stream); null on failure. A
    // stream socket through a proxy needs the remote address it waits for.
    virtual zq_socket* listen(int port, int timeout, int kind, zq_address* remote) = 0;
    virtual ~zq_protocol();

    void set_proxy(const zq_proxy_settings* settings);
    // The type of the proxy set (0 when none).
    int proxy_type();
    // The proxy as "host:port" for lines about it ("" when none is set).
    zq_str proxy_text();
    // Whether the proxy's host name resolves (false when none is set).
    bool proxy_resolves();

protected:
    // The proxy's address, resolved on first use; null when it does not resolve.
    // The caller holds the mutex.
    zq_tcpip_address* proxy_address();

    zq_mutex mutex;
    zq_proxy_settings* proxy;
};

class zq_tcpip_protocol : public zq_protocol {
public:
    const char* name() override { return "TCP/IP"; }
    zq_socket_set* create_socket_set() override;
    zq_address* resolve(const char* name) override;
    zq_socket* connect(zq_address* address, int kind, bool blocking) override;
    void local_host_info(zq_host_info* info) override;
    zq_socket* listen(int port, int timeout, int kind, zq_address* remote) override;

private:
    zq_socket* listen_direct(int port, int kind);
};

// A new TCP/IP protocol with a copy of the settings (none: no proxy).
zq_protocol* zq_create_tcpip_protocol(const zq_proxy_settings* settings);
// The platform's last socket error code; always 0 here.
int zq_socket_last_error();
