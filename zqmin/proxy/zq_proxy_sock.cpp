/*
 * Carries out a SOCKS4, SOCKS5 or HTTP CONNECT handshake on a connected TCP socket, which
 * afterwards serves as a plain stream. ready() drives it by repeating step(), which does the work
 * of the current state, until a step gives something other than GO_ON. When a call's time runs
 * out, the state and the bytes sent or gathered so far stay, and the next ready() resumes there.
 * Errors pass through fail(), which keeps the first cause for failure_text(). In bind mode
 * accept_bound() runs ready() until the peer has arrived and then hands the descriptor on.
 */
#include "zqmin/proxy/zq_proxy_sock.h"

#include <arpa/inet.h>
#include <cstring>

#include "zqmin/file/zq_file.h"

namespace {

// Once a second bind reply has begun to arrive, the rest of it may take this long.
const int SECOND_REPLY_GRACE_MS = 8000;
// A wait reports to a progress listener at least this often.
const int PROGRESS_SLICE_MS = 100;
// A step returns this to go on with the next state in the same ready() call.
const int GO_ON = -1;

// The sooner of two times left, -1 meaning no limit.
int sooner(int a, int b) {
    // A plain minimum would let -1 win: sooner(-1, 500) must be 500, and only two unlimited times
    // give -1.
    if (a < 0) return b;
    if (b < 0) return a;
    return a < b ? a : b;
}

// Why a reply was not accepted (its length is the full size of its kind).
int socks4_refusal(const uint8_t* reply, int* code) {
    // A first byte of 0 or 4 passes as SOCKS4; the second byte is then the proxy's result code.
    if (reply[0] != 0 && reply[0] != 4) return ZQ_PF_NOT_PROTOCOL;
    *code = reply[1];
    return ZQ_PF_REFUSED;
}

int socks5_method_refusal(const uint8_t* reply) {
    // In SOCKS5, method 0xFF is the proxy's answer that it accepts none of the methods offered.
    return reply[0] == 5 && reply[1] == 0xFF ? ZQ_PF_NO_METHOD : ZQ_PF_NOT_PROTOCOL;
}

int socks5_auth_refusal(const uint8_t* reply, int* code) {
    if (reply[0] != 1) return ZQ_PF_NOT_PROTOCOL;
    *code = reply[1];
    return ZQ_PF_LOGIN_REFUSED;
}

int socks5_head_refusal(const uint8_t* head, int* code) {
    if (head[0] != 5) return ZQ_PF_NOT_PROTOCOL;
    if (head[1] != 0) {
        *code = head[1];
        return ZQ_PF_REFUSED;
    }
    *code = head[3];
    // With version and result in order, the address type in the fourth byte is what gets reported.
    return ZQ_PF_ADDRESS_FORM;
}

// The inverse of zq_proxy_first_state(): the constructor is given a state, while the failure texts
// need the protocol.
int type_of_first_state(int state) {
    switch (state) {
    case ZQ_PS_SOCKS4_SEND: return ZQ_PROXY_SOCKS4;
    case ZQ_PS_SOCKS5_GREETING: return ZQ_PROXY_SOCKS5;
    case ZQ_PS_HTTP_SEND: return ZQ_PROXY_HTTP;
    default: return ZQ_PROXY_NONE;
    }
}

} // namespace

int zq_proxy_first_state(int proxy_type) {
    switch (proxy_type) {
    case ZQ_PROXY_SOCKS4: return ZQ_PS_SOCKS4_SEND;
    case ZQ_PROXY_SOCKS5: return ZQ_PS_SOCKS5_GREETING;
    case ZQ_PROXY_HTTP: return ZQ_PS_HTTP_SEND;
    // A type without a handshake starts out failed, so the first ready() reports ZQ_ERROR if asked
    // for it.
    default: return ZQ_PS_FAILED;
    }
}

const char* zq_proxy_type_name(int proxy_type) {
    switch (proxy_type) {
    case ZQ_PROXY_SOCKS4: return "SOCKS4";
    case ZQ_PROXY_SOCKS5: return "SOCKS5";
    case ZQ_PROXY_HTTP: return "HTTP CONNECT";
    default: return "";
    }
}

