/*
 * Exercises how host text becomes an address and what a proxy setting changes about that. Dotted
 * text goes through a strict parser, other names through the system lookup, while a protocol set
 * up for SOCKS5 or HTTP keeps a name as text so that the proxy can be told it. Addresses hold
 * their four bytes in network order and their port separately, and equality looks at the host
 * alone. Objects handed back by resolve, clone, listen and the factory belong to the caller, so
 * the tests put them into a unique_ptr.
 */
#include "zqmin/net/zq_address.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <memory>
#include <thread>
#include <vector>

#include "tests/zqmin/net/net_test_support.h"
#include "zqmin/net/zq_protocol.h"

using namespace nettest;

namespace {

// The settings object dies when this returns, so the protocol must have taken what it needs from
// it by then; one that kept the pointer would read a dead object in the later resolve or listen.
std::unique_ptr<zq_protocol> protocol_of(int type) {
    zq_proxy_settings settings;
    settings.set(type, "127.0.0.1", 1080, nullptr, nullptr);
    return std::unique_ptr<zq_protocol>(zq_create_tcpip_protocol(&settings));
}

std::string written(zq_address* address) {
    char data[8] = {};
    zq_ram_file_class file(data, sizeof data, 0);
    address->write(&file);
    return std::string(data, file.tell());
}

} // namespace

TEST(Address, PrintsAndWritesItsFourBytes) {
    std::unique_ptr<zq_tcpip_address> address(zq_resolve_local(nullptr, "10.0.0.1"));
    ASSERT_TRUE(address);
    EXPECT_EQ(printed(address.get()), "10.0.0.1");
    EXPECT_EQ(written(address.get()), bytes({0x0A, 0x00, 0x00, 0x01}));
    EXPECT_EQ(address->get_port(), 0);
    // The port is given and returned in host order and stored in network order: 4662 is 0x1236 and
    // lies in sin_port as the bytes 12 36.
    address->set_port(4662);
    EXPECT_EQ(address->socket_address().sin_port, htons(4662));
    EXPECT_EQ(address->get_port(), 4662);
}

TEST(Address, EqualityComparesTheHostOnly) {
    zq_tcpip_address a(inet_addr("10.0.0.1"), 4662);
    zq_tcpip_address b(inet_addr("10.0.0.1"), 4661);
    zq_tcpip_address c(inet_addr("10.0.0.2"), 4662);
    EXPECT_TRUE(a.equals(&b));
    EXPECT_FALSE(a.equals(&c));
    std::unique_ptr<zq_address> copy(a.clone());
    EXPECT_TRUE(copy->equals(&a));
    EXPECT_EQ(copy->get_port(), 4662);
}

TEST(Address, ProxyTargetsKeepTheirName) {
    zq_proxy_address named("peer.example", 4662);
    EXPECT_EQ(printed(&named), "peer.example");
    // A name without an address yet reports 0 here, so callers that need the bytes must check for
    // it.
    EXPECT_EQ(named.ip(), 0u);
    EXPECT_EQ(named.get_port(), 4662);
    std::unique_ptr<zq_address> copy(named.clone());
    EXPECT_EQ(printed(copy.get()), "peer.example");
    EXPECT_EQ(copy->get_port(), 4662);

    // Two unresolved targets are equal only when they name the same host.
    zq_proxy_address same("PEER.example", 1);
    zq_proxy_address other("other.example", 4662);
    // Letter case and port are both ignored: the ports here are 4662 and 1.
    EXPECT_TRUE(named.equals(&same));
    // With address 0 standing for an unresolved name, a comparison of addresses alone would call
    // these two equal; the names have to decide.
    EXPECT_FALSE(named.equals(&other));

    // A dotted name has its bytes at once (comparable, writable, a datagram
    // destination), and still prints and travels as its text.
    zq_proxy_address dotted("10.0.0.1", 4662);
    zq_tcpip_address plain(inet_addr("10.0.0.1"), 0);
    EXPECT_EQ(printed(&dotted), "10.0.0.1");
    EXPECT_STREQ(dotted.host_name(), "10.0.0.1");
    EXPECT_TRUE(dotted.equals(&plain));
    EXPECT_EQ(written(&dotted), bytes({0x0A, 0x00, 0x00, 0x01}));
    zq_proxy_address other_dotted("10.0.0.2", 4662);
    EXPECT_FALSE(dotted.equals(&other_dotted));
}

TEST(Address, PrintNameOfAProxyTargetIsItsName) {
    zq_proxy_address named("peer.example", 1);
    char text[64];
    // One byte is held back for the terminator, which goes to the position where printing stopped.
    zq_ram_file_class file(text, sizeof text - 1, 0);
    EXPECT_TRUE(named.print_name(&file));
    text[file.tell()] = 0;
    EXPECT_STREQ(text, "peer.example");
}

