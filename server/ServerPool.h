#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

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
    // Entries the list takes from the network (server lists of a session, a
    // fetched server.met, identifications); further ones are ignored. Servers
    // the user adds by hand always join.
    static constexpr int MAX_SERVERS = 1000;
    // Search results by datagram kept for one search; later ones are dropped.
    static constexpr int MAX_UDP_RESULTS_PER_SEARCH = 1000;
    // Status requests go out one per this many ms of pool ticks, with at most
    // PING_BURST at once, so that a long list is not pinged in one go.
    static constexpr int32_t PING_SPACING_MS = 100;
    static constexpr int PING_BURST = 10;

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
    // Adds the file's servers whose address is not listed yet, in file order,
    // as a list from the network: only addresses usableFromNetwork, within
    // MAX_SERVERS, and of each record only what a server may tell of itself.
    void mergeServerList(const char* path, bool loopbackAllowed = false);
    // The same for a list read already; its entries stay the caller's.
    void mergeServers(ExServerList& loaded, bool loopbackAllowed);
    // A server the user adds by hand. False for a zero address or port; true
    // when listed already or added.
    bool addServerEntry(uint32_t ip, uint32_t port);
    // A server named by the network: taken only when usableFromNetwork, not
    // listed yet and the list is below MAX_SERVERS; true when added.
    bool addFromNetwork(uint32_t ip, uint32_t port, bool loopbackAllowed);
    // An address a server or a fetched list may give us: not 0.0.0.0/8,
    // multicast (224/4), reserved (240/4) or broadcast, and not loopback
    // (127/8) unless the source itself is on this host; the port not 0.
    static bool usableFromNetwork(uint32_t ip, uint32_t port, bool loopbackAllowed);
    static bool isLoopback(uint32_t ip);
    // True when a listed server has this address (TCP port).
    bool isListed(uint32_t ip, uint32_t port);
    void removeServer(uint32_t ip, uint32_t port);
    void setPrefByAddress(uint32_t ip, uint32_t port, int32_t preference);
    // A status answer of a listed server, echoing the challenge, roundTrip ms
    // after it was sent; taken only as an answer to the request last sent to
    // that entry (see ExServer::takeStatus). True when taken.
    bool serverStatus(uint32_t ip, uint32_t port, uint32_t challenge, uint32_t roundTrip, uint32_t users,
                      uint32_t files);
    // A search result by datagram from this server: true when the current
    // search was extended to it and fewer than MAX_UDP_RESULTS_PER_SEARCH
    // results were taken for it (counted here).
    bool takeUdpResult(uint32_t ip, uint32_t port);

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
    // A server named in the current session's server list (from the network).
    void addServer(uint32_t ip, uint16_t port) override;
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
    // Whether the list takes one more entry from the network (its guard held).
    static bool roomForNetworkEntry(LLsafe::Guard& list);

    zq_mutex poolMutex;
    bool trying;
    std::deque<std::unique_ptr<ServerMeta>> candidates;
    int32_t extendIndex;
    // The servers the current search went to by datagram, and the results
    // they sent for it.
    std::vector<std::pair<uint32_t, uint32_t>> extendedTo;
    int udpResults;
    int32_t pingCredit;
    int32_t autoCountdown;
    std::atomic<MainServer*> session;
    ExServerList servers;
    // A damaged server.met that could not be kept aside stays as it is: never saved over.
    bool serversKeptInPlace = false;
    ServerSettings& settings;
    MessageQ& queue;
    SessionDialer& dialer;
    ServerDatagrams* udp;
    ServerPoolEvents* events;
    ServerSourceAsker asker;
};
