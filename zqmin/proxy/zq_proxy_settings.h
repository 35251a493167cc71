#pragma once

class zq_tcpip_address;

// Kinds of proxy (option "pType").
enum zq_proxy_type { ZQ_PROXY_NONE = 0, ZQ_PROXY_SOCKS4 = 1, ZQ_PROXY_SOCKS5 = 2, ZQ_PROXY_HTTP = 3 };

// Where and how to reach the proxy. The texts are owned heap copies; the proxy
// address is resolved on first use and owned too.
struct zq_proxy_settings {
    int type = ZQ_PROXY_NONE;
    char* host = nullptr;
    int port = 0;
    char* user = nullptr;
    char* password = nullptr;
    zq_tcpip_address* proxy_address = nullptr;

    zq_proxy_settings() = default;
    ~zq_proxy_settings() { release(); }
    zq_proxy_settings(const zq_proxy_settings&) = delete;
    zq_proxy_settings& operator=(const zq_proxy_settings&) = delete;

    // Sets the fields (copies of the texts); the cached address is dropped.
    void set(int type, const char* host, int port, const char* user, const char* password);
    zq_proxy_settings* clone() const;
    // Frees the texts and the cached address.
    void release();
    // Two records without a proxy are equal (null counts as none); otherwise type,
    // port, host, user and password must all match.
    bool equals(const zq_proxy_settings* other) const;
};

zq_proxy_settings* zq_default_proxy_settings();
