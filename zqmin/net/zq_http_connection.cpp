/*
 * Downloads one http URL into a local file. The body is collected in memory and the target is
 * opened only after the exchange has succeeded, so a failed transfer doesn't touch it. The socket
 * is non-blocking during the exchange, and waits are bounded by one deadline. Another thread may
 * call cancel() meanwhile: it sets a flag and closes the socket published in active, which
 * active_lock guards, and the download then reports CANCELLED.
 */
#include "zqmin/net/zq_http_connection.h"

#include <cstring>
#include <strings.h>

#include "zqmin/file/zq_file.h"
#include "zqmin/fs/zq_fs.h"
#include "zqmin/net/HttpResponseHead.h"
#include "zqmin/net/zq_protocol.h"
#include "zqmin/net/zq_socket.h"
#include "zqmin/net/zq_url.h"
#include "zqmin/threads/linux/zq_threads.h"

namespace {

constexpr int DEFAULT_PORT = 80;
constexpr int CHUNK = 16 * 1024;

// An expired deadline gives 0, never a negative wait, and callers take 0 as timed out.
int left_until(int64_t deadline) {
    int64_t left = deadline - zq_now_ms();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

zq_HttpConnection::zq_HttpConnection()
    : port(DEFAULT_PORT), connect_limit(CONNECT_TIME_LIMIT_MS), read_limit(READ_TIME_LIMIT_MS) {
    memset(area, 0, sizeof area);
}

zq_HttpConnection::~zq_HttpConnection() {}

void zq_HttpConnection::cancel() {
    // Holding the lock while closing keeps download() from withdrawing and destroying the socket
    // in the middle of the call.
    zq_mutex_guard guard(active_lock);
    cancelled = true;
    if (active) active->close();
}

int zq_HttpConnection::download(const char* url, const char* local_file_name) {
    zq_str scheme;
    save_trouble.clear();
    port = DEFAULT_PORT;
    if (!url || !local_file_name || !*local_file_name || !zq_split_url(url, scheme, host, path, file_name, port))
        return BAD_URL;
    if (!scheme.c_str() || strcasecmp(scheme.c_str(), "http") != 0 || host.is_empty() || port <= 0 || port > 0xFFFF)
        return BAD_URL;

    // This copy of the shared pointer keeps the protocol alive until the download ends.
    std::shared_ptr<zq_protocol> through = protocol;
    if (!through) through.reset(zq_create_tcpip_protocol(nullptr));
    if (!through) return NO_CONNECTION;
    connected_ip = 0;
    if (cancelled) return CANCELLED;
    std::unique_ptr<zq_address> address(through->resolve(host.c_str()));
    if (!address) return NO_ADDRESS;
    address->set_port(port);
    std::unique_ptr<zq_socket> socket(through->connect(address.get(), zq_tcpip_sock::STREAM, false));
    if (!socket) return NO_CONNECTION;
    Result result = OK;
    {
        zq_mutex_guard guard(active_lock);
        // Tested under the same lock that publishes the socket: a cancel() is either seen here or
        // finds active set, so none slips between.
        if (cancelled) return CANCELLED;
        active = socket.get();
    }
    // Through a proxy this also runs the proxy's handshake.
    int ready = socket->ready(ZQ_WRITABLE | ZQ_ERROR, connect_limit, nullptr);
    std::string body;
    // Looked at first, because a socket closed by cancel() would otherwise pass for a failed
    // connection.
    if (cancelled) result = CANCELLED;
    else if (ready == 0) result = TIMED_OUT;
    else if (ready != ZQ_WRITABLE) result = NO_CONNECTION;
    if (result == OK) {
        // Who the list came from is the host connected to, whatever its name says.
        zq_address* peer = socket->peer_address();
        // An address of another kind leaves connected_ip at 0.
        zq_tcpip_address* ip = dynamic_cast<zq_tcpip_address*>(peer);
        connected_ip = ip ? ip->ip() : 0;
        delete peer;
        // From here read and write return 0 instead of waiting, which leaves the waiting to
        // ready() and its time limit.
        socket->set_blocking(false);
        result = exchange(socket.get(), body);
        if (cancelled) result = CANCELLED;
    }
    {
        zq_mutex_guard guard(active_lock);
        // Withdrawn before the socket is closed and destroyed, so a late cancel() finds nothing to
        // close.
        active = nullptr;
    }
    socket->close();
    if (result != OK) return result;

    zq_safe_file target(local_file_name, ZQ_WRITE | ZQ_TRUNCATE);
    zq_file* out = target.getFile();
    int length = static_cast<int>(body.size());
    // An empty body is a success too, and skips the write.
    bool written = out && (length == 0 || out->write(body.data(), length) == length) && target.ok();
    if (!written) target.abandon();
    // commit() is called even after abandon(), and "&& written" keeps the earlier failure whatever
    // it returns.
    written = target.commit() && written;
    if (!written) save_trouble = target.reason();
    return written ? OK : NOT_SAVED;
}

zq_HttpConnection::Result zq_HttpConnection::exchange(zq_socket* socket, std::string& body) {
    // One limit covers sending the request and reading the whole answer, so a server that trickles
    // bytes can't extend it.
    int64_t deadline = zq_now_ms() + read_limit;

    std::string request = "GET ";
    request += path.c_str();
    request += " HTTP/1.0\r\nHost: ";
    request += host.c_str();
    // Port 8080 gives "Host: name:8080"; port 80 is left out.
    if (port != DEFAULT_PORT) {
        // Appended in two steps: ":" + std::to_string() makes g++ 12 warn
        // wrongly (-Wrestrict) in optimised builds.
        request += ':';
        request += std::to_string(port);
    }
    request += "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
    size_t sent = 0;
    while (sent < request.size()) {
        // A write may take only part of the request; sent marks where the next one goes on.
        int n = socket->write(request.data() + sent, static_cast<int>(request.size() - sent));
        if (n < 0) return NO_CONNECTION;
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        int left = left_until(deadline);
        if (left == 0 || !(socket->ready(ZQ_WRITABLE | ZQ_ERROR, left, nullptr) & ZQ_WRITABLE)) return TIMED_OUT;
    }

    std::string head;
    HttpResponseHead parsed;
    bool in_body = false;
    char chunk[CHUNK];
    for (;;) {
        // Tested before reading, so a complete body, even one of length 0, returns without waiting
        // for the server to close.
        if (in_body && parsed.hasContentLength && body.size() == parsed.contentLength) return OK;
        int n = socket->read(chunk, sizeof chunk);
        if (n == 0) {
            int left = left_until(deadline);
            if (left == 0) return TIMED_OUT;
            int flags = socket->ready(ZQ_READABLE | ZQ_ERROR, left, nullptr);
            if (flags == 0) return TIMED_OUT;
            // An error flag also leads back to read(), whose negative result ends the loop.
            continue;
        }
        if (n < 0) break;  // the server closed the connection (or it failed)
        if (in_body) {
            // Checked before appending, so body never grows past the limit.
            if (body.size() + static_cast<size_t>(n) > MAX_BODY_BYTES) return TOO_LARGE;
            body.append(chunk, static_cast<size_t>(n));
            continue;
        }
        head.append(chunk, static_cast<size_t>(n));
        // Parsed again from the first byte each time, since a read can end in the middle of a
        // line.
        HttpResponseHead::Result state = parsed.parse(head.data(), head.size());
        if (state == HttpResponseHead::BAD) return BAD_RESPONSE;
        if (state == HttpResponseHead::INCOMPLETE) {
            if (head.size() > MAX_HEAD_BYTES) return BAD_RESPONSE;
            continue;
        }
        // A head completed by the latest read never met the size test above, so it is measured
        // here.
        if (parsed.headLength > MAX_HEAD_BYTES) return BAD_RESPONSE;
        // Any status but 200 ends here, redirects included.
        if (parsed.code != 200) return NOT_FOUND;
        // Asked as HTTP/1.0, the body must come as it is.
        if (parsed.encodedBody || (parsed.hasContentLength && !parsed.contentLengthValid)) return BAD_RESPONSE;
        if (parsed.hasContentLength && parsed.contentLength > MAX_BODY_BYTES) return TOO_LARGE;
        in_body = true;
        // The read that completes the head may bring body bytes along: 900 bytes with a head of
        // 300 leave 600 for the body.
        size_t rest = head.size() - parsed.headLength;
        if (rest > MAX_BODY_BYTES) return TOO_LARGE;
        body.assign(head, parsed.headLength, rest);
        // Bytes past the announced length are not the list's.
        if (parsed.hasContentLength && body.size() > parsed.contentLength) return BAD_RESPONSE;
    }
    // The connection ended before the head was complete.
    if (!in_body) return BAD_RESPONSE;
    // A body cut short of its announced length is no list.
    if (parsed.hasContentLength && body.size() != parsed.contentLength) return SHORT_BODY;
    // With no announced length, the end of the connection is the only end mark, so what has
    // arrived counts as the whole body.
    return OK;
}
