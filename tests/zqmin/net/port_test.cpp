/*
 * Checks that a port is read only from one to five digits with a value from 1 to 65535, and that a
 * refusal leaves the caller's variable alone.
 */
#include "zqmin/net/zq_port.h"

#include <gtest/gtest.h>

TEST(PortReader, DigitsAndNothingElse) {
    // "4294971957" is 2^32 + 4661, so a reader that wrapped at 32 bits would take it for 4661.
    struct Case {
        const char* text;
        bool ok;
        uint16_t port;
    } cases[] = {
        {"4661", true, 4661},     {"1", true, 1},           {"65535", true, 65535}, {"04661", true, 4661},
        {"0", false, 0},          {"65536", false, 0},      {"99999", false, 0},    {"004661", false, 0},
        {"4661abc", false, 0},    {"4661x", false, 0},      {"+4661", false, 0},    {"-4661", false, 0},
        {" 4661", false, 0},      {"4661 ", false, 0},      {"", false, 0},         {"0x10", false, 0},
        {"4294971957", false, 0}, {"46.61", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // 7 stands for the caller's earlier value, which must survive a refused text.
        uint16_t port = 7;
        EXPECT_EQ(zq_parse_port(c.text, port), c.ok);
        EXPECT_EQ(port, c.ok ? c.port : 7);
    }
    uint16_t port = 7;
    EXPECT_FALSE(zq_parse_port(nullptr, port));
}
