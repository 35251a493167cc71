#pragma once
#include "zqmin/net/zq_socket.h"
#include "zqmin/proxy/zq_proxy_settings.h"
#include "zqmin/proxy/zq_proxy_wire.h"
#include "zqmin/string/zq_str.h"

// Handshake states.
enum zq_proxy_state {
    ZQ_PS_HTTP_SEND = 0,
    ZQ_PS_HTTP_REPLY = 2,
    ZQ_PS_SOCKS4_SEND = 3,
    ZQ_PS_SOCKS4_REPLY = 4,
    ZQ_PS_SOCKS4_BOUND = 5,       // bind: waiting for the second reply
    ZQ_PS_SOCKS5_GREETING = 6,
    ZQ_PS_SOCKS5_METHOD = 7,
    ZQ_PS_SOCKS5_AUTH = 8,
    ZQ_PS_SOCKS5_SEND = 9,
    ZQ_PS_SOCKS5_REPLY = 10,
    ZQ_PS_SOCKS5_BOUND = 11,      // bind: waiting for the second reply
    ZQ_PS_ARRIVED = 12,           // bind: the incoming connection has arrived
    ZQ_PS_FAILED = 13,
    ZQ_PS_CONNECTED = 14,
};

// The first state of a handshake for a kind of proxy.
int zq_proxy_first_state(int proxy_type);

// A socket connected to a proxy that runs the proxy handshake inside its readiness
// wait: each ready() call advances the handshake as far as the time given allows
// (a negative timeout: no limit; 0: only what needs no waiting). Until the
// handshake has completed, reads and writes move nothing (0); once it has failed,
// ready() reports only the error flag. A caller asking for writable and error gets
// writable once the handshake is done and error once it has failed.
//
// Every reply is read until complete (fixed sizes for SOCKS, up to the empty line
// for HTTP) within the time left, so replies split over several writes are fine;
// a step not done within the time left fails the handshake.
//
// In bind mode (SOCKS only) the first reply makes the socket report writable: the
// proxy listens, and target_address() tells where. The second reply, when a peer
// has connected to the proxy, makes it readable, and accept() hands the connection
// over as a plain socket.
class zq_proxy_sock : public zq_tcpip_sock {
public:
    // Takes over the descriptor of the connected socket (which is deleted) and keeps
    // a clone of the target and copies of the credentials, so that the socket does
    // not depend on the settings or the protocol object afterwards.
    zq_proxy_sock(const zq_proxy_settings* settings, zq_tcpip_sock* connected, int first_state, zq_address* target,
                  bool bind_mode = false);
    ~zq_proxy_sock() override;

    int read(void* buffer, int count) override;
    int write(const void* buffer, int count) override;
    int ready(int flags, int timeout, zq_progress_listener* progress) override;
    // Bind mode: accept_bound(); otherwise the plain accept.
    bool accept(zq_socket** out) override;

    // Bind mode: waits for the incoming connection (without limit when blocking,
    // else only when its reply has begun to arrive) and hands it over as a new
    // blocking stream socket with a clone of the target as its address; this socket
    // then owns no descriptor and stays failed. False when none arrived.
    bool accept_bound(zq_socket** out, zq_address** address);
    // A clone of the target (after a SOCKS reply: the address and port it gave).
    zq_address* target_address();
    int state() const { return current; }

private:
    void set_state(int state, zq_progress_listener* progress);
    // Time left until the deadline of the current ready() call (-1: no limit).
    int time_left() const;
    bool wait_step(int flags, zq_progress_listener* progress);
    bool send_all(const void* data, int length, zq_progress_listener* progress);
    bool receive_exact(uint8_t* into, int length, zq_progress_listener* progress);
    // One handshake step; a result of 0 or more ends the ready() call with it.
    int step(int flags, zq_progress_listener* progress);
    int socks4_reply(int flags, zq_progress_listener* progress);
    int socks5_reply(int flags, zq_progress_listener* progress);
    int second_reply(int flags, zq_progress_listener* progress);
    void socks5_method(zq_progress_listener* progress);
    void http_send(zq_progress_listener* progress);
    void http_reply(zq_progress_listener* progress);

    zq_http_reply reply;
    bool bind;
    zq_tcpip_address* target;
    zq_str user;
    zq_str password;
    bool has_user;
    bool has_password;
    int current;
    int64_t call_start;
    int call_timeout;
};
