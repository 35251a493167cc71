#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

#include "common/thread/Thread.h"
#include "server/ExServerList.h"
#include "server/ServerSourceAsker.h"
#include "server/SessionPool.h"
#include "server/SourceRequestSender.h"
#include "zqmin/threads/linux/zq_threads.h"

class IpPort;
class MessageQ;
class Search;
class ServerDatagrams;
class ServerMeta;
class ServerPoolEvents;
class ServerSettings;
class SessionDialer;
class UniqueID;

// The periodic task of the index-server side and the owner of what it knows of
// servers: the server list ("server.met"), the candidates still to be tried and
// the current session. It pings the listed servers, drops dead ones, connects
// automatically while "auto" is on and no session exists, tries candidates in
// rank order until one logs in, and routes searches, source and callback
// requests to the current server or, by datagram, to the others.
//
// Core thread, except connectFailed and sessionEnded, which may run on a connect
// thread. Lock order: the pool lock before the server list's lock.
class ServerPool : public TimeSliceTask, public SessionPool, public SourceRequestSender {
public:
    static constexpr int32_t AUTO_CONNECT_MS = 60000;
    static constexpr int MAX_CANDIDATES = 6000;

    // The datagrams and the events may be null (nothing is sent or told).
    ServerPool(ServerSettings& settings, MessageQ& queue, SessionDialer& dialer, ServerDatagrams* udp,
               ServerPoolEvents* events);
    ServerPool(const ServerPool&) = delete;
    ServerPool& operator=(const ServerPool&) = delete;

    bool run(int elapsed) override;
    virtual ~ServerPool();

    // The server list: a missing or bad file keeps what was read; every entry
    // is pinged at the next tick.
    void load(const char* path);
    bool save(const char* path);
    // Adds the file's servers whose address is not listed yet, in file order.
    void mergeServerList(const char* path);
    // False for a zero address or port; true when listed already or added.
    bool addServerEntry(uint32_t ip, uint32_t port);
    void removeServer(uint32_t ip, uint32_t port);
    void setPrefByAddress(uint32_t ip, uint32_t port, int32_t preference);
    // A status answer of a listed server.
    void serverStatus(uint32_t ip, uint32_t port, int32_t ping, uint32_t users, uint32_t files);

    // MSG_SERVER_CONNECT (the pool takes the address; null: the best servers in
    // turn), MSG_SERVER_NEXT and MSG_SERVER_DISCONNECT.
    void connect(IpPort* address);
    void tryNext();
    void disconnect();
    // No further candidates are tried; an attempt under way continues.
    void stopTrying();
    // Sorts the server list by connect rank, highest first, and appends copies of
    // at most n entries in that order.
    void fillCandidates(std::deque<std::unique_ptr<ServerMeta>>& list, int n);

    void search(Search* search, bool firstKind);
    // Sends the search to the next listed server other than the current one.
    void extendSearch(Search* search, bool firstKind);
    void moreResults();
    // False without a session.
    bool callbackRequest(uint32_t serverIp, uint32_t serverPort, uint32_t clientId);
    void askSources(const UniqueID& fileHash);

    // SessionPool
    void setSession(MainServer* session) override;
    void loggedIn(MainServer* session) override;
    void sessionEnded(MainServer* session) override;
    void connectFailed(uint32_t ip, uint32_t port) override;
    void addServer(uint32_t ip, uint16_t port) override { addServerEntry(ip, port); }
    void updateServer(ServerMeta* record) override;

    // SourceRequestSender
    bool hasSession() override { return session.load() != nullptr; }
    bool isSessionServer(uint32_t ip, uint32_t port) override;
    void sendGetSources(const UniqueID& fileHash) override;
    void sendUdpGetSources(const UniqueID& fileHash, uint32_t ip, uint32_t port) override;

    // What a download's source finder hands its requests to.
    SourceAsker* getSourceAsker() { return &asker; }
    ExServerList& getServerList() { return servers; }
    MainServer* getSession() { return session.load(); }
    bool isTrying();
    int candidateCount();

private:
    // Each called with the pool lock held.
    void connectBest();
    void connectNext();
    void dropCandidates();

    zq_mutex poolMutex;
    bool trying;
    std::deque<std::unique_ptr<ServerMeta>> candidates;
    int32_t extendIndex;
    int32_t autoCountdown;
    std::atomic<MainServer*> session;
    ExServerList servers;
    ServerSettings& settings;
    MessageQ& queue;
    SessionDialer& dialer;
    ServerDatagrams* udp;
    ServerPoolEvents* events;
    ServerSourceAsker asker;
};
