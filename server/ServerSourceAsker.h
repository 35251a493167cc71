#pragma once
#include "server/SourceAsker.h"

class ServerList;
class SourceRequestSender;

// Offers each source request to the listed servers in list order until one
// takes it, so one request reaches one server: the first that was not asked
// for the same file within the last 20 minutes. Nothing happens without a
// session. Runs on the core thread; takes the server list's lock.
class ServerSourceAsker : public SourceAsker {
public:
    ServerSourceAsker(ServerList& servers, SourceRequestSender& sender);
    virtual ~ServerSourceAsker();

    void askSources(const UniqueID& fileHash) override;

private:
    ServerList& servers;
    SourceRequestSender& sender;
};
