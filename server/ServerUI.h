#pragma once
#include <cstdint>

#include "common/thread/PublishedPointer.h"

class FileList;
class FileMeta;
class UserList;

// How the index-server side reports to whichever user interface is active (the
// console or a remote controller). Each event has a default that an interface
// inherits when it does not show it; an event that hands over a record or a list
// passes its ownership, and the defaults delete what they were given.
// Called on the core thread.
class ServerUI {
public:
    // The session logged in, or the server identified itself.
    virtual void connected(const char* serverName);
    // The current session ended.
    virtual void disconnected();
    // A server-list file was merged into the server list.
    virtual void serverListChanged();
    // The current server's counts.
    virtual void serverStatus(uint32_t files, uint32_t users);
    // An extended search went to that server.
    virtual void searchExtended(const char* serverName);
    // One result of an extended search.
    virtual void searchResult(FileMeta* result);
    // The current server's results; the default deletes the records and the list.
    virtual void searchResults(FileList* results, bool more);
    // A user list; the default deletes every record and the list.
    virtual void userList(UserList* users);

protected:
    ~ServerUI() {}
};

extern PublishedPointer<ServerUI> g_serverUI;
