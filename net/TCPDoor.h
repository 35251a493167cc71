#pragma once
#include "net/ClockedConnection.h"

// A listening socket in the pool that turns accepted sockets into connections.
//
// When no file descriptor is free for an accepted socket, the listening
// socket stays readable with the connections waiting in the system's backlog;
// polling it then would only spin the core pass. The door stops asking for
// them for DESCRIPTOR_PAUSE_MS, says so in one line (again only for a
// shortage that comes SHORTAGE_TOLD_EVERY_MS after it was last told and after
// an accept worked), and tries again after it.
class TCPDoor : public ClockedConnection {
public:
    static constexpr int DESCRIPTOR_PAUSE_MS = 1000;
    static constexpr int SHORTAGE_TOLD_EVERY_MS = 60000;

    explicit TCPDoor(int port);
    bool doTask() override;
    void clock(int elapsed) override;
    bool wantsRead() override { return pausedMs <= 0; }
    void name(zq_str& out) override { out = "TCPDoor"; }

    virtual bool mayAccept() { return true; }
    // The connection to add for an accepted (non-blocking) socket; null to refuse it.
    virtual Connection* newConnection(zq_socket* socket) = 0;
    // What becomes of an accepted socket: its connection, or null to refuse it
    // (the socket is then closed). By default newConnection while mayAccept.
    virtual Connection* admit(zq_socket* accepted);

    // Opens the listening socket on the door's port through the installed protocol.
    // False when a socket exists already, no protocol is installed or listening fails.
    bool listen(int timeout);
    int getPort() const { return port; }
    // The port the listening socket is bound to (the one the system chose for port
    // 0); 0 without a socket.
    int boundPort();
    // True while the door waits for a free descriptor.
    bool isPaused() const { return pausedMs > 0; }

protected:
    int port;

private:
    // An accept failed for lack of descriptors (errno error).
    void pauseForDescriptors(int error);

    int pausedMs = 0;
    // A shortage was told (sinceToldMs ago) and no accept has worked since.
    bool shortageTold = false;
    int sinceToldMs = 0;
};
