// Peer sources given as text: the two address forms, and everything that must
// make no source.
#include <gtest/gtest.h>

#include "common/records/UserMeta.h"
#include "download/sources/BcpSourceText.h"

namespace {

// Both tests hand literal texts to parseBcpSourceText and look at the UserMeta it fills. An
// accepted text sets either client id and port or server ip and server port, leaving the other
// pair 0. A refused text returns false and leaves the caller's record alone, which a port set
// beforehand shows.
TEST(BcpSourceText, DirectAddressAndServerForms) {
    struct Case {
        const char* text;
        uint32_t clientId, serverIp;
        uint16_t port, serverPort;
    } cases[] = {
        {"bcp://1.2.3.4:4662", 0x04030201u, 0, 4662, 0},
        {"bcp://1.2.3.4::4662:", 0x04030201u, 0, 4662, 0},    // empty parts are dropped
        {"bcp:xx255.0.0.9:1", 0x090000FFu, 0, 1, 0},           // the two characters after the colon are skipped
        {"bcp://00112233445566778899aabbccddeeff:10.0.0.1:65535", 0, 0x0100000Au, 0, 65535},
    };
    for (const Case& c : cases) {
        UserMeta user;
        ASSERT_TRUE(parseBcpSourceText(c.text, user)) << c.text;
        EXPECT_EQ(user.clientId, c.clientId) << c.text;
        EXPECT_EQ(user.port, c.port) << c.text;
        EXPECT_EQ(user.serverIp, c.serverIp) << c.text;
        EXPECT_EQ(user.serverPort, c.serverPort) << c.text;
    }
    UserMeta viaServer;
    ASSERT_TRUE(parseBcpSourceText("bcp://00112233445566778899AABBCCDDEEFF:10.0.0.1:4661", viaServer));
    // First and last pair of digits, so the hash is read in text order; capital digits count like
    // small ones.
    EXPECT_EQ(viaServer.userHash.data[0], 0x00);
    EXPECT_EQ(viaServer.userHash.data[15], 0xFF);
}

TEST(BcpSourceText, TextsThatMakeNoSource) {
    const char* bad[] = {
        nullptr, "", "bcp", "bcp:", "bcp:/", "bcp://", "http://1.2.3.4:80", "BCP://1.2.3.4:4662",
        "bcp://1.2.3.4", "bcp://1.2.3.4:0", "bcp://1.2.3.4:65536", "bcp://1.2.3.4:46a2", "bcp://1.2.3:4662",
        "bcp://1.2.3.4.5:4662", "bcp://256.1.1.1:4662", "bcp://1..3.4:4662", "bcp:// 1.2.3.4:4662",
        "bcp://0011223344556677889aabbccddeeff:10.0.0.1:4661",  // 31 digits
        "bcp://00112233445566778899aabbccddeefg:10.0.0.1:4661", "bcp://a:b:c:d",
    };
    for (const char* text : bad) {
        UserMeta user;
        // Not a port in the texts below, so a change would show.
        user.port = 7;
        EXPECT_FALSE(parseBcpSourceText(text, user)) << (text ? text : "(null)");
        EXPECT_EQ(user.port, 7);
    }
    // Looks at the prefix alone: the parser refuses this same text above.
    EXPECT_TRUE(isBcpSourceText("bcp:"));
    EXPECT_FALSE(isBcpSourceText("bc"));
}

}  // namespace
