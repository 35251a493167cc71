#pragma once

// What the server pool tells the server gateway: the current session ended
// (the user interface hears it and the gateway forgets what it published), and
// a search was extended to another server. Core thread.
class ServerPoolEvents {
public:
    virtual void disconnected() = 0;
    virtual void searchExtended(const char* serverName) = 0;

protected:
    ~ServerPoolEvents() {}
};
