#pragma once
#include <cstdint>

class FileList;
class UserList;

// Where an index-server session delivers what the server tells the user: the
// server gateway, which filters and shows it through the ServerUI. Core thread.
class SessionGateway {
public:
    // Logged in to (or identified by) the server of this display name.
    virtual void connected(const char* serverName) = 0;
    // The server's status: the gateway's users and files counters take the
    // values, then the ServerUI hears them (files first).
    virtual void serverStatus(uint32_t users, uint32_t files) = 0;
    // Takes over the list.
    virtual void gotResults(FileList* results, bool more) = 0;
    // Takes over the list.
    virtual void gotUserList(UserList* users) = 0;

protected:
    ~SessionGateway() {}
};
