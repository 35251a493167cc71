/*
 * Wraps Linux IPv4 stream and datagram sockets so that another thread can end a blocked call with
 * close(). The descriptor itself stays non-blocking; a blocking call tries the operation, and when
 * it would block sleeps in poll() through wait_once() and tries again. I/O calls count themselves
 * in users under the lock, and sleeping ones also link a waiter holding an eventfd. close() marks
 * the socket closed and wakes the waiters, and the last user out closes the descriptor, so its
 * number cannot be reused under a running call.
 */
#include "zqmin/net/zq_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <netinet/ip.h>
#include <signal.h>
#include <linux/sockios.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "zqmin/error/zq_error.h"
#include "zqmin/init/zq_global_order.h"

// The priority fixes when this global is constructed relative to globals of other source files.
tcp_init_class tcp_initer __attribute__((init_priority(ZQ_ORDER_TCP_INITER)));

namespace {

// Blocked calls are woken through their wake-up descriptor, never by a signal; the
// handler only keeps a stray SIGALRM from ending the process.
void interrupt_only(int) {}

int64_t elapsed_since(int64_t start) { return zq_now_ms() - start; }

// A descriptor left in blocking mode would let recv() or accept4() sleep in the kernel, where the
// eventfd cannot wake it. One whose flags cannot be read is left as it is.
void make_non_blocking(int descriptor) {
    int flags = fcntl(descriptor, F_GETFL, 0);
    if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(descriptor, F_SETFL, flags | O_NONBLOCK);
}

// Reads errno, so it must run right after the failed call, before anything else can change it.
bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

} // namespace

void tcp_init_class::init() {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = interrupt_only;
    action.sa_flags = SA_NODEFER;      // no SA_RESTART: an interrupted call returns
    sigemptyset(&action.sa_mask);
    // The handler holds for the whole process and replaces any earlier one, which is not kept.
    sigaction(SIGALRM, &action, nullptr);
}

