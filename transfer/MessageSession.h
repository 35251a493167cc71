#pragma once
#include <cstdint>

#include "common/records/UserMeta.h"
#include "zqmin/threads/linux/zq_threads.h"

class Peer;

// One private-message conversation: a copy of the partner's user record, the
// peer connection the conversation uses (one reference held) and a state. The
// session's lock guards the connection while it is dropped or used for sending.
class MessageSession {
public:
    // States; 2 (routing) is named by the texts but never set.
    enum State { CONNECTED = 0, CONNECTING = 1, ROUTING = 2, CANNOT_CONNECT = 3, DISCONNECTED = 4 };

    // Not connected yet: state CONNECTING.
    explicit MessageSession(UserMeta* partner);
    MessageSession(const MessageSession&) = delete;
    MessageSession& operator=(const MessageSession&) = delete;
    // Connections are not released here: at exit they may be gone already.
    ~MessageSession();

    // Connects to the partner, or takes its live connection.
    void startSession();
    // A peer completed its handshake; a session waiting for its partner adopts
    // the connection when it is the partner's. True when it was adopted.
    bool gotCall(Peer* peer);
    // ICLT_MESSAGE with the text; false unless connected.
    bool send(const char* text);
    // The partner refused our messages (when the sender is the partner).
    bool refused(UserMeta* sender);
    // The connection is going away; true when it was this session's.
    bool connectionGone(Peer* peer);
    // An attempt to reach ip:port (memory order) failed; true when the
    // session's partner is there and the session had no connection.
    bool connectFailed(uint32_t ip, uint16_t port);
    // An index server could not have the partner call back; true when it
    // concerns this session.
    bool callbackFailed(uint32_t serverIp, uint32_t clientId);

    int getState() const { return state; }
    UserMeta* getUser() { return &user; }
    Peer* getConnection() { return connection; }
    // Whether the record is the partner's: a high ID equal to the partner's,
    // the same ID behind the same index server, or the same known user hash.
    bool isPartner(UserMeta* other);

private:
    // Takes the connection (one reference) in place of any other; the caller
    // holds the lock.
    void hold(Peer* peer, const char* label);

    zq_mutex lock;
    Peer* connection = nullptr;
    int state = CONNECTING;
    UserMeta user;
};
