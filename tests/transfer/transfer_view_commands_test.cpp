#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/digest/UniqueID.h"
#include "common/records/UserMeta.h"
#include "core/CoreOptions.h"
#include "net/CoreThread.h"
#include "core/Servant.h"
#include "net/STSocketPool.h"
#include "tests/core/capture_ui.h"
#include "tests/ui/console/console_servant.h"
#include "transfer/TransferCommands.h"
#include "transfer/TransferGateway.h"
#include "transfer/UploadPool.h"
#include "transfer/UploadQueue.h"
#include "transfer/UploadSlot.h"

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
    ASSERT_EQ(g_servant, consoleServant());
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

// A user name from another client is shown by "vq" and "vu" with its control
// characters as '?', so that it can't forge console lines.
TEST(TransferViewCommands, QueuedAndInvitedUserNamesAreCleaned) {
    CaptureUI ui;
    UploadQueue* queue = g_transferGateway.getUploadQueue();
    ASSERT_NE(queue, nullptr);
    UserMeta user;
    user.clientId = 0x05060708;
    user.port = 4662;
    user.setName("evil\r\n> forged\x1b[2J");
    UniqueID file;
    file.data[0] = 0x42;
    ASSERT_EQ(queue->enqueue(&user, file), 1);
    run(cmdViewUploadQueue, "vq");
    EXPECT_NE(ui.lines.find("\t1) evil?" "?> forged?[2J\n"), std::string::npos) << ui.lines;

    while (UserMeta* left = queue->next(UploadPool::IDLE_SCORE)) delete left;

    // Invited by a slot: no connection can be made here, so it stays invited.
    UploadSlot* slot = g_uploadPool.getSlot(0);
    ASSERT_NE(slot, nullptr);
    ASSERT_NE(g_uploadPool.getQueue(), nullptr);
    g_uploadPool.getQueue()->enqueue(&user, file);
    slot->tick(0);
    ASSERT_NE(slot->getInvitedUser(), nullptr);
    ui.clear();
    run(cmdViewUploads, "vu");
    EXPECT_NE(ui.lines.find("\tevil?" "?> forged?[2J\t"), std::string::npos) << ui.lines;
    EXPECT_EQ(ui.lines.find('\r'), std::string::npos);
    slot->dropPending();
}