// A constructor cannot return an error, so a refused socket() leaves failed set and fd_open false,
// and enter_use() then turns calls away. The blocking member starts true although the descriptor
// is opened non-blocking: it only selects whether calls wait.
zq_tcpip_sock::zq_tcpip_sock(int kind)
    : fd(-1), fd_open(false), closed(false), users(0), waiters(nullptr), sock_kind(kind), failed(false),
      blocking(true) {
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

// Takes ownership of a descriptor that already exists, such as one from accept4(); the destructor
// will close it. A negative one gives a failed socket.
zq_tcpip_sock::zq_tcpip_sock(int descriptor, int kind)
    : fd(descriptor), fd_open(descriptor >= 0), closed(false), users(0), waiters(nullptr), sock_kind(kind),
      failed(descriptor < 0), blocking(true) {
    if (fd_open) make_non_blocking(fd);
}

// Does not wait for users to reach zero, so the owner must be sure that no call is still running
// on another thread.
zq_tcpip_sock::~zq_tcpip_sock() {
    if (fd_open) ::close(fd);
}

// Ownership passes to the caller: with fd_open cleared, neither close() nor the destructor touches
// the descriptor, and enter_use() refuses later calls. The descriptor is still non-blocking when
// handed over.
int zq_tcpip_sock::release_descriptor() {
    zq_mutex_guard guard(lock);
    int descriptor = fd_open && !closed ? fd : -1;
    fd = -1;
    fd_open = false;
    return descriptor;
}

// Pairs with leave_use(), which must follow only when this returned true. Testing closed and
// counting the user under one lock means close() either sees the user or has already turned it
// away.
bool zq_tcpip_sock::enter_use() {
    zq_mutex_guard guard(lock);
    if (closed || !fd_open) return false;
    users++;
    return true;
}

void zq_tcpip_sock::leave_use() {
    zq_mutex_guard guard(lock);
    users--;
    // A close() that came while the descriptor was in use left it to the last user.
    if (closed && users == 0 && fd_open) {
        ::close(fd);
        fd_open = false;
    }
}

// The waiter lives on the caller's stack and is linked in front of the list, so leave_wait() must
// run before that frame ends. If eventfd() fails, wake stays -1 and the wait goes on without it,
// relying on the shutdown() in close().
bool zq_tcpip_sock::enter_wait(waiter& call) {
    call.wake = -1;
    call.next = nullptr;
    zq_mutex_guard guard(lock);
    if (closed || !fd_open) return false;
    users++;
    call.wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    call.next = waiters;
    waiters = &call;
    return true;
}

void zq_tcpip_sock::leave_wait(waiter& call) {
    {
        zq_mutex_guard guard(lock);
        // Walks the links rather than the nodes, so removing the first waiter needs no special
        // case.
        for (waiter** at = &waiters; *at; at = &(*at)->next)
            if (*at == &call) {
                *at = call.next;
                break;
            }
        users--;
        if (closed && users == 0 && fd_open) {
            ::close(fd);
            fd_open = false;
        }
    }
    // Closed only after the waiter is unlinked: close() writes to the wake-up descriptors of
    // linked waiters, and must not meet one whose number has gone to something else.
    if (call.wake >= 0) ::close(call.wake);
}

int zq_tcpip_sock::settle(int reported) const {
    // A stream that reports an error cannot be written to: this is how a refused
    // non-blocking connect shows (writable and error at once).
    if (sock_kind == STREAM && (reported & ZQ_ERROR)) reported &= ~ZQ_WRITABLE;
    return reported;
}

// One poll() on the socket, with timeout in milliseconds: 0 only looks, a negative value waits
// without limit. Returns those of the asked flags that are set, or 0 on timeout or failure;
// canceled tells whether a close() came before or during the wait.
int zq_tcpip_sock::wait_once(int flags, int timeout, int* canceled) {
    *canceled = ZQ_NOT_CANCELED;
    waiter call;
    // A wait that does not sleep needs no wake-up descriptor.
    bool sleeps = timeout != 0;
    if (sleeps ? !enter_wait(call) : !enter_use()) {
        *canceled = ZQ_CLOSED_BEFORE;
        return 0;
    }
    pollfd entries[2];
    entries[0].fd = fd;
    entries[0].events = zq_flags_to_events(flags);
    entries[1].fd = call.wake;
    entries[1].events = POLLIN;
    // Without a wake-up descriptor the second entry is left out of the poll.
    int count = sleeps && call.wake >= 0 ? 2 : 1;
    int64_t start = zq_now_ms();
    int result;
    for (;;) {
        entries[0].revents = entries[1].revents = 0;
        int left = timeout;
        if (timeout > 0) {
            // After an interruption only the rest of the time is waited: with a timeout of 500 and
            // a signal at 200 ms, the next poll gets 300. The floor of 0 matters, as a negative
            // value would make poll() wait forever.
            int64_t remaining = timeout - elapsed_since(start);
            left = remaining > 0 ? static_cast<int>(remaining) : 0;
        } else if (timeout < 0) {
            left = -1;
        }
        result = poll(entries, count, left);
        if (result < 0 && errno == EINTR && !closed) continue;
        break;
    }
    if (sleeps) leave_wait(call);
    else leave_use();
    // The eventfd entry is never examined: close() sets closed before it writes there, so this
    // test covers that wake-up.
    if (closed) {
        *canceled = ZQ_CLOSED_DURING;
        return 0;
    }
    if (result <= 0) return 0;
    return settle(zq_events_to_flags(entries[0].revents)) & flags;
}

// Asks for errors too, so that a caller can tell a failed socket from a wait ended by close(),
// which gives 0.
int zq_tcpip_sock::wait_blocking(int flags) {
    int canceled;
    return wait_once(flags | ZQ_ERROR, -1, &canceled);
}

int zq_tcpip_sock::ready(int flags, int timeout, zq_progress_listener* progress) {
    int canceled;
    if (!progress) {
        int result = wait_once(flags, timeout, &canceled);
        if (canceled == ZQ_CLOSED_BEFORE) zq_debug_print("select canceled\n");
        return result;
    }
    int64_t start = zq_now_ms();
    for (;;) {
        // Waiting in slices of at most 100 ms lets the listener hear about progress. With a
        // timeout of 250 and full slices it gets about 101/251, 201/251 and then 1, since elapsed
        // is capped at 250. A negative timeout has no end to measure against and reports nothing.
        int slice = timeout >= 0 && timeout < 100 ? timeout : 100;
        int result = wait_once(flags, slice, &canceled);
        if (canceled) {
            if (canceled == ZQ_CLOSED_BEFORE) zq_debug_print("select canceled\n");
            return 0;
        }
        if (result) return result;
        if (timeout < 0) continue;
        int64_t elapsed = elapsed_since(start);
        if (elapsed > timeout) elapsed = timeout;
        // Adding one to both sides keeps a timeout of 0 from dividing by zero; it reports 1.
        progress->progress(static_cast<float>(elapsed + 1) / static_cast<float>(timeout + 1));
        if (elapsed >= timeout) return 0;
    }
}

// Makes one attempt without waiting. A positive result is the byte count, 0 means nothing is there
// yet, and -1 is an error or the end of the stream; last_io_error is 0 in the latter case.
int zq_tcpip_sock::read_now(void* buffer, int count) {
    if (!enter_use()) {
        last_io_error.store(EBADF, std::memory_order_relaxed);
        return -1;
    }
    ssize_t got;
    do {
        got = recv(fd, buffer, count > 0 ? count : 0, 0);
    } while (got < 0 && errno == EINTR);
    // errno is used up before leave_use(), which may close the descriptor and overwrite it.
    bool again = got < 0 && would_block();
    last_io_error.store(got < 0 ? errno : 0, std::memory_order_relaxed);
    leave_use();
    if (got > 0) return static_cast<int>(got);
    return again ? 0 : -1;
}

int zq_tcpip_sock::write_now(const void* buffer, int count) {
    if (!enter_use()) {
        last_io_error.store(EBADF, std::memory_order_relaxed);
        return -1;
    }
    ssize_t sent;
    do {
        // MSG_NOSIGNAL turns a write to a broken connection into an EPIPE error instead of a
        // SIGPIPE that would end the process.
        sent = send(fd, buffer, count > 0 ? count : 0, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    bool again = sent < 0 && would_block();
    last_io_error.store(sent < 0 ? errno : 0, std::memory_order_relaxed);
    leave_use();
    if (sent > 0) return static_cast<int>(sent);
    return again ? 0 : -1;
}

// Reading SO_ERROR also clears it, so a second call does not report the same error again.
int zq_tcpip_sock::pending_error() {
    if (!enter_use()) return 0;
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = 0;
    leave_use();
    return error;
}

// SIOCOUTQ counts what is still in the send queue. Datagram sockets and closed ones give 0.
int64_t zq_tcpip_sock::queued_bytes() {
    if (sock_kind != STREAM || !enter_use()) return 0;
    int queued = 0;
    if (ioctl(fd, SIOCOUTQ, &queued) != 0) queued = 0;
    leave_use();
    return queued > 0 ? queued : 0;
}

int zq_tcpip_sock::read(void* buffer, int count) {
    for (;;) {
        int got = read_now(buffer, count);
        if (got != 0 || !blocking) return got;
        // A reported error also leads back to read_now(), which then fetches the real cause into
        // last_io_error. Only a wait that yields nothing, as after close(), ends here.
        if (!(wait_blocking(ZQ_READABLE) & (ZQ_READABLE | ZQ_ERROR))) return -1;
    }
}

int zq_tcpip_sock::write(const void* buffer, int count) {
    for (;;) {
        int sent = write_now(buffer, count);
        if (sent != 0 || !blocking) return sent;
        if (!(wait_blocking(ZQ_WRITABLE) & (ZQ_WRITABLE | ZQ_ERROR))) return -1;
    }
}

bool zq_tcpip_sock::accept(zq_socket** out) {
    *out = nullptr;
    if (closed || !fd_open) {
        zq_debug_print("accept canceled\n");
        return false;
    }
    for (;;) {
        if (!enter_use()) return false;
        // The flags apply to the new descriptor and are not taken from the listening one. The new
        // socket object belongs to the caller and starts in blocking mode, whatever this one is
        // set to.
        int accepted = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        int error = errno;
        leave_use();
        if (accepted >= 0) {
            *out = new zq_tcpip_sock(accepted, sock_kind);
            return true;
        }
        // ECONNABORTED means one client left before it was accepted; the listening socket is still
        // good, so the next one is tried.
        if (error == EINTR || error == ECONNABORTED) continue;
        // The caller may want to know why (no descriptor free, for one).
        if (error != EAGAIN && error != EWOULDBLOCK) {
            errno = error;
            return false;
        }
        if (!blocking) return false;
        // Woken by close() (or a failure): the accept ends without a connection.
        if (!(wait_blocking(ZQ_READABLE) & ZQ_READABLE)) return false;
    }
}

int zq_tcpip_sock::read_from(void* buffer, int count, zq_address** from) {
    for (;;) {
        if (!enter_use()) return -1;
        sockaddr_in sender;
        socklen_t length = sizeof sender;
        memset(&sender, 0, sizeof sender);
        ssize_t got = recvfrom(fd, buffer, count > 0 ? count : 0, 0, reinterpret_cast<sockaddr*>(&sender), &length);
        int error = errno;
        leave_use();
        if (got < 0 && error == EINTR) continue;
        if (got < 0 && blocking && (error == EAGAIN || error == EWOULDBLOCK)) {
            if (!(wait_blocking(ZQ_READABLE) & ZQ_READABLE)) return -1;
            continue;
        }
        // The sender's address is allocated for the caller to delete. It is set only when bytes
        // arrived, so the caller should put null there first.
        if (got > 0 && from) *from = new zq_tcpip_address(sender);
        return static_cast<int>(got);
    }
}

int zq_tcpip_sock::write_to(const void* buffer, int count, zq_address* to) {
    // The cast gives null for a null address or one of another kind, and the call then fails
    // before counting a user.
    zq_tcpip_address* target = dynamic_cast<zq_tcpip_address*>(to);
    if (!target || !enter_use()) return -1;
    const sockaddr_in& address = target->socket_address();
    ssize_t sent = sendto(fd, buffer, count > 0 ? count : 0, MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&address), sizeof address);
    leave_use();
    return static_cast<int>(sent);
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
    // Asks for all three conditions whatever the caller wants: settle() needs the error to judge
    // writability, and a datagram error must be drained even if nobody asked about it. The
    // caller's flags are applied last.
    int reported = settle(s->check(fd, ZQ_READABLE | ZQ_WRITABLE | ZQ_ERROR));
    if (sock_kind != STREAM && (reported & ZQ_ERROR)) drain_error_queue();
    return reported & flags;
}

void zq_tcpip_sock::update_in_set(zq_socket_set* set, int flags) {
    linux_socket_set* s = dynamic_cast<linux_socket_set*>(set);
    if (s && fd >= 0) s->set_flags(fd, flags);
}

// True only for the call that does the closing; a repeated one returns false. The lock is held
// throughout, so no waiter can unlink itself while the list is walked.
bool zq_tcpip_sock::close() {
    zq_mutex_guard guard(lock);
    if (!fd_open || closed) return false;
    // Must come before the wake-ups, because a woken call looks at closed to learn why it woke.
    closed = true;
    if (users > 0) {
        // Wake every blocked call; the last one out closes the descriptor.
        for (waiter* w = waiters; w; w = w->next) {
            if (w->wake < 0) continue;
            uint64_t one = 1;
            ssize_t ignored = ::write(w->wake, &one, sizeof one);
            (void)ignored;
        }
        // Also wakes a call that has no wake-up descriptor of its own.
        shutdown(fd, SHUT_RDWR);
    } else {
        ::close(fd);
        fd_open = false;
    }
    return true;
}

// Changes only whether later calls wait after finding nothing to do; the descriptor's own mode is
// not touched.
void zq_tcpip_sock::set_blocking(bool on) { blocking = on; }

// Never null: a closed socket or a failed lookup gives a default address, whereas peer_address()
// returns null then. The caller owns either result.
zq_address* zq_tcpip_sock::local_address() {
    sockaddr_in address;
    socklen_t length = sizeof address;
    memset(&address, 0, sizeof address);
    if (!enter_use()) return new zq_tcpip_address();
    int rc = getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    leave_use();
    if (rc != 0) return new zq_tcpip_address();
    return new zq_tcpip_address(address);
}

zq_address* zq_tcpip_sock::peer_address() {
    sockaddr_in address;
    socklen_t length = sizeof address;
    memset(&address, 0, sizeof address);
    if (!enter_use()) return nullptr;
    int rc = getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length);
    leave_use();
    if (rc != 0) return nullptr;
    return new zq_tcpip_address(address);
}

bool zq_tcpip_sock::connect_to(const sockaddr_in& address) {
    if (!enter_use()) return false;
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    int error = errno;
    leave_use();
    if (rc == 0) return true;
    // On a non-blocking descriptor EINPROGRESS is the normal start of a connection, and an
    // interrupted connect also goes on in the background.
    if (error != EINPROGRESS && error != EINTR) return false;
    // False here can mean merely unfinished; a non-blocking caller learns the outcome later
    // through ready().
    if (!blocking) return false;
    if (!(wait_blocking(ZQ_WRITABLE) & ZQ_WRITABLE)) return false;
    int outcome = 0;
    socklen_t length = sizeof outcome;
    if (!enter_use()) return false;
    // Being writable only shows that the attempt has ended; SO_ERROR says whether it succeeded.
    rc = getsockopt(fd, SOL_SOCKET, SO_ERROR, &outcome, &length);
    leave_use();
    return rc == 0 && outcome == 0;
}

bool zq_connect_socket(zq_tcpip_sock* socket, const sockaddr_in& address) {
    return socket && socket->connect_to(address);
}

// Reads the queued errors of a datagram socket so that the error condition clears
// and the next poll does not report it again. Bounded: never loops on a failure.
void zq_tcpip_sock::drain_error_queue() {
    if (!enter_use()) return;
    for (int round = 0; round < 64; round++) {
        sockaddr_in name;
        memset(&name, 0, sizeof name);
        name.sin_family = AF_INET;
        alignas(cmsghdr) char control[4096];
        msghdr message;
        // Set up afresh each round, because recvmsg() overwrites the lengths with what it actually
        // used.
        memset(&message, 0, sizeof message);
        message.msg_name = &name;
        message.msg_namelen = sizeof name;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
            // An empty queue answers EAGAIN, which is the usual way out of the loop.
            if (errno != EAGAIN && errno != EWOULDBLOCK) perror("recvmsg");
            break;
        }
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) {
                sock_extended_err error;
                // Copied out rather than read in place, so the control data need not be aligned
                // for this structure.
                memcpy(&error, CMSG_DATA(c), sizeof error);
                if (error.ee_origin == SO_EE_ORIGIN_LOCAL) fprintf(stderr, "}}} local error\n");
                else if (error.ee_origin != SO_EE_ORIGIN_ICMP) fprintf(stderr, "}}} strange error\n");
                // An ICMP error names its offender; nobody needs it, draining is the point.
            } else {
                fprintf(stderr, "}}} unknown message on error queue\n");
            }
        }
    }
    leave_use();
}
