#pragma once
#include <memory>

#include "zqmin/net/zq_protocol.h"
#include "zqmin/threads/linux/zq_threads.h"

struct zq_proxy_settings;

// Holds the one network protocol object through which sockets, address lookups and
// socket sets are made; replaced whenever the proxy settings change.
//
// get() hands out shared ownership, so a connect thread still using the protocol it
// took keeps it alive while the core installs a new one.
class ProtocolHolder {
public:
    ProtocolHolder();
    ~ProtocolHolder();
    ProtocolHolder(const ProtocolHolder&) = delete;
    ProtocolHolder& operator=(const ProtocolHolder&) = delete;

    // Replaces the protocol by a new one with a copy of the settings (null: no proxy).
    void install(const zq_proxy_settings* settings);
    // Drops the protocol; get() then returns null.
    void uninstall();
    std::shared_ptr<zq_protocol> get();

private:
    zq_mutex mutex;
    std::shared_ptr<zq_protocol> protocol;
};

extern ProtocolHolder g_protocolHolder;
