#include "zqmin/proxy/zq_proxy_sock.h"

#include <arpa/inet.h>
#include <cstring>

#include "zqmin/file/zq_file.h"

namespace {

// Once a second bind reply has begun to arrive, the rest of it may take this long.
const int SECOND_REPLY_GRACE_MS = 8000;
// A step returns this to go on with the next state in the same ready() call.
const int GO_ON = -1;

} // namespace

int zq_proxy_first_state(int proxy_type) {
    switch (proxy_type) {
    case ZQ_PROXY_SOCKS4: return ZQ_PS_SOCKS4_SEND;
    case ZQ_PROXY_SOCKS5: return ZQ_PS_SOCKS5_GREETING;
    case ZQ_PROXY_HTTP: return ZQ_PS_HTTP_SEND;
    default: return ZQ_PS_FAILED;
    }
}

zq_proxy_sock::zq_proxy_sock(const zq_proxy_settings* settings, zq_tcpip_sock* connected, int first_state,
                             zq_address* target_address, bool bind_mode)
    : zq_tcpip_sock(connected->release_descriptor(), STREAM), bind(bind_mode), target(nullptr), has_user(false),
      has_password(false), current(first_state), call_start(0), call_timeout(-1) {
    set_blocking(connected->is_blocking());
    delete connected;
    if (target_address) {
        zq_address* copy = target_address->clone();
        target = dynamic_cast<zq_tcpip_address*>(copy);
        if (!target) delete copy;
    }
    if (settings) {
        has_user = settings->user != nullptr;
        has_password = settings->password != nullptr;
        user = settings->user ? settings->user : "";
        password = settings->password ? settings->password : "";
    }
    // HTTP CONNECT has no bind form.
    if (bind && current == ZQ_PS_HTTP_SEND) current = ZQ_PS_FAILED;
}

zq_proxy_sock::~zq_proxy_sock() { delete target; }

int zq_proxy_sock::read(void* buffer, int count) {
    return current == ZQ_PS_CONNECTED ? zq_tcpip_sock::read(buffer, count) : 0;
}

int zq_proxy_sock::write(const void* buffer, int count) {
    return current == ZQ_PS_CONNECTED ? zq_tcpip_sock::write(buffer, count) : 0;
}

zq_address* zq_proxy_sock::target_address() { return target ? target->clone() : nullptr; }

void zq_proxy_sock::set_state(int state, zq_progress_listener* progress) {
    current = state;
    if (!progress) return;
    zq_str text;
    if (state == ZQ_PS_SOCKS4_SEND || state == ZQ_PS_SOCKS5_GREETING || state == ZQ_PS_SOCKS5_METHOD) {
        text = "Connecting to ";
    } else if ((state == ZQ_PS_SOCKS4_REPLY || state == ZQ_PS_SOCKS5_REPLY) && target) {
        text.format("Connecting to %I", static_cast<zq_printable*>(target));
    } else {
        text = "SOCKS proxy connection";
    }
    progress->status(text);
}

int zq_proxy_sock::time_left() const {
    if (call_timeout < 0) return -1;
    int64_t left = call_timeout - (zq_now_ms() - call_start);
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for the condition of one handshake step within the time left.
bool zq_proxy_sock::wait_step(int flags, zq_progress_listener* progress) {
    int canceled;
    if (!progress) return (wait_once(flags | ZQ_ERROR, time_left(), &canceled) & flags) != 0;
    for (;;) {
        int left = time_left();
        int slice = left >= 0 && left < 100 ? left : 100;
        int result = wait_once(flags | ZQ_ERROR, slice, &canceled);
        if (canceled) return false;
        if (result & flags) return true;
        if (result & ZQ_ERROR) return false;
        if (call_timeout > 0) {
            int64_t elapsed = zq_now_ms() - call_start;
            if (elapsed > call_timeout) elapsed = call_timeout;
            if (!progress->progress(static_cast<float>(elapsed + 1) / static_cast<float>(call_timeout + 1)))
                return false;
        }
        if (time_left() == 0) return false;
    }
}

bool zq_proxy_sock::send_all(const void* data, int length, zq_progress_listener* progress) {
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        int sent = write_now(bytes, length);
        if (sent < 0) return false;
        if (sent == 0) {
            if (!wait_step(ZQ_WRITABLE, progress)) return false;
            continue;
        }
        bytes += sent;
        length -= sent;
    }
    return true;
}

// Gathers a reply of a fixed size, however many pieces it comes in.
bool zq_proxy_sock::receive_exact(uint8_t* into, int length, zq_progress_listener* progress) {
    int got = 0;
    while (got < length) {
        int n = read_now(into + got, length - got);
        if (n < 0) return false;
        if (n == 0) {
            if (!wait_step(ZQ_READABLE, progress)) return false;
            continue;
        }
        got += n;
    }
    return true;
}

void zq_proxy_sock::http_send(zq_progress_listener* progress) {
    zq_str request;
    if (!zq_http_connect_request(request, target, target->host_name(), has_user ? user.c_str() : nullptr,
                                 has_password ? password.c_str() : nullptr) ||
        !send_all(request.c_str(), request.length(), progress)) {
        set_state(ZQ_PS_FAILED, progress);
        return;
    }
    reply.clear();
    set_state(ZQ_PS_HTTP_REPLY, progress);
}

