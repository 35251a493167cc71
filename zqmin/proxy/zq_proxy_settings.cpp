/*
 * Keeps one proxy's settings as a record that owns its texts and its cached address. set() and the
 * destructor both go through release(), and clone() builds its copy through set(), so ownership is
 * handled in one place.
 */
#include "zqmin/proxy/zq_proxy_settings.h"

#include "zqmin/net/zq_address.h"
#include "zqmin/string/zq_str.h"
#include "zqmin/memory/zq_memory.h"

void zq_proxy_settings::set(int new_type, const char* new_host, int new_port, const char* new_user,
                            const char* new_password) {
    // The old texts are freed before the new ones are copied, so the arguments must not point into
    // this record.
    release();
    type = new_type;
    host = zq_strdup(new_host);
    port = new_port;
    user = zq_strdup(new_user);
    password = zq_strdup(new_password);
}

zq_proxy_settings* zq_proxy_settings::clone() const {
    zq_proxy_settings* copy = new zq_proxy_settings();
    copy->set(type, host, port, user, password);
    // This has to follow set(), which drops the cached address of the record it fills.
    if (proxy_address) copy->proxy_address = static_cast<zq_tcpip_address*>(proxy_address->clone());
    return copy;
}

void zq_proxy_settings::release() {
    zq_free(host);
    zq_free(user);
    zq_free(password);
    // Cleared pointers let release() run again, as it does when the destructor follows a direct
    // call.
    host = user = password = nullptr;
    delete proxy_address;
    proxy_address = nullptr;
}

bool zq_proxy_settings::equals(const zq_proxy_settings* other) const {
    int other_type = other ? other->type : ZQ_PROXY_NONE;
    // Without a proxy, leftover host or login texts do not count as a difference.
    if (type == ZQ_PROXY_NONE && other_type == ZQ_PROXY_NONE) return true;
    if (!other) return false;
    return type == other->type && port == other->port && zq_strcmp(host, other->host) == 0 &&
           zq_strcmp(user, other->user) == 0 && zq_strcmp(password, other->password) == 0;
}

// The caller owns the new record, which names no proxy.
zq_proxy_settings* zq_default_proxy_settings() { return new zq_proxy_settings(); }
