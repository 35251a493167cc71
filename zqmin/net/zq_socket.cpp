#include "zqmin/net/zq_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <netinet/ip.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "zqmin/error/zq_error.h"

tcp_init_class tcp_initer;

namespace {

void interrupt_only(int) {}

int64_t elapsed_since(int64_t start) { return zq_now_ms() - start; }

void make_non_blocking(int descriptor) {
    int flags = fcntl(descriptor, F_GETFL, 0);
    if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(descriptor, F_SETFL, flags | O_NONBLOCK);
}

} // namespace

void tcp_init_class::init() {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = interrupt_only;
    action.sa_flags = SA_NODEFER;      // no SA_RESTART: an interrupted call returns
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
}

zq_tcpip_sock::zq_tcpip_sock(int kind)
    : fd(-1), fd_open(false), closed(false), blocked(nullptr), sock_kind(kind), failed(false), blocking(true) {
    int type = kind == STREAM ? SOCK_STREAM : SOCK_DGRAM;
    fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        failed = true;
        return;
    }
    fd_open = true;
    // Queued ICMP errors only for datagrams: on a stream socket they would make
    // every transient ICMP error fatal.
    if (kind != STREAM) {
        int on = 1;
        setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
    }
}

zq_tcpip_sock::zq_tcpip_sock(int descriptor, int kind)
    : fd(descriptor), fd_open(descriptor >= 0), closed(false), blocked(nullptr), sock_kind(kind),
      failed(descriptor < 0), blocking(true) {
    if (fd_open) make_non_blocking(fd);
}

zq_tcpip_sock::~zq_tcpip_sock() {
    if (fd_open) ::close(fd);
}

int zq_tcpip_sock::release_descriptor() {
    zq_mutex_guard guard(lock);
    int descriptor = fd_open ? fd : -1;
    fd = -1;
    fd_open = false;
    return descriptor;
}

bool zq_tcpip_sock::enter_call(blocked_call& call) {
    zq_mutex_guard guard(lock);
    if (closed || !fd_open) return false;
    call.thread = zq_thread_self();
    call.wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    blocked = &call;
    return true;
}

void zq_tcpip_sock::leave_call(blocked_call& call) {
    {
        zq_mutex_guard guard(lock);
        blocked = nullptr;
        // A close() that came while this thread was inside the call left the
        // descriptor for us to close now that nothing uses it.
        if (closed && fd_open) {
            ::close(fd);
            fd_open = false;
        }
    }
    if (call.wake >= 0) ::close(call.wake);
}

int zq_tcpip_sock::wait_once(int flags, int timeout, bool* canceled) {
    *canceled = false;
    blocked_call call;
    if (!enter_call(call)) {
        *canceled = true;
        return 0;
    }
    pollfd entries[2];
    entries[0].fd = fd;
    entries[0].events = zq_flags_to_events(flags);
    entries[1].fd = call.wake;
    entries[1].events = POLLIN;
    int count = call.wake >= 0 ? 2 : 1;
    int64_t start = zq_now_ms();
    int result;
    for (;;) {
        entries[0].revents = entries[1].revents = 0;
        int left = timeout;
        if (timeout >= 0) {
            int64_t remaining = timeout - elapsed_since(start);
            left = remaining > 0 ? static_cast<int>(remaining) : 0;
        }
        result = poll(entries, count, left);
        if (result < 0 && errno == EINTR && !closed) continue;
        break;
    }
    leave_call(call);
    if (closed || (count == 2 && entries[1].revents)) {
        *canceled = true;
        return 0;
    }
    if (result <= 0) return 0;
    return zq_events_to_flags(entries[0].revents) & flags;
}

int zq_tcpip_sock::wait_blocking(int flags) {
    bool canceled;
    return wait_once(flags | ZQ_ERROR, -1, &canceled);
}

int zq_tcpip_sock::ready(int flags, int timeout, zq_progress_listener* progress) {
    bool canceled;
    if (!progress) {
        int result = wait_once(flags, timeout, &canceled);
        if (canceled) zq_debug_print("select canceled\n");
        return result;
    }
    int64_t start = zq_now_ms();
    for (;;) {
        int slice = timeout >= 0 && timeout < 100 ? timeout : 100;
        int result = wait_once(flags, slice, &canceled);
        if (canceled) {
            zq_debug_print("select canceled\n");
            return 0;
        }
        if (result) return result;
        if (timeout < 0) continue;
        int64_t elapsed = elapsed_since(start);
        if (elapsed > timeout) elapsed = timeout;
        progress->progress(static_cast<float>(elapsed + 1) / static_cast<float>(timeout + 1));
        if (elapsed >= timeout) return 0;
    }
}

int zq_tcpip_sock::read(void* buffer, int count) {
    for (;;) {
        if (closed || !fd_open) return -1;
        ssize_t got = recv(fd, buffer, count > 0 ? count : 0, 0);
        if (got > 0) return static_cast<int>(got);
        if (got == 0) return -1;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (!blocking) return 0;
        if (!(wait_blocking(ZQ_READABLE) & (ZQ_READABLE | ZQ_ERROR))) return -1;
    }
}

int zq_tcpip_sock::write(const void* buffer, int count) {
    for (;;) {
        if (closed || !fd_open) return -1;
        ssize_t sent = send(fd, buffer, count > 0 ? count : 0, MSG_NOSIGNAL);
        if (sent > 0) return static_cast<int>(sent);
        if (sent == 0) return -1;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (!blocking) return 0;
        if (!(wait_blocking(ZQ_WRITABLE) & (ZQ_WRITABLE | ZQ_ERROR))) return -1;
    }
}

