/*
 * Checks the byte-level builders and parsers for SOCKS4, SOCKS5 and HTTP CONNECT proxies against
 * exact expected bytes, with no socket involved. Builders write into a caller's buffer and return
 * the length used, or -1 when input or buffer does not fit; parsers take data plus length and must
 * refuse short or foreign replies. The HTTP request is built into a string, and its reply is fed
 * to a small state machine one byte at a time. Sizes are tried on both sides of their limits, so a
 * change that moves a limit by one shows up here.
 */
#include "zqmin/proxy/zq_proxy_wire.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/zqmin/net/net_test_support.h"

using namespace nettest;

namespace {

// The port is given in host order and converted here, while inet_addr already yields network order
// and is stored as it comes. Clearing the structure first keeps its padding from holding stack
// contents.
sockaddr_in target(const char* ip, int port) {
    sockaddr_in at;
    memset(&at, 0, sizeof at);
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = inet_addr(ip);
    at.sin_port = htons(static_cast<uint16_t>(port));
    return at;
}

// A builder's -1 becomes a readable marker, since converting it to a string length would give a
// huge unsigned size. The explicit length also keeps the zero bytes that these messages contain.
std::string as_text(const uint8_t* data, int length) {
    return length < 0 ? std::string("<refused>") : std::string(reinterpret_cast<const char*>(data), length);
}

} // namespace

TEST(ProxyWire, Socks4Requests) {
    uint8_t out[600];
    int length = zq_socks4_request(out, sizeof out, ZQ_PROXY_CONNECT, target("10.0.0.1", 4662), nullptr);
    // Port 4662 is 0x1236, sent high byte first and, in SOCKS4, ahead of the address. The last
    // zero ends an empty user id.
    EXPECT_EQ(as_text(out, length), bytes({4, 1, 0x12, 0x36, 0x0A, 0, 0, 1, 0}));
    // SOCKS4a: a name of 5 characters after the empty user id, address 0.0.0.1.
    length = zq_socks4_request(out, sizeof out, ZQ_PROXY_CONNECT, target("0.0.0.0", 4662), "peers");
    // Eight fixed bytes, one zero for the user id, five for the name and one zero to end it: 8 + 1
    // + 5 + 1 = 15.
    EXPECT_EQ(length, 15);
    EXPECT_EQ(as_text(out, length), bytes({4, 1, 0x12, 0x36, 0, 0, 0, 1, 0}) + "peers" + std::string(1, '\0'));
    length = zq_socks4_request(out, sizeof out, ZQ_PROXY_BIND, target("10.0.0.1", 0), nullptr);
    EXPECT_EQ(as_text(out, length), bytes({4, 2, 0, 0, 0x0A, 0, 0, 1, 0}));
    // A name that does not fit, or a buffer too small: refused, nothing written past it.
    EXPECT_EQ(zq_socks4_request(out, sizeof out, 1, target("0.0.0.0", 1), std::string(256, 'n').c_str()), -1);
    // The shortest request takes nine bytes, so a buffer of eight is one too small.
    EXPECT_EQ(zq_socks4_request(out, 8, 1, target("10.0.0.1", 1), nullptr), -1);
}

TEST(ProxyWire, Socks4Replies) {
    struct Case {
        std::string reply;
        bool accepted;
    } cases[] = {
        {bytes({0, 90, 0x12, 0x36, 10, 0, 0, 1}), true},
        {bytes({4, 90, 0, 0, 0, 0, 0, 0}), true},
        {bytes({0, 91, 0, 0, 0, 0, 0, 0}), false},
        {bytes({5, 90, 0, 0, 0, 0, 0, 0}), false},
        {bytes({0, 90, 0, 0, 0, 0, 0}), false},      // short
        {"", false},
    };
    for (const Case& c : cases) {
        uint16_t port = 0;
        uint32_t ip = 0;
        // The string's own size is passed, so the seven-byte and empty replies test the length
        // check before any field can be relied on.
        EXPECT_EQ(zq_socks4_reply(reinterpret_cast<const uint8_t*>(c.reply.data()), static_cast<int>(c.reply.size()),
                                  &port, &ip),
                  c.accepted);
    }
    std::string ok = bytes({0, 90, 0x12, 0x36, 10, 0, 0, 1});
    uint16_t port;
    uint32_t ip;
    ASSERT_TRUE(zq_socks4_reply(reinterpret_cast<const uint8_t*>(ok.data()), 8, &port, &ip));
    // The port comes back in network order and needs ntohs, while the address compares directly
    // with what inet_addr gives.
    EXPECT_EQ(ntohs(port), 4662);
    EXPECT_EQ(ip, inet_addr("10.0.0.1"));
}

