#pragma once
#include "server/ServerMeta.h"

// An entry of the pool's server list. The UDP side (status pings, pending source
// requests) is not built yet; until then an entry is a plain server record.
class ExServer : public ServerMeta {
public:
    ExServer();
    ~ExServer() override;
};
