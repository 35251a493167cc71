#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/CoreOptions.h"
#include "core/CoreThread.h"
#include "core/Servant.h"
#include "net/STSocketPool.h"
#include "tests/core/capture_ui.h"
#include "transfer/TransferCommands.h"

namespace {

void run(void (*handler)(char*), const std::string& line) {
    std::string copy = line;
    handler(copy.data());
}

void runMaster(const std::string& line) {
    std::string copy = line;
    g_servant->masterCommand(copy.data());
}

}  // namespace

// In master mode "vp" ends with the socket pool's own receive and send totals,
// not the options' current rates, which the download and upload pools
// overwrite with their own sums.
TEST(TransferViewCommands, PeersInMasterModeShowTheSocketPoolTotals) {
    ASSERT_NE(g_servant, nullptr);
    CaptureUI ui;
    double savedDown = g_coreOptions.currentDownRate, savedUp = g_coreOptions.currentUpRate;
    g_coreOptions.currentDownRate = 7.5;
    g_coreOptions.currentUpRate = 3.25;
    runMaster("master");
    ui.clear();
    run(cmdViewPeers, "vp");
    runMaster("master -");

    STSocketPool* sockets = g_coreThread.getSocketPool();
    char expected[64];
    snprintf(expected, sizeof expected, "Total: %.1f %.1f\n", sockets ? sockets->getTotalReceiveRate() : 0.0,
             sockets ? sockets->getTotalSendRate() : 0.0);
    EXPECT_NE(ui.lines.find(expected), std::string::npos) << ui.lines;
    EXPECT_EQ(ui.lines.find("Total: 7.5 3.2"), std::string::npos) << ui.lines;
    g_coreOptions.currentDownRate = savedDown;
    g_coreOptions.currentUpRate = savedUp;
}