TEST(ProxyWire, Socks5GreetingMethodAndAuthentication) {
    // Version 5, then two offered methods: 0 for no authentication and 2 for user name and
    // password.
    EXPECT_EQ(as_text(zq_socks5_greeting, ZQ_SOCKS5_GREETING_SIZE), bytes({5, 2, 0, 2}));
    struct Case {
        std::string reply;
        int method;
    } methods[] = {
        {bytes({5, 0}), 0}, {bytes({5, 2}), 2}, {bytes({5, 0xFF}), -1}, {bytes({4, 0}), -1}, {bytes({5}), -1},
    };
    // 0xFF is the server's way of saying that no offered method suits it. It is reported as -1,
    // the same as a wrong version or a one-byte reply, so callers have one failure value to test.
    for (const Case& c : methods)
        EXPECT_EQ(zq_socks5_method(reinterpret_cast<const uint8_t*>(c.reply.data()), static_cast<int>(c.reply.size())),
                  c.method);

    uint8_t out[600];
    int length = zq_socks5_auth_request(out, sizeof out, "bob", "pass");
    // Version, a length byte and "bob", a length byte and "pass": 1 + 1 + 3 + 1 + 4 = 10.
    EXPECT_EQ(length, 10);
    EXPECT_EQ(as_text(out, length), bytes({1, 3}) + "bob" + bytes({4}) + "pass");
    // Empty strings are valid, unlike null ones: the version and two zero length bytes remain.
    EXPECT_EQ(zq_socks5_auth_request(out, sizeof out, "", ""), 3);
    // Missing or oversized credentials are refused, never cut.
    std::string long_text(256, 'x');
    EXPECT_EQ(zq_socks5_auth_request(out, sizeof out, nullptr, "p"), -1);
    EXPECT_EQ(zq_socks5_auth_request(out, sizeof out, "u", nullptr), -1);
    EXPECT_EQ(zq_socks5_auth_request(out, sizeof out, long_text.c_str(), "p"), -1);
    EXPECT_EQ(zq_socks5_auth_request(out, sizeof out, "u", long_text.c_str()), -1);
    // 255 is the most a length byte can state, so the largest request is 3 + 255 + 255 = 513
    // bytes, which the 600-byte buffer holds.
    EXPECT_EQ(zq_socks5_auth_request(out, sizeof out, std::string(255, 'u').c_str(), std::string(255, 'p').c_str()),
              513);
    EXPECT_EQ(zq_socks5_auth_request(out, 9, "bob", "pass"), -1);

    // The odd reply has a success status but carries version 5, where this exchange uses its own
    // version 1. The good reply is also offered with length 1, where its status byte has not
    // arrived yet.
    std::string good = bytes({1, 0}), bad = bytes({1, 1}), odd = bytes({5, 0});
    EXPECT_TRUE(zq_socks5_auth_reply(reinterpret_cast<const uint8_t*>(good.data()), 2));
    EXPECT_FALSE(zq_socks5_auth_reply(reinterpret_cast<const uint8_t*>(bad.data()), 2));
    EXPECT_FALSE(zq_socks5_auth_reply(reinterpret_cast<const uint8_t*>(odd.data()), 2));
    EXPECT_FALSE(zq_socks5_auth_reply(reinterpret_cast<const uint8_t*>(good.data()), 1));
}

