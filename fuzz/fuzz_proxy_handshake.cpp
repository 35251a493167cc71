// The whole proxy handshake driven by ready(), with the proxy's side played from
// the input: byte 0 picks the kind of proxy, the credentials, connect or bind, and
// one long wait or many short ones; the rest is everything the proxy sends before
// it closes.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "zqmin/net/zq_address.h"
#include "zqmin/proxy/zq_proxy_sock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 0;
    size_t written = 0;
    while (written < size - 1) {
        ssize_t n = send(ends[1], data + 1 + written, size - 1 - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        written += n;
    }
    shutdown(ends[1], SHUT_WR);

    int choice = data[0];
    static const int types[] = {ZQ_PROXY_SOCKS4, ZQ_PROXY_SOCKS5, ZQ_PROXY_HTTP, ZQ_PROXY_SOCKS5};
    int type = types[choice & 3];
    bool bind = choice & 4;
    zq_proxy_settings settings;
    settings.set(type, "127.0.0.1", 1080, choice & 8 ? "user" : nullptr, choice & 16 ? "password" : nullptr);
    zq_tcpip_address plain(0x0100007f, 4662);
    zq_proxy_address named("peer.example", 4662);
    zq_address* target = choice & 32 ? static_cast<zq_address*>(&named) : &plain;

    zq_proxy_sock socket(&settings, new zq_tcpip_sock(ends[0], zq_tcpip_sock::STREAM), zq_proxy_first_state(type),
                         target, bind);
    int flags = 0;
    if (choice & 64) {
        // A caller that cuts its wait into short calls, as the connect thread does.
        socket.set_handshake_time(1000);
        for (int call = 0; call < 1000 && !flags; call++) flags = socket.ready(ZQ_WRITABLE | ZQ_ERROR, 1, nullptr);
    } else {
        flags = socket.ready(ZQ_WRITABLE | ZQ_ERROR, 1000, nullptr);
    }
    if (flags & ~(ZQ_WRITABLE | ZQ_ERROR)) abort();
    // A failed handshake always has a cause to tell.
    if (flags == ZQ_ERROR && socket.failure_text().is_empty()) abort();
    if (bind && flags == ZQ_WRITABLE) {
        socket.ready(ZQ_READABLE, 0, nullptr);
        zq_socket* accepted = nullptr;
        zq_address* from = nullptr;
        socket.set_blocking(false);
        if (socket.accept_bound(&accepted, &from)) {
            delete accepted;
            delete from;
        }
    } else if (flags == ZQ_WRITABLE) {
        char buffer[64];
        socket.read(buffer, sizeof buffer);
    }
    close(ends[1]);
    return 0;
}
