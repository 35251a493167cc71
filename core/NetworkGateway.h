#pragma once
#include <cstdint>

class Download;
class DownloadSources;
class FileMeta;
class UserMeta;

// The interface through which the transfer side uses the index-server side:
// callback requests for peers with a low ID, the source finder of each download,
// news about shared files and the door port, and the client's own identity as
// the server sees it (answered from the options unless overridden).
class NetworkGateway {
public:
    // What firewallState reports.
    enum { HIGH_ID = 0, LOW_ID = 1, NOT_CONNECTED = 2 };

    virtual void start() = 0;
    virtual void stop() = 0;
    // Asks the peer's index server to have the peer connect to this client.
    virtual bool callbackRequest(UserMeta* peer);
    virtual void fileShared(FileMeta* file);
    virtual bool addServer(uint32_t ip, uint16_t port);
    // The source finder of a new download; the index-server side overrides it
    // (this base has none to give).
    virtual DownloadSources* newDownloadSources(Download* download);
    virtual void portChanged();
    virtual bool isReady();
    // 2 not connected to a server, 1 low ID, 0 high ID; the index-server side
    // overrides it (this base knows of no server).
    virtual int firewallState();
    virtual int gatewaySignal(int signal);
    virtual void idMismatch();
    virtual void setServerAddress(uint32_t ip, uint16_t port);
    virtual uint32_t getOwnId();
    virtual uint16_t getOwnPort();
    virtual uint32_t getServerIp();
    virtual uint16_t getServerPort();

protected:
    ~NetworkGateway() {}
};

extern NetworkGateway* g_networkGateway;