TEST(ProxyWire, Socks5Requests) {
    uint8_t out[600];
    int length = zq_socks5_request(out, sizeof out, ZQ_PROXY_CONNECT, target("10.0.0.1", 4662), nullptr);
    // The fourth byte, 1, marks an IPv4 address. Here the port follows the address, the reverse of
    // SOCKS4.
    EXPECT_EQ(as_text(out, length), bytes({5, 1, 0, 1, 10, 0, 0, 1, 0x12, 0x36}));
    length = zq_socks5_request(out, sizeof out, ZQ_PROXY_CONNECT, target("0.0.0.0", 80), "example.org");
    // Four leading bytes, a length byte and two port bytes make 7; "example.org" adds 11.
    EXPECT_EQ(length, 7 + 11);
    EXPECT_EQ(as_text(out, length), bytes({5, 1, 0, 3, 11}) + "example.org" + bytes({0, 80}));
    length = zq_socks5_request(out, sizeof out, ZQ_PROXY_BIND, target("10.0.0.1", 0), nullptr);
    EXPECT_EQ(as_text(out, length), bytes({5, 2, 0, 1, 10, 0, 0, 1, 0, 0}));
    EXPECT_EQ(zq_socks5_request(out, sizeof out, 1, target("0.0.0.0", 1), std::string(256, 'n').c_str()), -1);
    // The longest name its length byte allows: 7 + 255 = 262.
    EXPECT_EQ(zq_socks5_request(out, sizeof out, 1, target("0.0.0.0", 1), std::string(255, 'n').c_str()), 262);
}

TEST(ProxyWire, Socks5Replies) {
    struct Case {
        std::string reply;
        // Tells whether the leading bytes announce a success with an IPv4 address. It can hold
        // while the reply is still incomplete, as in the nine-byte case, where only the full parse
        // fails.
        bool head;
        bool accepted;
    } cases[] = {
        {bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x12, 0x36}), true, true},
        {bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0}), false, false},     // general failure
        {bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), false, false},     // refused
        {bytes({5, 0, 0, 3, 4, 'h', 'o', 's', 't', 0}), false, false},   // a name: not taken
        {bytes({5, 0, 0, 4, 0, 0, 0, 0, 0, 0}), false, false},     // IPv6: not taken
        {bytes({4, 0, 0, 1, 0, 0, 0, 0, 0, 0}), false, false},
        {bytes({5, 0, 0, 1, 10, 0, 0, 1, 0}), true, false},        // short
        {bytes({5, 0}), false, false},
    };
    for (const Case& c : cases) {
        const uint8_t* data = reinterpret_cast<const uint8_t*>(c.reply.data());
        int length = static_cast<int>(c.reply.size());
        uint16_t port = 0;
        uint32_t ip = 0;
        EXPECT_EQ(zq_socks5_reply_head(data, length), c.head);
        EXPECT_EQ(zq_socks5_reply(data, length, &port, &ip), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(ntohs(port), 4662);
            EXPECT_EQ(ip, inet_addr("10.0.0.1"));
        }
    }
}

TEST(ProxyWire, Base64) {
    // The inputs of one to six letters go through each padding length twice. The last one has
    // bytes above 127, which must not be sign-extended: 0xFF 0xFE splits into 63, 63 and 56,
    // giving "//4=".
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}, {"bob:secret", "Ym6lCpNlV4YugF=="}, {"\xff\xfe", "//4="},
    };
    for (const Case& c : cases) EXPECT_STREQ(zq_base64(c.in, static_cast<int>(strlen(c.in))).c_str(), c.out);
}

