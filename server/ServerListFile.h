#pragma once
#include <memory>
#include "server/ExServerList.h"
#include "zqmin/string/zq_str.h"

// The data of MSG_SERVER_LIST_FILE: a server list to merge into the server list,
// either read already (servers, a fetched list) or a "server.met" file to read
// (path), and whether it may name servers on this host (only when it came from
// this host itself). The handler deletes it, and with it the read entries.
struct ServerListFile {
    zq_str path;
    bool loopbackAllowed = false;
    std::unique_ptr<ExServerList> servers;

    ServerListFile() = default;
    ~ServerListFile() {
        if (servers) servers->deleteAll();
    }
    ServerListFile(const ServerListFile&) = delete;
    ServerListFile& operator=(const ServerListFile&) = delete;
};
