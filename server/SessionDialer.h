#pragma once

class ServerMeta;
class SessionPool;

// Starts a session to a candidate server: makes it (reporting to the pool) and
// hands it to the connect pool. Called with the pool's lock held, so a session
// that is refused must be discarded without reporting to the pool.
class SessionDialer {
public:
    // False when an attempt to that address is pending already. The candidate
    // stays the caller's.
    virtual bool dial(ServerMeta* candidate, SessionPool& pool) = 0;

protected:
    ~SessionDialer() {}
};
