#include "zqmin/proxy/zq_proxy_sock.h"

#include <cstring>

#include "zqmin/file/zq_file.h"
#include "zqmin/proxy/zq_proxy_wire.h"

int zq_proxy_first_state(int proxy_type) {
    switch (proxy_type) {
    case ZQ_PROXY_SOCKS4: return ZQ_PS_SOCKS4_SEND;
    case ZQ_PROXY_SOCKS5: return ZQ_PS_SOCKS5_GREETING;
    case ZQ_PROXY_HTTP: return ZQ_PS_HTTP_SEND;
    default: return ZQ_PS_FAILED;
    }
}

zq_proxy_sock::zq_proxy_sock(const zq_proxy_settings* settings, zq_tcpip_sock* connected, int first_state,
                             zq_address* target_address)
    : zq_tcpip_sock(connected->release_descriptor(), STREAM), reply_length(0),
      target(target_address ? target_address->clone() : nullptr), has_user(false), has_password(false),
      current(first_state), call_start(0), call_timeout(-1) {
    set_blocking(connected->is_blocking());
    delete connected;
    if (settings) {
        has_user = settings->user != nullptr;
        has_password = settings->password != nullptr;
        user = settings->user ? settings->user : "";
        password = settings->password ? settings->password : "";
    }
    reply[0] = 0;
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
    if (call_timeout < 1) return -1;
    int64_t left = call_timeout - (zq_now_ms() - call_start);
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for the condition of one handshake step within the time left.
bool zq_proxy_sock::wait_step(int flags, zq_progress_listener* progress) {
    int left = time_left();
    if (!progress) {
        bool canceled;
        return (wait_once(flags | ZQ_ERROR, left, &canceled) & flags) != 0;
    }
    for (;;) {
        int slice = left >= 0 && left < 100 ? left : 100;
        bool canceled;
        int result = wait_once(flags | ZQ_ERROR, slice, &canceled);
        if (canceled) return false;
        if (result & flags) return true;
        if (result & ZQ_ERROR) return false;
        left = time_left();
        if (call_timeout >= 1) {
            int64_t elapsed = zq_now_ms() - call_start;
            if (elapsed > call_timeout) elapsed = call_timeout;
            if (!progress->progress(static_cast<float>(elapsed + 1) / static_cast<float>(call_timeout + 1)))
                return false;
        }
        if (left == 0) return false;
    }
}

bool zq_proxy_sock::send_all(const void* data, int length, zq_progress_listener* progress) {
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        if (!wait_step(ZQ_WRITABLE, progress)) return false;
        int sent = zq_tcpip_sock::write(bytes, length);
        if (sent < 0) return false;
        bytes += sent;
        length -= sent;
    }
    return true;
}

bool zq_proxy_sock::receive_exact(uint8_t* into, int length, zq_progress_listener* progress) {
    int got = 0;
    while (got < length) {
        if (!wait_step(ZQ_READABLE, progress)) return false;
        int n = zq_tcpip_sock::read(into + got, length - got);
        if (n < 0) return false;
        got += n;
    }
    return true;
}

void zq_proxy_sock::http_send(zq_progress_listener* progress) {
    zq_tcpip_address* named = dynamic_cast<zq_tcpip_address*>(target);
    zq_str request;
    if (!zq_http_connect_request(request, target, named ? named->host_name() : nullptr,
                                 has_user ? user.c_str() : nullptr, has_password ? password.c_str() : nullptr) ||
        !send_all(request.c_str(), request.length(), progress)) {
        set_state(ZQ_PS_FAILED, progress);
        return;
    }
    reply_length = 0;
    set_state(ZQ_PS_HTTP_REPLY, progress);
}

// Reads the reply header byte by byte, so that nothing after it (the first bytes
// from the target) is taken from the socket.
void zq_proxy_sock::http_reply(zq_progress_listener* progress) {
    while (reply_length < ZQ_HTTP_REPLY_MAX) {
        if (!wait_step(ZQ_READABLE, progress)) break;
        int n = zq_tcpip_sock::read(reply + reply_length, 1);
        if (n < 0) break;
        if (n == 0) continue;
        reply_length++;
        reply[reply_length] = 0;
        if (zq_http_header_complete(reply, reply_length)) {
            set_state(zq_http_status(reply, reply_length) == 200 ? ZQ_PS_CONNECTED : ZQ_PS_FAILED, progress);
            return;
        }
    }
    set_state(ZQ_PS_FAILED, progress);
}

