/*
 * Gives the default answers for a client with no index server behind it: requests are refused,
 * notices are ignored, and the identity and server address go through g_coreOptions. A subclass
 * must still supply start and stop, which have no default.
 */
#include "core/NetworkGateway.h"

#include "core/CoreOptions.h"

bool NetworkGateway::callbackRequest(UserMeta*) { return false; }

void NetworkGateway::fileShared(FileMeta*) {}

bool NetworkGateway::addServer(uint32_t, uint16_t) { return false; }

DownloadSources* NetworkGateway::newDownloadSources(Download*) { return nullptr; }

void NetworkGateway::portChanged() {}

// Ready does not mean connected: firewallState still answers NOT_CONNECTED here.
bool NetworkGateway::isReady() { return true; }

int NetworkGateway::firewallState() { return NOT_CONNECTED; }

int NetworkGateway::gatewaySignal(int signal) { return signal; }

void NetworkGateway::idMismatch() {}

void NetworkGateway::setServerAddress(uint32_t ip, uint16_t port) {
    g_coreOptions.setServerIp(ip);
    g_coreOptions.setServerPort(port);
}

uint32_t NetworkGateway::getOwnId() { return g_coreOptions.getOwnId(); }

uint16_t NetworkGateway::getOwnPort() { return g_coreOptions.getOwnPort(); }

uint32_t NetworkGateway::getServerIp() { return g_coreOptions.getServerIp(); }

uint16_t NetworkGateway::getServerPort() { return g_coreOptions.getServerPort(); }