bool zq_tcpip_sock::accept(zq_socket** out) {
    *out = nullptr;
    for (;;) {
        if (closed || !fd_open) {
            zq_debug_print("accept canceled\n");
            return false;
        }
        int accepted = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (accepted >= 0) {
            *out = new zq_tcpip_sock(accepted, sock_kind);
            return true;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (!blocking) return false;
        if (!(wait_blocking(ZQ_READABLE) & ZQ_READABLE) && !closed) return false;
    }
}

int zq_tcpip_sock::read_from(void* buffer, int count, zq_address** from) {
    for (;;) {
        if (closed || !fd_open) return -1;
        sockaddr_in sender;
        socklen_t length = sizeof sender;
        memset(&sender, 0, sizeof sender);
        ssize_t got = recvfrom(fd, buffer, count > 0 ? count : 0, 0, reinterpret_cast<sockaddr*>(&sender), &length);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && blocking && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!(wait_blocking(ZQ_READABLE) & ZQ_READABLE)) return -1;
            continue;
        }
        if (got > 0 && from) *from = new zq_tcpip_address(sender);
        return static_cast<int>(got);
    }
}

int zq_tcpip_sock::write_to(const void* buffer, int count, zq_address* to) {
    zq_tcpip_address* target = dynamic_cast<zq_tcpip_address*>(to);
    if (!target || closed || !fd_open) return -1;
    const sockaddr_in& address = target->socket_address();
    return static_cast<int>(sendto(fd, buffer, count > 0 ? count : 0, MSG_NOSIGNAL,
                                   reinterpret_cast<const sockaddr*>(&address), sizeof address));
}

void zq_tcpip_sock::add_to_set(zq_socket_set* set, int flags) {
    linux_socket_set* s = dynamic_cast<linux_socket_set*>(set);
    if (s && fd >= 0) s->add(fd, flags);
}

void zq_tcpip_sock::remove_from_set(zq_socket_set* set) {
    linux_socket_set* s = dynamic_cast<linux_socket_set*>(set);
    if (s && fd >= 0) s->remove(fd);
}

int zq_tcpip_sock::check_in_set(zq_socket_set* set, int flags) {
    linux_socket_set* s = dynamic_cast<linux_socket_set*>(set);
    if (!s || fd < 0) return 0;
    int result = s->check(fd, flags);
    if (sock_kind != STREAM && (result & ZQ_ERROR)) drain_error_queue();
    return result;
}

void zq_tcpip_sock::update_in_set(zq_socket_set* set, int flags) {
    linux_socket_set* s = dynamic_cast<linux_socket_set*>(set);
    if (s && fd >= 0) s->set_flags(fd, flags);
}

bool zq_tcpip_sock::close() {
    zq_mutex_guard guard(lock);
    if (!fd_open || closed) return false;
    closed = true;
    if (blocked) {
        // Wake the blocked call; that thread closes the descriptor once it is out.
        if (blocked->wake >= 0) {
            uint64_t one = 1;
            ssize_t ignored = ::write(blocked->wake, &one, sizeof one);
            (void)ignored;
        }
        shutdown(fd, SHUT_RDWR);
    } else {
        ::close(fd);
        fd_open = false;
    }
    return true;
}

void zq_tcpip_sock::set_blocking(bool on) { blocking = on; }

zq_address* zq_tcpip_sock::local_address() {
    sockaddr_in address;
    socklen_t length = sizeof address;
    memset(&address, 0, sizeof address);
    if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return new zq_tcpip_address();
    return new zq_tcpip_address(address);
}

zq_address* zq_tcpip_sock::peer_address() {
    sockaddr_in address;
    socklen_t length = sizeof address;
    memset(&address, 0, sizeof address);
    if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return nullptr;
    return new zq_tcpip_address(address);
}

bool zq_tcpip_sock::connect_to(const sockaddr_in& address) {
    if (closed || !fd_open) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
    if (errno != EINPROGRESS && errno != EINTR) return false;
    if (!blocking) return false;
    if (!wait_blocking(ZQ_WRITABLE)) return false;
    int error = 0;
    socklen_t length = sizeof error;
    if (closed || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
    return error == 0;
}

bool zq_connect_socket(zq_tcpip_sock* socket, const sockaddr_in& address) {
    return socket && socket->connect_to(address);
}

// Reads the queued errors of a datagram socket so that the error condition clears
// and the next poll does not report it again. Bounded: never loops on a failure.
void zq_tcpip_sock::drain_error_queue() {
    for (int round = 0; round < 64; round++) {
        sockaddr_in name;
        memset(&name, 0, sizeof name);
        name.sin_family = AF_INET;
        alignas(cmsghdr) char control[4096];
        msghdr message;
        memset(&message, 0, sizeof message);
        message.msg_name = &name;
        message.msg_namelen = sizeof name;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) perror("recvmsg");
            return;
        }
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) {
                sock_extended_err error;
                memcpy(&error, CMSG_DATA(c), sizeof error);
                if (error.ee_origin == SO_EE_ORIGIN_LOCAL) fprintf(stderr, "}}} local error\n");
                else if (error.ee_origin != SO_EE_ORIGIN_ICMP) fprintf(stderr, "}}} strange error\n");
                // An ICMP error names its offender; nobody needs it, draining is the point.
            } else {
                fprintf(stderr, "}}} unknown message on error queue\n");
            }
        }
    }
}
