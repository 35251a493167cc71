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

// Why a handshake failed; some causes come with a code (failure_code()).
enum zq_proxy_failure {
    ZQ_PF_NONE = 0,
    ZQ_PF_NO_ANSWER,      // the answer did not come (whole) within the handshake's time
    ZQ_PF_UNREACHABLE,    // the connection to the proxy failed (code: the system's error)
    ZQ_PF_CLOSED,         // the proxy closed or broke the connection (code: the error, or 0)
    ZQ_PF_NOT_PROTOCOL,   // an answer that is not of the proxy's protocol
    ZQ_PF_REFUSED,        // the proxy refused the connection (code: SOCKS reply code or HTTP status)
    ZQ_PF_NO_METHOD,      // SOCKS5: the proxy takes none of the login methods offered
    ZQ_PF_LOGIN_REFUSED,  // SOCKS5: the user name and password were refused (code: the status)
    ZQ_PF_NEEDS_LOGIN,    // the proxy asks for a user name and password that are not set
    ZQ_PF_TOO_LONG,       // a host name, user name or password too long for its field
    ZQ_PF_ADDRESS_FORM,   // SOCKS5: a reply whose address is not IPv4 (code: its type)
    ZQ_PF_CANCELED,       // the socket was closed on this side
};

// The protocol's name in texts: "SOCKS4", "SOCKS5", "HTTP CONNECT" ("" for none).
const char* zq_proxy_type_name(int proxy_type);

// A socket connected to a proxy that runs the proxy handshake inside its readiness
// wait: each ready() call advances the handshake as far as the time given allows
// (a negative timeout: no limit; 0: only what needs no waiting). Until the
// handshake has completed, reads and writes move nothing (0); once it has failed,
// ready() reports only the error flag. A caller asking for writable and error gets
// writable once the handshake is done and error once it has failed.
//
// The handshake as a whole has its own time (set_handshake_time, or else the
// timeout of the first ready() call): a call whose own timeout runs out first
// returns 0 with the handshake still under way, and the next call goes on where it
// stopped (bytes half sent or half received are kept), so a caller may cut its
// wait into steps. Only when the handshake's time runs out does it fail for want
// of an answer. Every reply is read until complete (fixed sizes for SOCKS, up to
// the empty line for HTTP), so replies split over several writes are fine.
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
    // The whole handshake must be done within timeout ms from now (negative: no
    // limit); without this, the first ready() call's timeout is its whole time.
    void set_handshake_time(int timeout);
    // Why the handshake failed (ZQ_PF_NONE while it has not) and the code that
    // goes with the cause.
    int failure() const { return failed_as; }
    int failure_code() const { return failed_code; }
    // The cause as a text for a line about the proxy, such as "refused the
    // connection (SOCKS5 code 5)"; "no answer" while the handshake is unfinished.
    zq_str failure_text() const;

private:
    // How a piece of the handshake's I/O ended.
    enum io_result { IO_DONE, IO_PENDING, IO_FAILED };

    void set_state(int state, zq_progress_listener* progress);
    // Ends the handshake as failed, for the cause; GO_ON for the step loop.
    int fail(int cause, int code, zq_progress_listener* progress);
    // The failure for a socket that reported an error or a read or write of -1,
    // with the system's error code (0 for a connection closed in order).
    int fail_socket(int code, zq_progress_listener* progress);
    // Time left in the current ready() call and in the whole handshake (-1: no limit).
    int call_left() const;
    int handshake_left() const;
    io_result wait_step(int flags, zq_progress_listener* progress);
    // Sends the step's request from where an earlier call left it.
    io_result send_all(const void* data, int length, zq_progress_listener* progress);
    // Gathers the step's reply until it holds length bytes (in gathered).
    io_result receive_exact(int length, zq_progress_listener* progress);
    // One handshake step; a result of 0 or more ends the ready() call with it.
    int step(int flags, zq_progress_listener* progress);
    // Sends the request and moves to next; IO_PENDING ends the call with 0.
    int send_step(const void* data, int length, int next, zq_progress_listener* progress);
    io_result socks_reply(bool socks4, uint16_t* port, uint32_t* ip, zq_progress_listener* progress);
    int first_reply(int flags, zq_progress_listener* progress);
    int second_reply(int flags, zq_progress_listener* progress);
    int socks5_method(zq_progress_listener* progress);
    int socks5_auth(zq_progress_listener* progress);
    int http_send(zq_progress_listener* progress);
    int http_reply(zq_progress_listener* progress);

    zq_http_reply reply;
    bool bind;
    zq_tcpip_address* target;
    zq_str user;
    zq_str password;
    bool has_user;
    bool has_password;
    int proxy_type;
    int current;
    int64_t call_start;
    int call_timeout;
    // When the whole handshake must be done (ms on zq_now_ms; -1: no limit), and
    // whether it was set yet.
    int64_t deadline;
    bool deadline_set;
    // The time the handshake was given, for the text of a failure.
    int handshake_ms;
    // The reply of the current step gathered so far, and the bytes of its request
    // sent so far: a step cut off by the end of a call goes on from there.
    uint8_t gathered[ZQ_SOCKS5_REPLY_SIZE];
    int gathered_length;
    int sent_length;
    // Whether a byte reached the proxy, which tells a proxy that can't be reached
    // from one that broke the connection.
    bool reached;
    int failed_as;
    int failed_code;
};
