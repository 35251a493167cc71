#pragma once
#include <cstdint>

class MainServer;
class ServerMeta;

// What an index-server session reports to the pool that made it: that it became
// the current session, logged in, or ended (and whether the server was reached
// at all), and the servers it learnt of. The server pool implements it.
//
// sessionEnded and connectFailed may run on a connect thread (a failed attempt
// deletes its session there); every other call runs on the core thread.
class SessionPool {
public:
    virtual void setSession(MainServer* session) = 0;
    virtual void loggedIn(MainServer* session) = 0;
    virtual void sessionEnded(MainServer* session) = 0;
    // The session to this address ended before it logged in.
    virtual void connectFailed(uint32_t ip, uint32_t port) = 0;
    // A server named in a server list; zero values and known addresses are ignored.
    virtual void addServer(uint32_t ip, uint16_t port) = 0;
    // The list entry of the record's address takes the record's content.
    virtual void updateServer(ServerMeta* record) = 0;

protected:
    ~SessionPool() {}
};
