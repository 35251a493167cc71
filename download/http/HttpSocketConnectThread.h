#pragma once
#include <memory>

#include "common/thread/Thread.h"
#include "zqmin/string/zq_str.h"

class HttpSource;
class zq_socket;

// The meeting point of one connection attempt of a web-server source and its
// connect thread. The thread stores the connected socket here; the source takes
// it on the core thread. A source that goes away (or starts over) abandons the
// attempt: a socket being connected is closed, which ends the wait at once, and
// a socket the source never took is deleted by the thread. Shared by both sides.
class HttpConnectAttempt {
public:
    ~HttpConnectAttempt();

    // Core thread: the connected socket (owned by the caller from now on), or null.
    zq_socket* take();
    // Core thread: the thread gave up (the host did not resolve or answer).
    bool hasFailed();
    void abandon();

    // Connect thread.
    bool isAbandoned();
    // Registers the socket being connected so that abandon can close it; false
    // (and the socket is left to the caller) once the attempt is abandoned.
    bool connecting(zq_socket* socket);
    // The wait on the registered socket is over.
    void connectDone();
    // The connected socket, or null for a failed attempt.
    void finish(zq_socket* socket);

private:
    zq_mutex mutex;
    zq_socket* pending = nullptr;
    zq_socket* done = nullptr;
    bool failed = false;
    bool abandoned = false;
};

// Connects a web-server source directly (never through the proxy) off the core
// thread, hands the socket over and deletes itself when its thread ends.
class HttpSocketConnectThread : public Thread {
public:
    // Tries per attempt, the pause between two tries, and how long one connect
    // may take.
    static constexpr int TRIES = 5;
    static constexpr int RETRY_PAUSE = 1000;
    static constexpr int CONNECT_TIMEOUT = 20000;

    // Throws a plain text for a null source.
    explicit HttpSocketConnectThread(HttpSource* source);
    void runOnce() override;
    void onExit() override { delete this; }

private:
    // One try: the connected socket or null.
    zq_socket* tryOnce();

    std::shared_ptr<HttpConnectAttempt> attempt;
    zq_str host;
    int port;
    int tries = 0;
};
