#include "server/ServerGateway.h"

#include "server/ServerUI.h"

ServerUI* g_serverUI = nullptr;
NetworkGateway* g_networkGateway = nullptr;

ServerGateway::ServerGateway() {}
ServerGateway::~ServerGateway() {}
void ServerGateway::setUI(ServerUI* ui) { g_serverUI = ui; }
// No index-server session exists yet.
void ServerGateway::start() {}
void ServerGateway::stop() {}
void ServerGateway::load() {}
void ServerGateway::save() {}
