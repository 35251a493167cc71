#pragma once
#include <cstdint>
#include <memory>

#include "common/records/FileList.h"
#include "core/NetworkGateway.h"
#include "server/CoreSessionTransfers.h"
#include "server/MainServerDialer.h"
#include "server/ServerHandler.h"
#include "server/ServerListFetch.h"
#include "server/ServerPoolEvents.h"
#include "server/SessionGateway.h"
#include "transfer/UploadQueue.h"

class FileMeta;
class Search;
class ServerPool;
class ServerUI;
class UserList;

// The only way the rest of the program reaches the index-server side, and the
// program's NetworkGateway. It owns the server pool, keeps the current search and
// the files already offered to the current server, and hands what the session
// and the datagrams bring (results, user lists, status) to the ServerUI.
//
// Core thread, except start, stop, setUI and the destructor (main thread, while
// the core thread does not run the pool) and newSearch and extendSearch (the
// thread that runs the console command); across threads only messages travel.
class ServerGateway : public NetworkGateway, public SessionGateway, public ServerPoolEvents {
public:
    // Own client IDs up to this one are low: others cannot dial this client.
    static constexpr uint32_t HIGHEST_LOW_ID = 16777214u;

    ServerGateway();
    virtual ~ServerGateway();
    ServerGateway(const ServerGateway&) = delete;
    ServerGateway& operator=(const ServerGateway&) = delete;

    // Registers the handler of the side's messages, opens the UDP annex in the
    // core's socket pool and adds the server pool to the core's tasks.
    void start() override;
    void stop() override;
    void load();
    void save();
    // The session ended: no counts, and nothing counts as offered any more.
    void reset();

    bool callbackRequest(UserMeta* user) override;
    bool addServer(uint32_t ip, uint16_t port) override;
    // The caller owns the finder.
    DownloadSources* newDownloadSources(Download* download) override;
    // 2 without a session, else 1 for a low ID (up to 16,777,214), else 0.
    int firewallState() override;

    // Makes the search the current one (one reference for the gateway, one for
    // MSG_SEARCH, which carries it).
    void newSearch(Search* search);
    // Posts MSG_SEARCH_EXTEND with the current search; false without one.
    bool extendSearch();

    // SessionGateway
    void connected(const char* serverName) override;
    void serverStatus(uint32_t users, uint32_t files) override;
    void gotResults(FileList* results, bool more) override;
    void gotUserList(UserList* users) override;
    // One result of an extended search; taken over.
    void gotUdpResult(FileMeta* result);

    // ServerPoolEvents
    void disconnected() override;
    void searchExtended(const char* serverName) override;

    // MSG_PUBLISH: offers the current server the shared files not offered yet.
    void publishFiles();

    void setUI(ServerUI* ui);
    // Where the shared files and the end of their hashing are read; the transfer
    // side's unless replaced.
    void setSharing(UploadQueueSharing* sharing) { this->sharing = sharing ? sharing : &transferSharing; }
    // Takes the pool (start makes it; tests may give their own).
    void setPool(ServerPool* pool);
    ServerPool* getPool() { return pool.get(); }
    // The "glist" fetch; stopped before the program waits for its threads.
    ServerListFetch& getListFetch() { return listFetch; }
    Search* getCurrentSearch() { return currentSearch; }
    uint32_t getServerFiles() const { return serverFiles; }
    uint32_t getServerUsers() const { return serverUsers; }
    FileList& getPublished() { return published; }

private:
    // The transfer gateway's shared files and the hash thread's done flag.
    class TransferSharing : public UploadQueueSharing {
    public:
        FileList* sharedFiles() override;
        bool hashingDone() override;
    };

    FileList published;
    Search* currentSearch;
    uint32_t serverFiles;
    uint32_t serverUsers;
    std::unique_ptr<ServerPool> pool;
    TransferSharing transferSharing;
    ServerListFetch listFetch;
    UploadQueueSharing* sharing;
    CoreSessionTransfers transfers;
    MainServerDialer dialer;
    ServerHandler handler;
};

extern ServerGateway g_serverGateway;