TEST(ProxyWire, HttpConnectRequest) {
    const std::string head =
        " HTTP/1.0\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 5.0; Windows 98)\r\n";
    const std::string tail = "Content-Length: 0\r\nProxy-Connection: Keep-Alive\r\nPragma: no-cache\r\n";
    zq_proxy_address named("peer.example", 4662);
    zq_str request;
    ASSERT_TRUE(zq_http_connect_request(request, &named, named.host_name(), nullptr, nullptr));
    // The port appears in the CONNECT line but not in the Host line.
    EXPECT_EQ(std::string(request.c_str()),
              "CONNECT peer.example:4662" + head + "Host: peer.example\r\n" + tail + "\r\n");

    zq_tcpip_address plain(inet_addr("10.0.0.1"), 80);
    ASSERT_TRUE(zq_http_connect_request(request, &plain, nullptr, "bob", "secret"));
    // Without a name the dotted address is used and Host stays empty. The exact comparison also
    // shows that the earlier text in the reused string was replaced, not added to.
    EXPECT_EQ(std::string(request.c_str()), "CONNECT 10.0.0.1:80" + head + "Host: \r\n" + tail +
                                                "Proxy-authorization: Basic Ym6lCpNlV4YugF==\r\n\r\n");
    // A user without a password: nothing after the colon. An empty user: no line.
    ASSERT_TRUE(zq_http_connect_request(request, &plain, nullptr, "bob", nullptr));
    EXPECT_NE(std::string(request.c_str()).find("Basic Ym9iOg==\r\n"), std::string::npos);
    ASSERT_TRUE(zq_http_connect_request(request, &plain, nullptr, "", "secret"));
    EXPECT_EQ(std::string(request.c_str()).find("Proxy-authorization"), std::string::npos);

    // Credentials that do not fit their 255 characters, or a name longer than that:
    // refused.
    EXPECT_FALSE(zq_http_connect_request(request, &plain, nullptr, std::string(200, 'u').c_str(),
                                         std::string(55, 'p').c_str()));
    // The colon counts towards the limit: 200 + 1 + 54 = 255 fits, while 55 password characters
    // would make 256.
    EXPECT_TRUE(zq_http_connect_request(request, &plain, nullptr, std::string(200, 'u').c_str(),
                                        std::string(54, 'p').c_str()));
    std::string long_name(256, 'n');
    zq_proxy_address too_long(long_name.c_str(), 1);
    EXPECT_FALSE(zq_http_connect_request(request, &too_long, too_long.host_name(), nullptr, nullptr));
}

TEST(ProxyWire, HttpReplyHeader) {
    // Completion depends on the empty line alone, so "garbage" completes with status 0 and the
    // caller must check the status too. The status is readable before the header ends, extra
    // spaces before it are skipped, and 20000 is cut to its first four digits.
    struct Case {
        std::string text;
        int outcome;       // of the last byte
        int status;
    } cases[] = {
        {"HTTP/1.0 200 Connection established\r\n\r\n", zq_http_reply::COMPLETE, 200},
        {"HTTP/1.1 200 OK\nProxy-agent: x\n\n", zq_http_reply::COMPLETE, 200},
        {"HTTP/1.0 407 Proxy Authentication Required\r\nA: b\r\n\r\n", zq_http_reply::COMPLETE, 407},
        {"HTTP/1.0 200 OK\r\n", zq_http_reply::MORE, 200},
        {"HTTP/1.0  200\r\n\r\n", zq_http_reply::COMPLETE, 200},
        {"garbage\r\n\r\n", zq_http_reply::COMPLETE, 0},
        {"HTTP/1.0 20000\r\n\r\n", zq_http_reply::COMPLETE, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        zq_http_reply reply;
        int outcome = zq_http_reply::MORE;
        for (size_t i = 0; i < c.text.size(); i++) {
            outcome = reply.add(c.text[i]);
            // No earlier byte may end the header, so a caller reading byte by byte stops exactly
            // where the tunnelled data begins.
            if (i + 1 < c.text.size()) {
                ASSERT_EQ(outcome, zq_http_reply::MORE) << i;
            }
        }
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(reply.status(), c.status);
        EXPECT_EQ(reply.size(), static_cast<int>(c.text.size()));
    }
    // A header that never ends fills its 1023 bytes and is refused.
    zq_http_reply reply;
    int outcome = zq_http_reply::MORE;
    int added = 0;
    while (outcome == zq_http_reply::MORE) {
        outcome = reply.add('x');
        added++;
    }
    EXPECT_EQ(outcome, zq_http_reply::TOO_LONG);
    // The refusal comes with the byte that fills the limit, not with the one after it.
    EXPECT_EQ(added, ZQ_HTTP_REPLY_MAX);
    // The refusal is final: a later line end neither completes the header nor makes the stored
    // size grow.
    EXPECT_EQ(reply.add('\n'), zq_http_reply::TOO_LONG);
    EXPECT_EQ(reply.size(), ZQ_HTTP_REPLY_MAX);
}
