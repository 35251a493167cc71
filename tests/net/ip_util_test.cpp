/*
 * Checks that the address helpers share one form, a uint32_t whose bytes in memory are the four
 * numbers in reading order, with 0 for unusable input.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "net/IPUtil.h"
#include "zqmin/net/zq_address.h"

namespace {
// Copying the bytes instead of shifting keeps the first number at the lowest address on any byte
// order; 127, 0, 0, 1 gives 0x0100007F on a little-endian machine.
uint32_t bytes(unsigned a, unsigned b, unsigned c, unsigned d) {
    unsigned char raw[4] = {static_cast<unsigned char>(a), static_cast<unsigned char>(b),
                            static_cast<unsigned char>(c), static_cast<unsigned char>(d)};
    uint32_t ip;
    memcpy(&ip, raw, 4);
    return ip;
}
} // namespace

TEST(IPUtil, ParseIPReadsFourNumbersFirstByteFirstStrictly) {
    // An expected 0 means refused; bytes(0, 0, 0, 0) has the same value, so the result alone can't
    // tell the two apart.
    struct Case {
        const char* text;
        uint32_t ip;
    } cases[] = {
        {"127.0.0.1", bytes(127, 0, 0, 1)},
        {"10.1.2.254", bytes(10, 1, 2, 254)},
        {"10.1.2.254\n", 0},      // nothing may follow
        {"383.0.0.1", 0},         // never cut to its low byte (127)
        {"127.0.0.300", 0},
        {"1.2.3", 0},
        {"", 0},
        {"host.example", 0},
        {nullptr, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(parseIP(c.text), c.ip) << (c.text ? c.text : "null");
}

// The port must leave no trace in the IP, and a null address gives 0, as refused text does.
TEST(IPUtil, TextAndAddressRoundTrip) {
    zq_str text;
    ipToString(bytes(192, 168, 7, 9), text);
    EXPECT_STREQ(text.c_str(), "192.168.7.9");
    zq_tcpip_address address(bytes(1, 2, 3, 4), 4661);
    EXPECT_EQ(addressToIP(&address), bytes(1, 2, 3, 4));
    EXPECT_EQ(addressToIP(nullptr), 0u);
}
