#include "zqmin/net/zq_protocol.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstring>
#include <vector>

#include "zqmin/net/zq_host_lookup.h"
#include "zqmin/proxy/zq_proxy_sock.h"

zq_protocol::zq_protocol() : proxy(nullptr) {}

zq_protocol::~zq_protocol() { delete proxy; }

void zq_protocol::set_proxy(const zq_proxy_settings* settings) {
    zq_mutex_guard guard(mutex);
    delete proxy;
    proxy = settings ? settings->clone() : nullptr;
}

int zq_protocol::proxy_type() {
    zq_mutex_guard guard(mutex);
    return proxy ? proxy->type : ZQ_PROXY_NONE;
}

zq_str zq_protocol::proxy_text() {
    zq_mutex_guard guard(mutex);
    zq_str text;
    if (proxy && proxy->type != ZQ_PROXY_NONE) text.format("%s:%d", proxy->host ? proxy->host : "", proxy->port);
    return text;
}

bool zq_protocol::proxy_resolves() {
    zq_mutex_guard guard(mutex);
    return proxy && proxy->type != ZQ_PROXY_NONE && proxy_address();
}

zq_tcpip_address* zq_protocol::proxy_address() {
    if (!proxy->proxy_address) {
        proxy->proxy_address = zq_resolve_local(this, proxy->host);
        if (proxy->proxy_address) proxy->proxy_address->set_port(proxy->port);
    }
    return proxy->proxy_address;
}

zq_protocol* zq_create_tcpip_protocol(const zq_proxy_settings* settings) {
    zq_tcpip_protocol* protocol = new zq_tcpip_protocol();
    zq_proxy_settings none;
    protocol->set_proxy(settings ? settings : &none);
    return protocol;
}

int zq_socket_last_error() { return 0; }

zq_socket_set* zq_tcpip_protocol::create_socket_set() { return new linux_socket_set(); }

zq_address* zq_tcpip_protocol::resolve(const char* name) {
    // The type is read under the lock; the lookup itself runs without it.
    int type = proxy_type();
    if (type == ZQ_PROXY_SOCKS5 || type == ZQ_PROXY_HTTP) return new zq_proxy_address(name, 0);
    return zq_resolve_local(this, name);
}

namespace {

// Where a direct socket goes: the address's own bytes, or, for a name still to be
// resolved (a proxy target met without a proxy), a local lookup of the name.
bool direct_destination(zq_address* address, sockaddr_in& destination) {
    zq_tcpip_address* at = dynamic_cast<zq_tcpip_address*>(address);
    if (!at) return false;
    destination = at->socket_address();
    if (destination.sin_addr.s_addr == 0 && at->host_name()) {
        uint32_t ip;
        if (!zq_resolve_address(at->host_name(), &ip)) return false;
        destination.sin_addr.s_addr = ip;
    }
    return true;
}

// A new socket of the kind, or null when the platform refuses one.
zq_tcpip_sock* new_socket(int kind) {
    zq_tcpip_sock* socket = new zq_tcpip_sock(kind);
    if (!socket->create_failed()) return socket;
    delete socket;
    return nullptr;
}

} // namespace

// The proxy carries TCP only: a datagram socket always goes directly.
zq_socket* zq_tcpip_protocol::connect(zq_address* address, int kind, bool blocking) {
    zq_mutex_guard guard(mutex);
    bool through_proxy = kind == zq_tcpip_sock::STREAM && proxy && proxy->type != ZQ_PROXY_NONE;
    sockaddr_in destination;
    if (through_proxy) {
        zq_tcpip_address* at = proxy_address();
        if (!at) return nullptr;
        destination = at->socket_address();
    } else if (!direct_destination(address, destination)) {
        return nullptr;
    }

    zq_tcpip_sock* socket = new_socket(kind);
    if (!socket) return nullptr;
    if (!blocking) {
        socket->set_blocking(false);
        zq_connect_socket(socket, destination);      // completion is learnt from ready()
    } else if (!zq_connect_socket(socket, destination)) {
        delete socket;
        return nullptr;
    }
    if (!through_proxy) return socket;

    zq_proxy_sock* wrapped = new zq_proxy_sock(proxy, socket, zq_proxy_first_state(proxy->type), address);
    if (blocking && !(wrapped->ready(ZQ_WRITABLE, 15000, nullptr) & ZQ_WRITABLE)) {
        delete wrapped;
        return nullptr;
    }
    return wrapped;
}

