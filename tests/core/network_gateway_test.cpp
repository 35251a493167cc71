/*
 * Checks what NetworkGateway does by itself, using a subclass that fills in only start and stop.
 * One test calls the optional operations and expects a refusal, an unchanged value or a quiet
 * return. The other writes the identity and the server address on one side, gateway or
 * g_coreOptions, and reads them from the other. Because g_coreOptions is global, the fixture reads
 * four values before each test and writes them back afterwards.
 */
#include <gtest/gtest.h>

#include "common/records/UserMeta.h"
#include "core/CoreOptions.h"
#include "core/NetworkGateway.h"

namespace {

// A gateway that overrides only what it must.
class BareGateway : public NetworkGateway {
public:
    void start() override {}
    void stop() override {}
};

// The identity lives in the global options; each test puts back what it found.
struct NetworkGatewayTest : ::testing::Test {
    uint32_t ownId = 0, serverIp = 0;
    uint16_t ownPort = 0, serverPort = 0;
    void SetUp() override {
        ownId = g_coreOptions.getOwnId();
        ownPort = g_coreOptions.getOwnPort();
        serverIp = g_coreOptions.getServerIp();
        serverPort = g_coreOptions.getServerPort();
    }
    void TearDown() override {
        g_coreOptions.setOwnId(ownId);
        g_coreOptions.setOwnPort(ownPort);
        g_coreOptions.setServerIp(serverIp);
        g_coreOptions.setServerPort(serverPort);
    }
};

}  // namespace

TEST_F(NetworkGatewayTest, TheOptionalOperationsRefuseOrDoNothing) {
    BareGateway gateway;
    UserMeta peer;
    peer.clientId = 0x1234;
    EXPECT_FALSE(gateway.callbackRequest(&peer));
    EXPECT_FALSE(gateway.callbackRequest(nullptr));
    EXPECT_FALSE(gateway.addServer(0x0100007F, 4661));
    EXPECT_TRUE(gateway.isReady());
    // The signal comes back unchanged whatever its sign, so a subclass that has nothing to
    // translate needs no override.
    for (int signal : {0, 1, -7, 100})
        EXPECT_EQ(gateway.gatewaySignal(signal), signal);
    gateway.fileShared(nullptr);
    gateway.portChanged();
    gateway.idMismatch();
}

TEST_F(NetworkGatewayTest, TheIdentityComesFromTheOptions) {
    BareGateway gateway;
    NetworkGateway& base = gateway;
    g_coreOptions.setOwnId(0x0A01A8C0);
    g_coreOptions.setOwnPort(4662);
    EXPECT_EQ(base.getOwnId(), 0x0A01A8C0u);
    EXPECT_EQ(base.getOwnPort(), 4662);

    base.setServerAddress(0x0100007F, 4661);
    EXPECT_EQ(base.getServerIp(), 0x0100007Fu);
    EXPECT_EQ(base.getServerPort(), 4661);
    EXPECT_EQ(g_coreOptions.getServerIp(), 0x0100007Fu);
    EXPECT_EQ(g_coreOptions.getServerPort(), 4661);

    // Changes made through the options show through the gateway at once.
    g_coreOptions.setServerIp(0x0200000A);
    // 65535 is the largest port a uint16_t holds, so a narrower or signed copy on the way would
    // show here.
    g_coreOptions.setServerPort(65535);
    EXPECT_EQ(base.getServerIp(), 0x0200000Au);
    EXPECT_EQ(base.getServerPort(), 65535);
}