// Names that fail in the resolver itself, so that no test sends a name query
// off this machine.
const char* const unresolvable = "no such host!";

// SOCKS4 requests carry a numeric address, so the name must be looked up here and a failed lookup
// yields null. SOCKS5 and HTTP proxies accept host names, so there the same name survives as a
// zq_proxy_address. A dotted address succeeds for each of the types.
TEST(Resolve, ByProxyType) {
    struct Case {
        int type;
        bool kept_for_proxy;
    } cases[] = {
        {ZQ_PROXY_NONE, false},
        {ZQ_PROXY_SOCKS4, false},
        {ZQ_PROXY_SOCKS5, true},
        {ZQ_PROXY_HTTP, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        std::unique_ptr<zq_protocol> protocol = protocol_of(c.type);
        std::unique_ptr<zq_address> address(protocol->resolve(unresolvable));
        if (c.kept_for_proxy) {
            ASSERT_TRUE(address);
            EXPECT_EQ(printed(address.get()), unresolvable);
            EXPECT_TRUE(dynamic_cast<zq_proxy_address*>(address.get()));
        } else {
            EXPECT_FALSE(address);
        }
        std::unique_ptr<zq_address> dotted(protocol->resolve("127.0.0.1"));
        ASSERT_TRUE(dotted);
        EXPECT_EQ(printed(dotted.get()), "127.0.0.1");
        EXPECT_EQ(dynamic_cast<zq_tcpip_address*>(dotted.get())->ip(), htonl(INADDR_LOOPBACK));
    }
}

TEST(Resolve, NamesResolveOnSeveralThreadsAtOnce) {
    // localhost is in the hosts file of every machine the tests run on.
    std::vector<std::thread> threads;
    // Eight threads with fifty lookups each must give exactly 400. A lookup that shared a static
    // result between threads could lose or mix up some of them.
    std::atomic<int> resolved{0};
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; i++) {
                uint32_t ip = 0;
                if (zq_resolve_address("localhost", &ip) && ip == htonl(INADDR_LOOPBACK)) resolved++;
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(resolved, 400);
    uint32_t ip;
    EXPECT_FALSE(zq_resolve_address(unresolvable, &ip));
    EXPECT_FALSE(zq_resolve_address("", &ip));
}

// The name is far longer than a host name may be, and its characters make the lookup fail even
// after cutting, so null is the expected answer whatever length is kept.
TEST(Resolve, LongNamesAreCutNotOverflowed) {
    std::string name(5000, '!');
    EXPECT_EQ(zq_resolve_local(nullptr, name.c_str()), nullptr);
}

TEST(Protocol, NameAndProxyType) {
    // Null settings mean a direct connection, both at creation and in a later set_proxy.
    std::unique_ptr<zq_protocol> none(zq_create_tcpip_protocol(nullptr));
    EXPECT_STREQ(none->name(), "TCP/IP");
    EXPECT_EQ(none->proxy_type(), ZQ_PROXY_NONE);
    none->set_proxy(nullptr);
    EXPECT_EQ(none->proxy_type(), ZQ_PROXY_NONE);
    EXPECT_EQ(protocol_of(ZQ_PROXY_SOCKS5)->proxy_type(), ZQ_PROXY_SOCKS5);
    EXPECT_EQ(zq_socket_last_error(), 0);
}

// Both calls depend on the proxy's own address. Once that lookup fails they must return null and
// not fall back to a direct connection to the target, which would bypass the proxy the user chose.
TEST(Protocol, AProxyThatDoesNotResolveGivesNoSocket) {
    zq_proxy_settings settings;
    settings.set(ZQ_PROXY_SOCKS5, unresolvable, 1080, nullptr, nullptr);
    std::unique_ptr<zq_protocol> protocol(zq_create_tcpip_protocol(&settings));
    zq_tcpip_address target(htonl(INADDR_LOOPBACK), 80);
    EXPECT_EQ(protocol->connect(&target, 1, false), nullptr);
    EXPECT_EQ(protocol->listen(0, 100, 1, &target), nullptr);
}

TEST(Protocol, DoorsAndDatagramsDoNotGoThroughTheProxy) {
    std::unique_ptr<zq_protocol> protocol = protocol_of(ZQ_PROXY_SOCKS5);
    // A door open to everyone cannot listen through a proxy.
    EXPECT_EQ(protocol->listen(0, 100, 1, nullptr), nullptr);
    // A datagram socket is bound directly.
    std::unique_ptr<zq_socket> udp(protocol->listen(0, 100, 0, nullptr));
    ASSERT_TRUE(udp);
    EXPECT_FALSE(dynamic_cast<zq_tcpip_sock*>(udp.get())->is_closed());
}

// True when the hosts file names this machine, so that looking its name up asks
// no name server.
bool own_name_is_local() {
    char host[256] = {};
    // The buffer starts zeroed and its last byte is withheld, because gethostname need not
    // terminate a name it had to cut.
    if (gethostname(host, sizeof host - 1) != 0) return false;
    std::ifstream hosts("/etc/hosts");
    std::string line;
    while (std::getline(hosts, line)) {
        // Without a '#' find gives npos, and substr then keeps the whole line.
        std::istringstream words(line.substr(0, line.find('#')));
        std::string word;
        words >> word;      // the address
        while (words >> word)
            if (word == host) return true;
    }
    return false;
}

TEST(Protocol, LocalHostInfo) {
    if (!own_name_is_local()) GTEST_SKIP() << "the hosts file does not name this machine";
    std::unique_ptr<zq_protocol> protocol(zq_create_tcpip_protocol(nullptr));
    zq_host_info info;
    protocol->local_host_info(&info);
    if (info.name.is_empty()) GTEST_SKIP() << "this machine's own name does not resolve";
    for (int i = 0; i < info.address_count; i++) EXPECT_EQ(info.addresses[i]->get_port(), 0);
    // The address list belongs to the info object; releasing it must also reset count and pointer,
    // so that nobody walks the freed array afterwards.
    zq_host_info_release(&info);
    EXPECT_EQ(info.address_count, 0);
    EXPECT_EQ(info.addresses, nullptr);
}

TEST(DottedAddress, ReadsFourNumbersStrictly) {
    struct Case {
        const char* text;
        bool good;
        std::vector<int> bytes;
    } cases[] = {
        {"127.0.0.1", true, {127, 0, 0, 1}},
        {"0.0.0.0", true, {0, 0, 0, 0}},
        {"255.255.255.255", true, {255, 255, 255, 255}},
        {"10.20.30.40", true, {10, 20, 30, 40}},
        {"383.0.0.1", false, {}},      // never cut to the low byte (127)
        {"127.0.0.300", false, {}},
        {"256.0.0.1", false, {}},
        {"127.0.0.1.example.test", false, {}},
        {"127.0.0.1 ", false, {}},
        {" 127.0.0.1", false, {}},
        {"127.0.0.1\n", false, {}},
        {"127.0.0.1:80", false, {}},
        {"127.0.0.1/", false, {}},
        {"127.0.0", false, {}},
        {"127.1", false, {}},
        {"127..0.1", false, {}},
        {"127.0.0.", false, {}},
        {".127.0.0.1", false, {}},
        {"+1.2.3.4", false, {}},
        {"-1.2.3.4", false, {}},
        {"0x7f.0.0.1", false, {}},
        {"010.0.0.1", false, {}},      // leading zeros read as octal elsewhere
        {"1.2.3.0004", false, {}},
        {"1.2.3.4.5", false, {}},
        {"", false, {}},
        {"host.example", false, {}},
    };
    for (const Case& c : cases) {
        // A recognisable start value shows that a refused text leaves the output untouched;
        // callers may keep a default in it.
        uint32_t ip = 0x5A5A5A5A;
        EXPECT_EQ(zq_parse_dotted(c.text, &ip), c.good) << c.text;
        if (c.good) {
            // Reading the result byte by byte checks its order in memory, first number first,
            // independent of the machine's own byte order.
            const unsigned char* b = reinterpret_cast<const unsigned char*>(&ip);
            EXPECT_EQ(std::vector<int>(b, b + 4), c.bytes) << c.text;
        } else {
            EXPECT_EQ(ip, 0x5A5A5A5Au) << c.text;
        }
    }
    uint32_t ip = 0;
    EXPECT_FALSE(zq_parse_dotted(nullptr, &ip));
}

// The classic system routines read "127.1", "0x7f000001" and "2130706433" (127 * 2^24 + 1) all as
// 127.0.0.1. Passing such text on to the lookup would let in by the back door what the strict
// parser had refused.
TEST(DottedAddress, NumericFormsTheLookupWouldTakeResolveToNothing) {
    for (const char* name : {"127.1", "0x7f000001", "2130706433", "127.0.0.1.", "127.0.0.300", "127.0.0.1 x",
                             "383.0.0.1"}) {
        uint32_t ip = 0;
        EXPECT_FALSE(zq_resolve_address(name, &ip)) << name;
    }
    uint32_t ip = 0;
    ASSERT_TRUE(zq_resolve_address("127.0.0.1", &ip));
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&ip);
    // The extra parentheses keep the preprocessor from splitting the macro argument at the commas
    // inside the braces.
    EXPECT_EQ(std::vector<int>(b, b + 4), (std::vector<int>{127, 0, 0, 1}));
}
