#pragma once
#include <netinet/in.h>
#include <atomic>
#include <cstdint>

#include "zqmin/file/zq_file.h"
#include "zqmin/init/zq_init.h"
#include "zqmin/net/zq_address.h"
#include "zqmin/net/zq_socket_set.h"
#include "zqmin/string/zq_str.h"
#include "zqmin/threads/linux/zq_threads.h"

// Told about the progress of a long wait: a fraction done in (0, 1], answering
// whether to go on, and status texts.
class zq_progress_listener {
public:
    virtual bool progress(float fraction) = 0;
    virtual void status(const zq_str& text) = 0;

protected:
    ~zq_progress_listener() {}
};

// A byte stream over a network endpoint. read and write return the byte count,
// 0 when the call would block and -1 when the peer has closed or the call failed.
class zq_socket : public zq_file {
public:
    int64_t seek(int64_t) override { return 0; }
    int64_t size() override { return 0; }
    int64_t tell() override { return 0; }

    // False without a connection; errno then tells why (EAGAIN: none waiting).
    virtual bool accept(zq_socket** out) = 0;
    virtual int read_from(void* buffer, int count, zq_address** from) = 0;
    virtual int write_to(const void* buffer, int count, zq_address* to) = 0;
    // Waits up to timeout ms (negative: no limit) for the flags; the flags reported,
    // 0 on time-out, failure or cancellation.
    virtual int ready(int flags, int timeout, zq_progress_listener* progress) = 0;
    virtual void add_to_set(zq_socket_set* set, int flags) = 0;
    virtual void remove_from_set(zq_socket_set* set) = 0;
    virtual int check_in_set(zq_socket_set* set, int flags) = 0;
    virtual void update_in_set(zq_socket_set* set, int flags) = 0;
    // Closes the socket from any thread; a thread blocked in it returns promptly.
    virtual bool close() = 0;
    virtual void set_blocking(bool blocking) = 0;
    virtual zq_address* local_address() = 0;
    virtual zq_address* peer_address() = 0;
    // Bytes written that the system still holds for the peer (0 when unknown).
    virtual int64_t queued_bytes() { return 0; }
};

// An IPv4 TCP (kind 1) or UDP (any other kind) socket.
//
// The descriptor itself is always non-blocking; blocking mode is carried out by
// waiting in poll together with a wake-up descriptor of the call. Every use of the
// descriptor is counted: close() from another thread marks the socket closed and
// wakes every blocked call, and the descriptor is closed by the last user once it
// has left its call, so no descriptor is ever closed under a thread that still
// uses it (nor inside a signal handler), and its number cannot be reused under it.
// The socket object itself must outlive every call in it.
class zq_tcpip_sock : public zq_socket {
public:
    enum { STREAM = 1, DATAGRAM = 0 };

    explicit zq_tcpip_sock(int kind);
    zq_tcpip_sock(int descriptor, int kind);
    ~zq_tcpip_sock() override;
    zq_tcpip_sock(const zq_tcpip_sock&) = delete;
    zq_tcpip_sock& operator=(const zq_tcpip_sock&) = delete;

    int read(void* buffer, int count) override;
    int write(const void* buffer, int count) override;
    bool accept(zq_socket** out) override;
    int read_from(void* buffer, int count, zq_address** from) override;
    int write_to(const void* buffer, int count, zq_address* to) override;
    // On a stream socket an error reported together with "writable" (a refused
    // non-blocking connect) counts as the error alone.
    int ready(int flags, int timeout, zq_progress_listener* progress) override;
    void add_to_set(zq_socket_set* set, int flags) override;
    void remove_from_set(zq_socket_set* set) override;
    // As ready(): on a stream socket an error hides "writable". On a datagram socket
    // a reported error drains the queued ICMP errors, so the next wait sleeps.
    int check_in_set(zq_socket_set* set, int flags) override;
    void update_in_set(zq_socket_set* set, int flags) override;
    bool close() override;
    void set_blocking(bool blocking) override;
    zq_address* local_address() override;
    zq_address* peer_address() override;
    // A stream socket's unsent and unacknowledged bytes.
    int64_t queued_bytes() override;

    bool create_failed() const { return failed; }
    bool is_closed() const { return closed; }
    bool is_blocking() const { return blocking; }
    // The descriptor number; it stays readable after close() so that the socket can
    // still be taken out of a set, but must not be used for I/O then.
    int descriptor() const { return fd; }
    int kind() const { return sock_kind; }
    // Hands the descriptor to a new owner; this socket then owns none.
    int release_descriptor();
    // A cancellable connect; true unless it fails (a non-blocking connect still in
    // progress counts as a failure, its outcome is learnt from ready()).
    bool connect_to(const sockaddr_in& address);

protected:
    // Why a wait ended without polling to its end.
    enum { ZQ_NOT_CANCELED = 0, ZQ_CLOSED_BEFORE = 1, ZQ_CLOSED_DURING = 2 };
    // One cancellable poll of the descriptor (timeout negative: no limit): the flags
    // asked that were reported. canceled tells whether the socket was closed before
    // the call (which then does not poll) or while it waited.
    int wait_once(int flags, int timeout, int* canceled);
    // One recv or send that never waits: the byte count, 0 when it would block, -1
    // when the peer has closed, the call failed or the socket is closed.
    int read_now(void* buffer, int count);
    int write_now(const void* buffer, int count);
    // Why the last read_now or write_now gave -1: the system's error code, 0 when
    // the peer had closed the connection.
    int io_error() const { return last_io_error.load(std::memory_order_relaxed); }
    // The error a failed connection holds (SO_ERROR); 0 when none or unknown.
    int pending_error();

private:
    // A thread inside a wait: the wake-up descriptor close() signals.
    struct waiter {
        int wake;
        waiter* next;
    };
    // Counts a use of the descriptor; false (nothing counted) once it is closed.
    bool enter_use();
    // Ends a use; the last user after close() closes the descriptor.
    void leave_use();
    bool enter_wait(waiter& call);
    void leave_wait(waiter& call);
    int wait_blocking(int flags);
    void drain_error_queue();
    int settle(int reported) const;

    zq_mutex lock;
    int fd;
    bool fd_open;
    std::atomic<bool> closed;
    int users;
    waiter* waiters;
    int sock_kind;
    bool failed;
    std::atomic<bool> blocking;
    // Written by whichever thread reads or writes; read by that thread after.
    std::atomic<int> last_io_error{0};
};

// A cancellable connect of the socket to the 16-byte socket address.
bool zq_connect_socket(zq_tcpip_sock* socket, const sockaddr_in& address);

// The TCP/IP layer's registration object (pass 1). Blocked calls are woken by
// close() through their wake-up descriptors, never by a signal; it only makes a
// stray SIGALRM interrupt a call instead of ending the process.
class tcp_init_class : public zq_thread_init_class {
public:
    void init() override;
};
extern tcp_init_class tcp_initer;
