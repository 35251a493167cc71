#pragma once
#include "server/ServerList.h"

// The server list of the pool: its entries are ExServers, which also keep the
// source requests they answered for recently.
class ExServerList : public ServerList {
public:
    ExServerList();
    Meta* newElement() override;
    ~ExServerList() override;
};
