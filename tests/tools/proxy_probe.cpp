// Connects through a proxy with the client's own proxy code, the way a connect
// thread does (non-blocking connect, then a wait for writable or error), and then
// moves bytes both ways. The tests run it against real and scripted proxies.
//
//   proxy_probe <socks4|socks5|http|none> <proxy host> <proxy port> <target> <target port>
//               [--user U] [--password P] [--payload TEXT] [--read-first N]
//               [--wait MS] [--blocking]
//
// Prints "connected <ms>" or "failed <ms> <flags>", then with --read-first "first
// <text>" for the first N bytes the target sent unasked, then with --payload
// "echo <text>" once the payload came back (or "echo-failed"). Exit status 0 when
// everything asked for worked.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zqmin/net/zq_protocol.h"
#include "zqmin/proxy/zq_proxy_settings.h"
#include "zqmin/threads/linux/zq_threads.h"

namespace {

int proxy_type(const char* name) {
    if (!strcmp(name, "socks4")) return ZQ_PROXY_SOCKS4;
    if (!strcmp(name, "socks5")) return ZQ_PROXY_SOCKS5;
    if (!strcmp(name, "http")) return ZQ_PROXY_HTTP;
    return ZQ_PROXY_NONE;
}

// Reads exactly count bytes within the time limit; false when they don't come.
bool read_exact(zq_socket* socket, std::string& into, int count, int limit_ms) {
    int64_t start = zq_now_ms();
    char buffer[4096];
    while (static_cast<int>(into.size()) < count) {
        int left = limit_ms - static_cast<int>(zq_now_ms() - start);
        if (left <= 0) return false;
        if (!(socket->ready(ZQ_READABLE | ZQ_ERROR, left, nullptr) & ZQ_READABLE)) return false;
        int want = count - static_cast<int>(into.size());
        int got = socket->read(buffer, want < static_cast<int>(sizeof buffer) ? want : static_cast<int>(sizeof buffer));
        if (got < 0) return false;
        into.append(buffer, got);
    }
    return true;
}

bool write_all(zq_socket* socket, const std::string& text, int limit_ms) {
    int64_t start = zq_now_ms();
    size_t done = 0;
    while (done < text.size()) {
        int left = limit_ms - static_cast<int>(zq_now_ms() - start);
        if (left <= 0) return false;
        if (!(socket->ready(ZQ_WRITABLE | ZQ_ERROR, left, nullptr) & ZQ_WRITABLE)) return false;
        int sent = socket->write(text.data() + done, static_cast<int>(text.size() - done));
        if (sent < 0) return false;
        done += sent;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: proxy_probe TYPE PROXY_HOST PROXY_PORT TARGET TARGET_PORT [options]\n");
        return 2;
    }
    const char* user = nullptr;
    const char* password = nullptr;
    std::string payload;
    int read_first = 0;
    int wait_ms = 8000;
    bool blocking = false;
    for (int i = 6; i < argc; i++) {
        std::string option = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (option == "--blocking") {
            blocking = true;
            continue;
        }
        if (!value) {
            std::fprintf(stderr, "missing value for %s\n", option.c_str());
            return 2;
        }
        i++;
        if (option == "--user") user = value;
        else if (option == "--password") password = value;
        else if (option == "--payload") payload = value;
        else if (option == "--read-first") read_first = atoi(value);
        else if (option == "--wait") wait_ms = atoi(value);
        else {
            std::fprintf(stderr, "unknown option %s\n", option.c_str());
            return 2;
        }
    }

    zq_proxy_settings settings;
    settings.set(proxy_type(argv[1]), argv[2], atoi(argv[3]), user, password);
    zq_protocol* protocol = zq_create_tcpip_protocol(&settings);
    zq_address* target = protocol->resolve(argv[4]);
    if (!target) {
        std::printf("unresolved\n");
        delete protocol;
        return 1;
    }
    target->set_port(atoi(argv[5]));

    int64_t start = zq_now_ms();
    zq_socket* socket = protocol->connect(target, 1, blocking);
    int flags = 0;
    if (socket && !blocking) flags = socket->ready(ZQ_WRITABLE | ZQ_ERROR, wait_ms, nullptr);
    if (socket && blocking) flags = ZQ_WRITABLE;
    long elapsed = static_cast<long>(zq_now_ms() - start);
    bool ok = flags == ZQ_WRITABLE;
    if (ok) std::printf("connected %ld\n", elapsed);
    else std::printf("failed %ld %d\n", elapsed, flags);
    std::fflush(stdout);

    if (ok && read_first > 0) {
        std::string first;
        ok = read_exact(socket, first, read_first, 5000);
        std::printf(ok ? "first %s\n" : "first-failed\n", first.c_str());
    }
    if (ok && !payload.empty()) {
        std::string back;
        ok = write_all(socket, payload, 5000) && read_exact(socket, back, static_cast<int>(payload.size()), 5000);
        if (ok) std::printf("echo %s\n", back.c_str());
        else std::printf("echo-failed\n");
    }
    delete socket;
    delete target;
    delete protocol;
    return ok ? 0 : 1;
}