// Reads the reply header byte by byte until its empty line, so that nothing after
// it (the first bytes from the target) is taken from the socket.
void zq_proxy_sock::http_reply(zq_progress_listener* progress) {
    for (;;) {
        char byte;
        int n = read_now(&byte, 1);
        if (n < 0) break;
        if (n == 0) {
            if (!wait_step(ZQ_READABLE, progress)) break;
            continue;
        }
        int outcome = reply.add(byte);
        if (outcome == zq_http_reply::TOO_LONG) break;
        if (outcome == zq_http_reply::COMPLETE) {
            set_state(reply.status() == 200 ? ZQ_PS_CONNECTED : ZQ_PS_FAILED, progress);
            return;
        }
    }
    set_state(ZQ_PS_FAILED, progress);
}

int zq_proxy_sock::socks4_reply(int flags, zq_progress_listener* progress) {
    if (!target) {
        set_state(ZQ_PS_FAILED, progress);
        return GO_ON;
    }
    uint8_t answer[ZQ_SOCKS4_REPLY_SIZE];
    uint16_t port;
    uint32_t ip;
    if (!receive_exact(answer, sizeof answer, progress) || !zq_socks4_reply(answer, sizeof answer, &port, &ip)) {
        set_state(ZQ_PS_FAILED, progress);
        return GO_ON;
    }
    target->set_ip(ip);
    target->set_port(ntohs(port));
    set_state(bind ? ZQ_PS_SOCKS4_BOUND : ZQ_PS_CONNECTED, progress);
    return flags & ZQ_WRITABLE;
}

int zq_proxy_sock::socks5_reply(int flags, zq_progress_listener* progress) {
    if (!target) {
        set_state(ZQ_PS_FAILED, progress);
        return GO_ON;
    }
    uint8_t answer[ZQ_SOCKS5_REPLY_SIZE];
    uint16_t port;
    uint32_t ip;
    // The head tells whether the rest is an IPv4 address; other forms fail.
    if (!receive_exact(answer, ZQ_SOCKS5_REPLY_HEAD_SIZE, progress) ||
        !zq_socks5_reply_head(answer, ZQ_SOCKS5_REPLY_HEAD_SIZE) ||
        !receive_exact(answer + ZQ_SOCKS5_REPLY_HEAD_SIZE, ZQ_SOCKS5_REPLY_SIZE - ZQ_SOCKS5_REPLY_HEAD_SIZE,
                       progress) ||
        !zq_socks5_reply(answer, ZQ_SOCKS5_REPLY_SIZE, &port, &ip)) {
        set_state(ZQ_PS_FAILED, progress);
        return GO_ON;
    }
    target->set_ip(ip);
    target->set_port(ntohs(port));
    set_state(bind ? ZQ_PS_SOCKS5_BOUND : ZQ_PS_CONNECTED, progress);
    return flags & ZQ_WRITABLE;
}

// Bind mode: the proxy reports the peer that connected to it. Until that reply
// begins, the state stays and the call reports nothing.
int zq_proxy_sock::second_reply(int flags, zq_progress_listener* progress) {
    int canceled;
    int seen = wait_once(ZQ_READABLE | ZQ_ERROR, time_left(), &canceled);
    if (canceled || (seen & ZQ_ERROR && !(seen & ZQ_READABLE))) {
        set_state(ZQ_PS_FAILED, progress);
        return GO_ON;
    }
    if (!seen) return 0;
    call_start = zq_now_ms();
    call_timeout = SECOND_REPLY_GRACE_MS;
    uint8_t answer[ZQ_SOCKS5_REPLY_SIZE];
    uint16_t port;
    uint32_t ip;
    bool accepted;
    if (current == ZQ_PS_SOCKS4_BOUND) {
        accepted = receive_exact(answer, ZQ_SOCKS4_REPLY_SIZE, progress) &&
                   zq_socks4_reply(answer, ZQ_SOCKS4_REPLY_SIZE, &port, &ip);
    } else {
        accepted = receive_exact(answer, ZQ_SOCKS5_REPLY_HEAD_SIZE, progress) &&
                   zq_socks5_reply_head(answer, ZQ_SOCKS5_REPLY_HEAD_SIZE) &&
                   receive_exact(answer + ZQ_SOCKS5_REPLY_HEAD_SIZE,
                                 ZQ_SOCKS5_REPLY_SIZE - ZQ_SOCKS5_REPLY_HEAD_SIZE, progress) &&
                   zq_socks5_reply(answer, ZQ_SOCKS5_REPLY_SIZE, &port, &ip);
    }
    if (!accepted) {
        set_state(ZQ_PS_FAILED, progress);
        return GO_ON;
    }
    set_state(ZQ_PS_ARRIVED, progress);
    return flags & ZQ_READABLE;
}