void zq_proxy_sock::step(zq_progress_listener* progress) {
    zq_tcpip_address* named = dynamic_cast<zq_tcpip_address*>(target);
    const char* host_name = named ? named->host_name() : nullptr;
    uint8_t buffer[600];
    switch (current) {
    case ZQ_PS_HTTP_SEND:
        http_send(progress);
        break;
    case ZQ_PS_HTTP_REPLY:
        http_reply(progress);
        break;
    case ZQ_PS_SOCKS4_SEND: {
        int length = zq_socks4_request(buffer, sizeof buffer, ZQ_PROXY_CONNECT, named->socket_address(), host_name);
        set_state(length > 0 && send_all(buffer, length, progress) ? ZQ_PS_SOCKS4_REPLY : ZQ_PS_FAILED, progress);
        break;
    }
    case ZQ_PS_SOCKS4_REPLY: {
        uint16_t port;
        uint32_t ip;
        if (receive_exact(buffer, ZQ_SOCKS4_REPLY_SIZE, progress) &&
            zq_socks4_reply(buffer, ZQ_SOCKS4_REPLY_SIZE, &port, &ip)) {
            named->set_ip(ip);
            named->set_port(ntohs(port));
            set_state(ZQ_PS_CONNECTED, progress);
        } else {
            set_state(ZQ_PS_FAILED, progress);
        }
        break;
    }
    case ZQ_PS_SOCKS5_GREETING:
        set_state(send_all(zq_socks5_greeting, ZQ_SOCKS5_GREETING_SIZE, progress) ? ZQ_PS_SOCKS5_METHOD
                                                                                     : ZQ_PS_FAILED,
                  progress);
        break;
    case ZQ_PS_SOCKS5_METHOD: {
        int method = receive_exact(buffer, ZQ_SOCKS5_METHOD_SIZE, progress)
                         ? zq_socks5_method(buffer, ZQ_SOCKS5_METHOD_SIZE)
                         : -1;
        if (method == 0) {
            set_state(ZQ_PS_SOCKS5_SEND, progress);
        } else if (method == 2) {
            // Credentials that are missing or do not fit their one-byte length fields
            // are refused, never cut.
            int length = zq_socks5_auth_request(buffer, sizeof buffer, has_user ? user.c_str() : nullptr,
                                                has_password ? password.c_str() : nullptr);
            set_state(length > 0 && send_all(buffer, length, progress) ? ZQ_PS_SOCKS5_AUTH : ZQ_PS_FAILED,
                      progress);
        } else {
            set_state(ZQ_PS_FAILED, progress);
        }
        break;
    }
    case ZQ_PS_SOCKS5_AUTH:
        set_state(receive_exact(buffer, ZQ_SOCKS5_AUTH_REPLY_SIZE, progress) &&
                          zq_socks5_auth_reply(buffer, ZQ_SOCKS5_AUTH_REPLY_SIZE)
                      ? ZQ_PS_SOCKS5_SEND
                      : ZQ_PS_FAILED,
                  progress);
        break;
    case ZQ_PS_SOCKS5_SEND: {
        int length = zq_socks5_request(buffer, sizeof buffer, ZQ_PROXY_CONNECT, named->socket_address(), host_name);
        set_state(length > 0 && send_all(buffer, length, progress) ? ZQ_PS_SOCKS5_REPLY : ZQ_PS_FAILED, progress);
        break;
    }
    case ZQ_PS_SOCKS5_REPLY: {
        uint16_t port;
        uint32_t ip;
        if (receive_exact(buffer, ZQ_SOCKS5_REPLY_HEAD_SIZE, progress) &&
            zq_socks5_reply_head(buffer, ZQ_SOCKS5_REPLY_HEAD_SIZE) &&
            receive_exact(buffer + ZQ_SOCKS5_REPLY_HEAD_SIZE, ZQ_SOCKS5_REPLY_SIZE - ZQ_SOCKS5_REPLY_HEAD_SIZE,
                          progress) &&
            zq_socks5_reply(buffer, ZQ_SOCKS5_REPLY_SIZE, &port, &ip)) {
            named->set_ip(ip);
            named->set_port(ntohs(port));
            set_state(ZQ_PS_CONNECTED, progress);
        } else {
            set_state(ZQ_PS_FAILED, progress);
        }
        break;
    }
    default:
        set_state(ZQ_PS_FAILED, progress);
        break;
    }
}

int zq_proxy_sock::ready(int flags, int timeout, zq_progress_listener* progress) {
    call_start = zq_now_ms();
    call_timeout = timeout;
    for (;;) {
        if (current == ZQ_PS_FAILED) return flags & ZQ_ERROR;
        if (current == ZQ_PS_CONNECTED) return zq_tcpip_sock::ready(flags, time_left(), progress);
        // A handshake needs somewhere to go.
        if (!dynamic_cast<zq_tcpip_address*>(target)) {
            if (current == ZQ_PS_HTTP_SEND || current == ZQ_PS_SOCKS4_SEND) return 0;
            set_state(ZQ_PS_FAILED, progress);
            continue;
        }
        step(progress);
    }
}
