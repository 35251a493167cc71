/*
 * Creates a MainServer session for a candidate and starts it through the connect pool.
 */
#include "server/MainServerDialer.h"

#include "net/CoreThread.h"
#include "server/MainServer.h"

MainServerDialer::MainServerDialer(SessionGateway& gateway, SessionTransfers& transfers, ConnectPool* connector)
    : gateway(gateway), transfers(transfers), connector(connector) {}

MainServerDialer::~MainServerDialer() {}

bool MainServerDialer::dial(ServerMeta* candidate, SessionPool& pool) {
    // The pool is chosen before the MainServer is created, so a dial without one allocates
    // nothing.
    ConnectPool* target = connector ? connector : g_coreThread.getConnectPool();
    if (!target) return false;
    return MainServer::connectQuietly(target, new MainServer(candidate, pool, gateway, transfers));
}