void zq_proxy_sock::socks5_method(zq_progress_listener* progress) {
    uint8_t answer[ZQ_SOCKS5_METHOD_SIZE];
    int method = receive_exact(answer, sizeof answer, progress) ? zq_socks5_method(answer, sizeof answer) : -1;
    if (method == 0) {
        set_state(ZQ_PS_SOCKS5_SEND, progress);
        return;
    }
    if (method != 2) {
        set_state(ZQ_PS_FAILED, progress);
        return;
    }
    // Credentials that are missing or do not fit their one-byte length fields are
    // refused, never cut.
    uint8_t request[3 + 2 * ZQ_PROXY_FIELD_MAX];
    int length = zq_socks5_auth_request(request, sizeof request, has_user ? user.c_str() : nullptr,
                                        has_password ? password.c_str() : nullptr);
    set_state(length > 0 && send_all(request, length, progress) ? ZQ_PS_SOCKS5_AUTH : ZQ_PS_FAILED, progress);
}

int zq_proxy_sock::step(int flags, zq_progress_listener* progress) {
    int command = bind ? ZQ_PROXY_BIND : ZQ_PROXY_CONNECT;
    uint8_t request[16 + ZQ_PROXY_FIELD_MAX];
    switch (current) {
    case ZQ_PS_HTTP_SEND:
        if (!target) return 0;
        http_send(progress);
        return GO_ON;
    case ZQ_PS_HTTP_REPLY:
        http_reply(progress);
        return GO_ON;
    case ZQ_PS_SOCKS4_SEND: {
        if (!target) return 0;
        sockaddr_in at = target->socket_address();
        if (bind) at.sin_port = 0;
        int length = zq_socks4_request(request, sizeof request, command, at, target->host_name());
        set_state(length > 0 && send_all(request, length, progress) ? ZQ_PS_SOCKS4_REPLY : ZQ_PS_FAILED, progress);
        return GO_ON;
    }
    case ZQ_PS_SOCKS4_REPLY:
        return socks4_reply(flags, progress);
    case ZQ_PS_SOCKS5_GREETING:
        set_state(send_all(zq_socks5_greeting, ZQ_SOCKS5_GREETING_SIZE, progress) ? ZQ_PS_SOCKS5_METHOD
                                                                                     : ZQ_PS_FAILED,
                  progress);
        return GO_ON;
    case ZQ_PS_SOCKS5_METHOD:
        socks5_method(progress);
        return GO_ON;
    case ZQ_PS_SOCKS5_AUTH: {
        uint8_t answer[ZQ_SOCKS5_AUTH_REPLY_SIZE];
        bool accepted = receive_exact(answer, sizeof answer, progress) && zq_socks5_auth_reply(answer, sizeof answer);
        set_state(accepted ? ZQ_PS_SOCKS5_SEND : ZQ_PS_FAILED, progress);
        return GO_ON;
    }
    case ZQ_PS_SOCKS5_SEND: {
        if (!target) {
            set_state(ZQ_PS_FAILED, progress);
            return GO_ON;
        }
        sockaddr_in at = target->socket_address();
        if (bind) at.sin_port = 0;
        int length = zq_socks5_request(request, sizeof request, command, at, target->host_name());
        set_state(length > 0 && send_all(request, length, progress) ? ZQ_PS_SOCKS5_REPLY : ZQ_PS_FAILED, progress);
        return GO_ON;
    }
    case ZQ_PS_SOCKS5_REPLY:
        return socks5_reply(flags, progress);
    case ZQ_PS_SOCKS4_BOUND:
    case ZQ_PS_SOCKS5_BOUND:
        return second_reply(flags, progress);
    case ZQ_PS_ARRIVED:
        return flags & ZQ_READABLE;
    case ZQ_PS_FAILED:
        return flags & ZQ_ERROR;
    case ZQ_PS_CONNECTED:
        return zq_tcpip_sock::ready(flags, time_left(), progress);
    default:
        set_state(ZQ_PS_FAILED, progress);
        return GO_ON;
    }
}

int zq_proxy_sock::ready(int flags, int timeout, zq_progress_listener* progress) {
    call_start = zq_now_ms();
    call_timeout = timeout;
    for (;;) {
        int result = step(flags, progress);
        if (result != GO_ON) return result;
    }
}

bool zq_proxy_sock::accept(zq_socket** out) {
    if (!bind) return zq_tcpip_sock::accept(out);
    return accept_bound(out, nullptr);
}

bool zq_proxy_sock::accept_bound(zq_socket** out, zq_address** address) {
    *out = nullptr;
    if (address) *address = nullptr;
    if (!bind) return false;
    do {
        ready(ZQ_READABLE, is_blocking() ? -1 : 0, nullptr);
    } while (is_blocking() && current != ZQ_PS_ARRIVED && current != ZQ_PS_FAILED);
    if (current != ZQ_PS_ARRIVED) return false;
    int descriptor = release_descriptor();
    set_state(ZQ_PS_FAILED, nullptr);
    if (descriptor < 0) return false;
    *out = new zq_tcpip_sock(descriptor, STREAM);
    if (address) *address = target_address();
    return true;
}