// Takes the descriptor out of the connected socket and deletes that socket, so the caller must not
// use it again. Its blocking mode is copied first, while it still exists. The target is a private
// clone, since the proxy's reply later overwrites its address; one that is no TCP/IP address is
// dropped and leaves target null. has_user and has_password remember a null text, which the stored
// strings alone could not tell from an empty one.
zq_proxy_sock::zq_proxy_sock(const zq_proxy_settings* settings, zq_tcpip_sock* connected, int first_state,
                             zq_address* target_address, bool bind_mode)
    : zq_tcpip_sock(connected->release_descriptor(), STREAM), bind(bind_mode), target(nullptr), has_user(false),
      has_password(false), proxy_type(type_of_first_state(first_state)), current(first_state), call_start(0),
      call_timeout(-1), deadline(-1), deadline_set(false), handshake_ms(-1), gathered_length(0), sent_length(0),
      reached(false), failed_as(ZQ_PF_NONE), failed_code(0) {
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

// Gives 0, the "would block" answer, until the handshake is done, so that a caller cannot take
// handshake bytes for data from the target. write() does the same to keep its data out of the
// handshake.
int zq_proxy_sock::read(void* buffer, int count) {
    return current == ZQ_PS_CONNECTED ? zq_tcpip_sock::read(buffer, count) : 0;
}

int zq_proxy_sock::write(const void* buffer, int count) {
    return current == ZQ_PS_CONNECTED ? zq_tcpip_sock::write(buffer, count) : 0;
}

zq_address* zq_proxy_sock::target_address() { return target ? target->clone() : nullptr; }

// Turns the time allowed into a fixed moment, so the limit covers the whole handshake however many
// ready() calls it takes. Setting deadline_set keeps ready() from replacing it with its own
// timeout.
void zq_proxy_sock::set_handshake_time(int timeout) {
    deadline_set = true;
    handshake_ms = timeout;
    deadline = timeout < 0 ? -1 : zq_now_ms() + timeout;
}

void zq_proxy_sock::set_state(int state, zq_progress_listener* progress) {
    current = state;
    // The counters belong to one state: the next message is sent and the next reply gathered from
    // the first byte. second_reply() also relies on the 0 to see that its reply has not begun.
    gathered_length = 0;
    sent_length = 0;
    if (state == ZQ_PS_HTTP_REPLY) reply.clear();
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

int zq_proxy_sock::fail(int cause, int code, zq_progress_listener* progress) {
    // The first cause wins; a failure that follows from it must not hide it.
    if (failed_as == ZQ_PF_NONE) {
        failed_as = cause;
        failed_code = code;
    }
    set_state(ZQ_PS_FAILED, progress);
    // Going on makes ready() run the failed state at once, and that state turns the failure into
    // ZQ_ERROR for the caller.
    return GO_ON;
}

// Before any byte reached the proxy, a broken connection is one that never came
// about.
int zq_proxy_sock::fail_socket(int code, zq_progress_listener* progress) {
    return fail(reached ? ZQ_PF_CLOSED : ZQ_PF_UNREACHABLE, code, progress);
}

// The time left of the current ready() call: with a timeout of 500 and 200 ms gone it is 300. An
// overrun gives 0, because a negative result would mean no limit.
int zq_proxy_sock::call_left() const {
    if (call_timeout < 0) return -1;
    int64_t left = call_timeout - (zq_now_ms() - call_start);
    return left > 0 ? static_cast<int>(left) : 0;
}

// Like call_left(), but against the fixed moment that all calls of the handshake share.
int zq_proxy_sock::handshake_left() const {
    if (deadline < 0) return -1;
    int64_t left = deadline - zq_now_ms();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for the condition of one handshake step until this call's time or the
// handshake's runs out, whichever comes first.
zq_proxy_sock::io_result zq_proxy_sock::wait_step(int flags, zq_progress_listener* progress) {
    for (;;) {
        int left = sooner(call_left(), handshake_left());
        // With a listener, 250 ms left are waited as 100, 100 and about 50, so that it can cancel
        // in between; without one, the whole time is a single wait.
        int slice = progress && (left < 0 || left > PROGRESS_SLICE_MS) ? PROGRESS_SLICE_MS : left;
        int canceled;
        int seen = wait_once(flags | ZQ_ERROR, slice, &canceled);
        if (canceled) {
            fail(ZQ_PF_CANCELED, 0, progress);
            return IO_FAILED;
        }
        // Looked at before the error, so that a reply arriving together with a hang-up is still
        // read.
        if (seen & flags) return IO_DONE;
        if (seen & ZQ_ERROR) {
            fail_socket(pending_error(), progress);
            return IO_FAILED;
        }
        if (progress && call_timeout > 0) {
            int64_t elapsed = zq_now_ms() - call_start;
            if (elapsed > call_timeout) elapsed = call_timeout;
            // Adding 1 on both sides keeps the fraction above 0 and lets it end at 1: with a
            // timeout of 999 it runs from 1/1000 to 1000/1000. A call without a limit has no
            // fraction, so the listener is not asked then.
            if (!progress->progress(static_cast<float>(elapsed + 1) / static_cast<float>(call_timeout + 1))) {
                fail(ZQ_PF_CANCELED, 0, progress);
                return IO_FAILED;
            }
        }
        // Tested before the call's own time: when both run out together the handshake has failed
        // and is not merely pending.
        if (handshake_left() == 0) {
            fail(ZQ_PF_NO_ANSWER, 0, progress);
            return IO_FAILED;
        }
        // Nothing is lost here, as the state and counters stay for the next ready().
        if (call_left() == 0) return IO_PENDING;
    }
}

// Sends the rest of a message from sent_length on. After IO_PENDING the caller must pass the same
// bytes again, since the count refers to a position in them; the steps do so by rebuilding the
// message from unchanged fields.
zq_proxy_sock::io_result zq_proxy_sock::send_all(const void* data, int length, zq_progress_listener* progress) {
    const char* bytes = static_cast<const char*>(data);
    while (sent_length < length) {
        // Writing comes before waiting, so a socket with room costs no poll.
        int sent = write_now(bytes + sent_length, length - sent_length);
        if (sent < 0) {
            fail_socket(io_error(), progress);
            return IO_FAILED;
        }
        if (sent == 0) {
            io_result waited = wait_step(ZQ_WRITABLE, progress);
            if (waited != IO_DONE) return waited;
            continue;
        }
        // From here on, a broken connection counts as closed by the proxy and no longer as
        // unreachable.
        reached = true;
        sent_length += sent;
    }
    return IO_DONE;
}

// Gathers a reply of a fixed size, however many pieces it comes in.
zq_proxy_sock::io_result zq_proxy_sock::receive_exact(int length, zq_progress_listener* progress) {
    // The length is a total, not an addition: a call for a longer reply continues behind the bytes
    // already gathered, and the buffer's size is the upper limit.
    if (length > static_cast<int>(sizeof gathered)) length = sizeof gathered;
    while (gathered_length < length) {
        int n = read_now(gathered + gathered_length, length - gathered_length);
        if (n < 0) {
            fail_socket(io_error(), progress);
            return IO_FAILED;
        }
        if (n == 0) {
            io_result waited = wait_step(ZQ_READABLE, progress);
            if (waited != IO_DONE) return waited;
            continue;
        }
        gathered_length += n;
    }
    return IO_DONE;
}

// Sends a message and moves to the next state once all of it is out. A pending send ends the
// ready() call with 0; a failed one goes on, since fail() has already set the failed state.
int zq_proxy_sock::send_step(const void* data, int length, int next, zq_progress_listener* progress) {
    switch (send_all(data, length, progress)) {
    case IO_DONE:
        set_state(next, progress);
        return GO_ON;
    case IO_PENDING:
        return 0;
    default:
        return GO_ON;
    }
}

int zq_proxy_sock::http_send(zq_progress_listener* progress) {
    zq_str request;
    // A missing login is passed as null, which differs from a login whose texts are empty.
    if (!zq_http_connect_request(request, target, target->host_name(), has_user ? user.c_str() : nullptr,
                                 has_password ? password.c_str() : nullptr))
        return fail(ZQ_PF_TOO_LONG, 0, progress);
    return send_step(request.c_str(), request.length(), ZQ_PS_HTTP_REPLY, progress);
}

// Reads the reply header byte by byte until its empty line, so that nothing after
// it (the first bytes from the target) is taken from the socket.
int zq_proxy_sock::http_reply(zq_progress_listener* progress) {
    for (;;) {
        char byte;
        int n = read_now(&byte, 1);
        if (n < 0) return fail_socket(io_error(), progress);
        if (n == 0) {
            io_result waited = wait_step(ZQ_READABLE, progress);
            // The header bytes read so far stay in the reply object, so the next call continues in
            // mid-header.
            if (waited == IO_PENDING) return 0;
            if (waited == IO_FAILED) return GO_ON;
            continue;
        }
        int outcome = reply.add(byte);
        if (outcome == zq_http_reply::TOO_LONG) return fail(ZQ_PF_NOT_PROTOCOL, 0, progress);
        if (outcome == zq_http_reply::COMPLETE) {
            int status = reply.status();
            // Only 200 opens the tunnel; any other status, such as 407, ends as a refusal carrying
            // that number.
            if (status == 200) {
                set_state(ZQ_PS_CONNECTED, progress);
                return GO_ON;
            }
            // Without a status and the "HTTP/" start the peer is no HTTP proxy, and a number from
            // its text would mislead, so the code is 0.
            bool http = status > 0 && strncmp(reply.text(), "HTTP/", 5) == 0;
            return fail(http ? ZQ_PF_REFUSED : ZQ_PF_NOT_PROTOCOL, http ? status : 0, progress);
        }
    }
}

// Gathers a SOCKS4 or SOCKS5 reply whole and checks it; on IO_DONE it was
// accepted and gave the port and address. The head of a SOCKS5 reply tells
// whether the rest is an IPv4 address; other forms fail.
zq_proxy_sock::io_result zq_proxy_sock::socks_reply(bool socks4, uint16_t* port, uint32_t* ip,
                                                    zq_progress_listener* progress) {
    int code = 0;
    if (socks4) {
        io_result got = receive_exact(ZQ_SOCKS4_REPLY_SIZE, progress);
        if (got != IO_DONE) return got;
        if (zq_socks4_reply(gathered, ZQ_SOCKS4_REPLY_SIZE, port, ip)) return IO_DONE;
        int cause = socks4_refusal(gathered, &code);
        fail(cause, code, progress);
        return IO_FAILED;
    }
    // On a resumed call the head is already there, so this returns at once and the check below
    // simply runs again on the same bytes.
    io_result got = receive_exact(ZQ_SOCKS5_REPLY_HEAD_SIZE, progress);
    if (got != IO_DONE) return got;
    if (!zq_socks5_reply_head(gathered, ZQ_SOCKS5_REPLY_HEAD_SIZE)) {
        int cause = socks5_head_refusal(gathered, &code);
        fail(cause, code, progress);
        return IO_FAILED;
    }
    // Asks for the full size, head included, so only the part behind the head is still read.
    got = receive_exact(ZQ_SOCKS5_REPLY_SIZE, progress);
    if (got != IO_DONE) return got;
    if (zq_socks5_reply(gathered, ZQ_SOCKS5_REPLY_SIZE, port, ip)) return IO_DONE;
    fail(ZQ_PF_NOT_PROTOCOL, 0, progress);
    return IO_FAILED;
}

// The reply to the request: where the proxy connected (or listens, in bind mode).
int zq_proxy_sock::first_reply(int flags, zq_progress_listener* progress) {
    if (!target) return fail(ZQ_PF_NONE, 0, progress);
    bool socks4 = current == ZQ_PS_SOCKS4_REPLY;
    uint16_t port;
    uint32_t ip;
    io_result got = socks_reply(socks4, &port, &ip, progress);
    if (got != IO_DONE) return got == IO_PENDING ? 0 : GO_ON;
    // The target now holds the address from the proxy's reply, which target_address() hands out
    // from here on. The port comes in network order and is turned round for set_port().
    target->set_ip(ip);
    target->set_port(ntohs(port));
    int bound = socks4 ? ZQ_PS_SOCKS4_BOUND : ZQ_PS_SOCKS5_BOUND;
    set_state(bind ? bound : ZQ_PS_CONNECTED, progress);
    // A finished handshake is reported as "writable", like a finished connect. A caller that did
    // not ask for that flag gets 0, although the state has moved on.
    return flags & ZQ_WRITABLE;
}

// Bind mode: the proxy reports the peer that connected to it. Until that reply
// begins, the state stays and the call reports nothing: waiting for the peer is
// bound by the caller alone. Once it has begun, the rest has a grace time.
int zq_proxy_sock::second_reply(int flags, zq_progress_listener* progress) {
    if (gathered_length == 0) {
        int canceled;
        // Uses wait_once() with the call's time alone, because wait_step() would fail the socket
        // once the handshake's deadline has passed.
        int seen = wait_once(ZQ_READABLE | ZQ_ERROR, call_left(), &canceled);
        if (canceled) return fail(ZQ_PF_CANCELED, 0, progress);
        // An error that comes with readable data waits until the data has been read.
        if (seen & ZQ_ERROR && !(seen & ZQ_READABLE)) return fail_socket(pending_error(), progress);
        if (!seen) return 0;
        // Set once, when the reply begins: a resumed call finds gathered_length above 0 and skips
        // this, so a slow trickle cannot extend the time. handshake_ms changes too, so that the
        // failure text names the limit that applied.
        deadline = zq_now_ms() + SECOND_REPLY_GRACE_MS;
        handshake_ms = SECOND_REPLY_GRACE_MS;
    }
    uint16_t port;
    uint32_t ip;
    io_result got = socks_reply(current == ZQ_PS_SOCKS4_BOUND, &port, &ip, progress);
    if (got != IO_DONE) return got == IO_PENDING ? 0 : GO_ON;
    set_state(ZQ_PS_ARRIVED, progress);
    // The peer's arrival shows as "readable", as a waiting connection does on a listening socket.
    return flags & ZQ_READABLE;
}

// Acts on the method the proxy chose: 0 goes straight to the request, 2 sends the user name and
// password first, and anything else fails.
int zq_proxy_sock::socks5_method(zq_progress_listener* progress) {
    io_result got = receive_exact(ZQ_SOCKS5_METHOD_SIZE, progress);
    if (got != IO_DONE) return got == IO_PENDING ? 0 : GO_ON;
    int method = zq_socks5_method(gathered, ZQ_SOCKS5_METHOD_SIZE);
    if (method == 0) {
        set_state(ZQ_PS_SOCKS5_SEND, progress);
        return GO_ON;
    }
    if (method != 2) return fail(socks5_method_refusal(gathered), 0, progress);
    // Credentials that are missing or do not fit their one-byte length fields are
    // refused, never cut.
    if (!has_user || !has_password) return fail(ZQ_PF_NEEDS_LOGIN, 0, progress);
    // Room for the version byte, two length bytes and two fields of the greatest length.
    uint8_t request[3 + 2 * ZQ_PROXY_FIELD_MAX];
    int length = zq_socks5_auth_request(request, sizeof request, user.c_str(), password.c_str());
    if (length <= 0) return fail(ZQ_PF_TOO_LONG, 0, progress);
    // The login is sent while the state is still the method reply's. If the send stays pending,
    // the next call finds that reply fully gathered, chooses the same method and continues at
    // sent_length.
    return send_step(request, length, ZQ_PS_SOCKS5_AUTH, progress);
}

int zq_proxy_sock::socks5_auth(zq_progress_listener* progress) {
    io_result got = receive_exact(ZQ_SOCKS5_AUTH_REPLY_SIZE, progress);
    if (got != IO_DONE) return got == IO_PENDING ? 0 : GO_ON;
    if (!zq_socks5_auth_reply(gathered, ZQ_SOCKS5_AUTH_REPLY_SIZE)) {
        int code = 0;
        int cause = socks5_auth_refusal(gathered, &code);
        return fail(cause, code, progress);
    }
    set_state(ZQ_PS_SOCKS5_SEND, progress);
    return GO_ON;
}

// Does the work of the current state. It gives GO_ON when the state has changed and the loop in
// ready() should continue, otherwise the flags, possibly 0, with which ready() returns.
int zq_proxy_sock::step(int flags, zq_progress_listener* progress) {
    int command = bind ? ZQ_PROXY_BIND : ZQ_PROXY_CONNECT;
    // The request is built anew on each call; only sent_length has to survive a pending send.
    uint8_t request[16 + ZQ_PROXY_FIELD_MAX];
    switch (current) {
    case ZQ_PS_HTTP_SEND:
        if (!target) return 0;
        return http_send(progress);
    case ZQ_PS_HTTP_REPLY:
        return http_reply(progress);
    case ZQ_PS_SOCKS4_SEND: {
        if (!target) return 0;
        sockaddr_in at = target->socket_address();
        // In bind mode the request carries port 0 in place of the target's port.
        if (bind) at.sin_port = 0;
        int length = zq_socks4_request(request, sizeof request, command, at, target->host_name());
        if (length <= 0) return fail(ZQ_PF_TOO_LONG, 0, progress);
        return send_step(request, length, ZQ_PS_SOCKS4_REPLY, progress);
    }
    case ZQ_PS_SOCKS4_REPLY:
    case ZQ_PS_SOCKS5_REPLY:
        return first_reply(flags, progress);
    case ZQ_PS_SOCKS5_GREETING:
        return send_step(zq_socks5_greeting, ZQ_SOCKS5_GREETING_SIZE, ZQ_PS_SOCKS5_METHOD, progress);
    case ZQ_PS_SOCKS5_METHOD:
        return socks5_method(progress);
    case ZQ_PS_SOCKS5_AUTH:
        return socks5_auth(progress);
    case ZQ_PS_SOCKS5_SEND: {
        if (!target) return fail(ZQ_PF_NONE, 0, progress);
        sockaddr_in at = target->socket_address();
        if (bind) at.sin_port = 0;
        int length = zq_socks5_request(request, sizeof request, command, at, target->host_name());
        if (length <= 0) return fail(ZQ_PF_TOO_LONG, 0, progress);
        return send_step(request, length, ZQ_PS_SOCKS5_REPLY, progress);
    }
    case ZQ_PS_SOCKS4_BOUND:
    case ZQ_PS_SOCKS5_BOUND:
        return second_reply(flags, progress);
    case ZQ_PS_ARRIVED:
        // Stays "readable" on repeated calls until accept_bound() has taken the connection.
        return flags & ZQ_READABLE;
    case ZQ_PS_FAILED:
        // A failed handshake shows only to callers that ask for ZQ_ERROR; the others get 0.
        return flags & ZQ_ERROR;
    case ZQ_PS_CONNECTED:
        // The handshake may have used part of this call's time, so the plain wait gets only what
        // is left.
        return zq_tcpip_sock::ready(flags, call_left(), progress);
    default:
        return fail(ZQ_PF_NONE, 0, progress);
    }
}

int zq_proxy_sock::ready(int flags, int timeout, zq_progress_listener* progress) {
    call_start = zq_now_ms();
    call_timeout = timeout;
    // Without a limit set beforehand, the first call's timeout becomes the limit of the whole
    // handshake. A caller that polls with timeout 0 must therefore call set_handshake_time()
    // first, or the first wait that finds nothing fails.
    if (!deadline_set) set_handshake_time(timeout);
    // Every step either moves the state on or ends the call; the states run one
    // way, so this ends after a handful of steps.
    for (;;) {
        int result = step(flags, progress);
        // Flags are never negative, so GO_ON (-1) cannot be mistaken for a result.
        if (result != GO_ON) return result;
    }
}

zq_str zq_proxy_sock::failure_text() const {
    zq_str text;
    const char* protocol = proxy_type == ZQ_PROXY_HTTP ? "HTTP" : zq_proxy_type_name(proxy_type);
    int cause = failed_as;
    // A handshake still under way has recorded no cause; asked at that point, the text says that
    // the proxy has not answered.
    if (cause == ZQ_PF_NONE && current != ZQ_PS_FAILED && current != ZQ_PS_CONNECTED && current != ZQ_PS_ARRIVED)
        cause = ZQ_PF_NO_ANSWER;
    switch (cause) {
    case ZQ_PF_NO_ANSWER:
        if (handshake_ms >= 0) text.format("no answer within %d ms", handshake_ms);
        else text = "no answer";
        break;
    case ZQ_PF_UNREACHABLE:
        // Code 0 means that the system gave no error, so there is nothing to add in brackets.
        if (failed_code) text.format("can't be reached (%s)", strerror(failed_code));
        else text = "can't be reached";
        break;
    case ZQ_PF_CLOSED:
        // A code tells of a broken connection; 0 is the proxy closing it in the normal way.
        if (failed_code) text.format("broke the connection during the handshake (%s)", strerror(failed_code));
        else text = "closed the connection during the handshake";
        break;
    case ZQ_PF_NOT_PROTOCOL:
        text.format("its answer is not %s", protocol);
        break;
    case ZQ_PF_REFUSED:
        if (proxy_type == ZQ_PROXY_HTTP) text.format("refused the connection (HTTP status %d)", failed_code);
        else text.format("refused the connection (%s code %d)", protocol, failed_code);
        break;
    case ZQ_PF_NO_METHOD:
        text = "takes neither no login nor a user name and password";
        break;
    case ZQ_PF_LOGIN_REFUSED:
        text = "refused the user name and password";
        break;
    case ZQ_PF_NEEDS_LOGIN:
        text = "asks for a user name and password, and none are set";
        break;
    case ZQ_PF_TOO_LONG:
        text = "a host name, user name or password is longer than 255 bytes";
        break;
    case ZQ_PF_ADDRESS_FORM:
        // The number is the SOCKS5 address type, for example 4 for IPv6.
        text.format("answered with an address that is not IPv4 (type %d)", failed_code);
        break;
    case ZQ_PF_CANCELED:
        text = "the attempt was called off";
        break;
    default:
        // Reached when no cause was recorded, as after fail() with ZQ_PF_NONE; the text is empty
        // unless the state is failed.
        text = current == ZQ_PS_FAILED ? "the handshake failed" : "";
        break;
    }
    return text;
}

bool zq_proxy_sock::accept(zq_socket** out) {
    if (!bind) return zq_tcpip_sock::accept(out);
    return accept_bound(out, nullptr);
}

// Bind mode's accept: finishes the handshake, waits for the peer and passes this socket's own
// descriptor to a new plain socket, because the peer's data comes over the same connection. It can
// succeed only once. On false both outputs are null.
bool zq_proxy_sock::accept_bound(zq_socket** out, zq_address** address) {
    *out = nullptr;
    if (address) *address = nullptr;
    if (!bind) return false;
    do {
        // One call is not enough in blocking mode: the first reply ends a ready() call with 0
        // before the peer has come. Non-blocking mode makes a single call, and a later accept
        // continues from the state reached.
        ready(ZQ_READABLE, is_blocking() ? -1 : 0, nullptr);
    } while (is_blocking() && current != ZQ_PS_ARRIVED && current != ZQ_PS_FAILED);
    if (current != ZQ_PS_ARRIVED) return false;
    int descriptor = release_descriptor();
    // The descriptor now belongs to someone else, so this state stops read(), write() and a second
    // accept here.
    set_state(ZQ_PS_FAILED, nullptr);
    if (descriptor < 0) return false;
    *out = new zq_tcpip_sock(descriptor, STREAM);
    if (address) *address = target_address();
    return true;
}
