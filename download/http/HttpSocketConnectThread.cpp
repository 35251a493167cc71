/*
 * Connects to a web server on a thread of its own and passes the socket to the source through a
 * shared HttpConnectAttempt. Each runOnce makes one try; the last one reports through finish, with
 * a socket or null, while the source polls take and hasFailed. The attempt's mutex guards its
 * pointers and flags, since abandon may come between any two steps.
 */
#include "download/http/HttpSocketConnectThread.h"

#include <memory>

#include "core/Servant.h"
#include "download/http/HttpSource.h"
#include "net/TCPConnection.h"
#include "zqmin/net/zq_protocol.h"
#include "zqmin/net/zq_socket.h"

HttpConnectAttempt::~HttpConnectAttempt() {
    // Whichever side lets go last frees a socket nobody took.
    delete done;
}

zq_socket* HttpConnectAttempt::take() {
    zq_mutex_guard g(mutex);
    zq_socket* socket = done;
    done = nullptr;
    return socket;
}

bool HttpConnectAttempt::hasFailed() {
    zq_mutex_guard g(mutex);
    return failed;
}

void HttpConnectAttempt::abandon() {
    zq_mutex_guard g(mutex);
    abandoned = true;
    // Closed but not deleted, because tryOnce still owns the socket.
    if (pending) pending->close();
}

bool HttpConnectAttempt::isAbandoned() {
    zq_mutex_guard g(mutex);
    return abandoned;
}

bool HttpConnectAttempt::connecting(zq_socket* socket) {
    zq_mutex_guard g(mutex);
    // Test and registration share one lock: either abandon finds the socket in pending, or this
    // call sees the flag.
    if (abandoned) return false;
    pending = socket;
    return true;
}

void HttpConnectAttempt::connectDone() {
    zq_mutex_guard g(mutex);
    // Must come before tryOnce frees or returns the socket, or abandon could close it through a
    // stale pointer.
    pending = nullptr;
}

void HttpConnectAttempt::finish(zq_socket* socket) {
    zq_mutex_guard g(mutex);
    pending = nullptr;
    if (!socket) {
        failed = true;
        return;
    }
    // The source left after the wait had ended, so nobody will call take.
    if (abandoned) {
        socket->close();
        delete socket;
        return;
    }
    done = socket;
}

HttpSocketConnectThread::HttpSocketConnectThread(HttpSource* source) : port(HttpSource::DEFAULT_PORT) {
    if (!source) throw "couldn't make httpsocketconnecthread: source is null";
    // Everything needed is copied here, because the source may be gone while the thread runs.
    attempt = source->getConnectAttempt();
    host = source->getHost();
    port = source->getPort();
}

zq_socket* HttpSocketConnectThread::tryOnce() {
    // A protocol of its own without proxy settings: web servers are reached directly.
    std::unique_ptr<zq_protocol> protocol(zq_create_tcpip_protocol(nullptr));
    if (!protocol || host.is_empty()) return nullptr;
    std::unique_ptr<zq_address> address(protocol->resolve(host.c_str()));
    if (!address) return nullptr;
    address->set_port(port);
    std::unique_ptr<zq_socket> socket(protocol->connect(address.get(), zq_tcpip_sock::STREAM, false));
    if (!socket) return nullptr;
    if (!attempt->connecting(socket.get())) return nullptr;
    int flags = TCPConnection::waitForConnect(socket.get(), CONNECT_TIMEOUT);
    attempt->connectDone();
    // Any other flag beside writable counts as a failed try, and the unique_ptr frees the socket.
    if (flags != ZQ_WRITABLE) return nullptr;
    socket->set_blocking(false);
    return socket.release();
}

// The program is quitting: nobody will take a socket any more.
static bool quitting() { return g_servant && !g_servant->isRunning(); }

void HttpSocketConnectThread::runOnce() {
    if (quitting()) {
        attempt->finish(nullptr);
        requestStop();
        return;
    }
    if (attempt->isAbandoned()) {
        requestStop();
        return;
    }
    zq_socket* socket = tryOnce();
    tries++;
    // Five failed tries end in finish(nullptr). A socket that arrives after abandon goes there
    // too, and finish deletes it.
    if (socket || tries >= TRIES || attempt->isAbandoned() || quitting()) {
        attempt->finish(socket);
        requestStop();
        return;
    }
    // Paced, in short steps so that an abandoned attempt ends soon.
    for (int waited = 0; waited < RETRY_PAUSE && !attempt->isAbandoned() && !quitting(); waited += 100) zq_sleep_ms(100);
}
