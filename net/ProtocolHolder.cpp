/*
 * Swaps the shared protocol object under a mutex.
 */
#include "net/ProtocolHolder.h"

#include "zqmin/proxy/zq_proxy_settings.h"

ProtocolHolder::ProtocolHolder() {}

ProtocolHolder::~ProtocolHolder() {}

void ProtocolHolder::install(const zq_proxy_settings* settings) {
    std::shared_ptr<zq_protocol> made(zq_create_tcpip_protocol(settings));
    // Declared before the guard and so destroyed after it: if this is the last reference, the old
    // protocol is deleted with the mutex already released.
    std::shared_ptr<zq_protocol> old;
    zq_mutex_guard guard(mutex);
    old.swap(protocol);
    protocol = made;
}

void ProtocolHolder::uninstall() {
    std::shared_ptr<zq_protocol> old;
    zq_mutex_guard guard(mutex);
    old.swap(protocol);
}

std::shared_ptr<zq_protocol> ProtocolHolder::get() {
    zq_mutex_guard guard(mutex);
    return protocol;
}