void zq_tcpip_protocol::local_host_info(zq_host_info* info) {
    char host[257];
    if (gethostname(host, 256) != 0) return;
    host[256] = 0;
    hostent entry;
    std::vector<char> buffer;
    if (!zq_lookup_host(host, entry, buffer)) return;
    info->name = entry.h_name;
    int aliases = 0;
    while (entry.h_aliases && entry.h_aliases[aliases]) aliases++;
    info->alias_count = aliases;
    info->aliases = aliases ? new zq_str[aliases] : nullptr;
    for (int i = 0; i < aliases; i++) info->aliases[i] = entry.h_aliases[i];
    info->address_count = 0;
    info->addresses = nullptr;
    if (entry.h_length != 4) return;
    int addresses = 0;
    while (entry.h_addr_list[addresses]) addresses++;
    info->address_count = addresses;
    info->addresses = addresses ? new zq_tcpip_address*[addresses] : nullptr;
    for (int i = 0; i < addresses; i++) {
        uint32_t ip;
        memcpy(&ip, entry.h_addr_list[i], 4);
        info->addresses[i] = new zq_tcpip_address(ip, 0);
    }
}

void zq_host_info_release(zq_host_info* info) {
    delete[] info->aliases;
    for (int i = 0; i < info->address_count; i++) delete info->addresses[i];
    delete[] info->addresses;
    info->aliases = nullptr;
    info->addresses = nullptr;
    info->alias_count = info->address_count = 0;
    info->name = "";
}

// A datagram socket, or a stream socket without a proxy, is bound here directly.
// Through a proxy a stream socket can only wait for one known peer (the SOCKS
// bind): without a remote address - a door open to everyone - the result is null.
// With one, the socket is returned once the proxy listens for that peer (its
// target_address() tells where); the peer's arrival makes it readable, and accept()
// hands the connection over.
zq_socket* zq_tcpip_protocol::listen(int port, int timeout, int kind, zq_address* remote) {
    if (kind != zq_tcpip_sock::STREAM || proxy_type() == ZQ_PROXY_NONE) return listen_direct(port, kind);
    if (!remote) return nullptr;
    zq_mutex_guard guard(mutex);
    if (!proxy || proxy->type == ZQ_PROXY_NONE) return nullptr;
    zq_tcpip_address* at = proxy_address();
    if (!at) return nullptr;
    zq_tcpip_sock* socket = new_socket(kind);
    if (!socket) return nullptr;
    socket->set_blocking(false);
    zq_connect_socket(socket, at->socket_address());
    zq_proxy_sock* wrapped = new zq_proxy_sock(proxy, socket, zq_proxy_first_state(proxy->type), remote, true);
    if (!(wrapped->ready(ZQ_WRITABLE, timeout, nullptr) & ZQ_WRITABLE)) {
        delete wrapped;
        return nullptr;
    }
    return wrapped;
}

zq_socket* zq_tcpip_protocol::listen_direct(int port, int kind) {
    zq_tcpip_sock* socket = new_socket(kind);
    if (!socket) return nullptr;
    int on = 1;
    sockaddr_in any;
    memset(&any, 0, sizeof any);
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(static_cast<uint16_t>(port));
    if (setsockopt(socket->descriptor(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(socket->descriptor(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        (kind == zq_tcpip_sock::STREAM && ::listen(socket->descriptor(), 128) != 0)) {
        delete socket;
        return nullptr;
    }
    return socket;
}
