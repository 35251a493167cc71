/*
 * Checks the record that holds a proxy's type, host, port and login, together with an optional
 * resolved address. A record is filled with set(), copied with clone(), emptied with release() and
 * compared with equals(), where a null pointer and the type ZQ_PROXY_NONE mean the same.
 */
#include "zqmin/proxy/zq_proxy_settings.h"

#include <gtest/gtest.h>

#include <memory>

#include "zqmin/net/zq_address.h"

TEST(ProxySettings, NewRecordsHaveNoProxy) {
    std::unique_ptr<zq_proxy_settings> settings(zq_default_proxy_settings());
    EXPECT_EQ(settings->type, ZQ_PROXY_NONE);
    EXPECT_EQ(settings->host, nullptr);
    EXPECT_EQ(settings->port, 0);
    EXPECT_EQ(settings->proxy_address, nullptr);
}

TEST(ProxySettings, CloneIsDeep) {
    zq_proxy_settings settings;
    settings.set(ZQ_PROXY_SOCKS5, "proxy.example", 1080, "bob", "secret");
    settings.proxy_address = new zq_tcpip_address(0x0100007f, 1080);
    std::unique_ptr<zq_proxy_settings> copy(settings.clone());
    // Different pointers to equal texts show that the strings were duplicated, so releasing one
    // record can't take the texts from the other.
    EXPECT_NE(copy->host, settings.host);
    EXPECT_STREQ(copy->host, "proxy.example");
    EXPECT_STREQ(copy->user, "bob");
    EXPECT_STREQ(copy->password, "secret");
    ASSERT_TRUE(copy->proxy_address);
    // The address object is duplicated too, not shared.
    EXPECT_NE(copy->proxy_address, settings.proxy_address);
    EXPECT_EQ(copy->proxy_address->get_port(), 1080);
    EXPECT_TRUE(copy->equals(&settings));
    // release() leaves null pointers behind, so the unique_ptr can still destroy the record
    // afterwards.
    copy->release();
    EXPECT_EQ(copy->host, nullptr);
    EXPECT_EQ(copy->proxy_address, nullptr);
}

TEST(ProxySettings, Equality) {
    zq_proxy_settings base;
    base.set(ZQ_PROXY_SOCKS4, "h", 1, "u", "p");
    // After the first, each case differs from the base in one field. "H" against "h" shows that
    // host names are compared with case, and the null texts show that a missing login is not equal
    // to a set one.
    struct Case {
        int type;
        const char* host;
        int port;
        const char* user;
        const char* password;
        bool equal;
    } cases[] = {
        {ZQ_PROXY_SOCKS4, "h", 1, "u", "p", true},
        {ZQ_PROXY_SOCKS5, "h", 1, "u", "p", false},
        {ZQ_PROXY_SOCKS4, "H", 1, "u", "p", false},
        {ZQ_PROXY_SOCKS4, "h", 2, "u", "p", false},
        {ZQ_PROXY_SOCKS4, "h", 1, nullptr, "p", false},
        {ZQ_PROXY_SOCKS4, "h", 1, "u", nullptr, false},
    };
    for (const Case& c : cases) {
        zq_proxy_settings other;
        other.set(c.type, c.host, c.port, c.user, c.password);
        EXPECT_EQ(base.equals(&other), c.equal);
    }
    // Without a proxy the rest does not matter; null counts as none.
    zq_proxy_settings none_a, none_b;
    // Every other field is filled, yet the record still equals an empty one.
    none_b.set(ZQ_PROXY_NONE, "x", 9, "y", "z");
    EXPECT_TRUE(none_a.equals(&none_b));
    EXPECT_TRUE(none_a.equals(nullptr));
    // Null stands for no proxy, so it can't equal a SOCKS4 record.
    EXPECT_FALSE(base.equals(nullptr));
}
