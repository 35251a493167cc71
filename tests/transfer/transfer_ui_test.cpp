/*
 * Checks what TransferUI does when a user interface handles none of its events. An empty subclass
 * lets the base class bodies run, while a capturing gateway, installed in the global g_uiGateway
 * for the length of a test, records what they print. The first test passes null pointers and
 * expects no output; the others cover doorFailed, which reads the port from the global options and
 * prints through that gateway only if there is one.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "core/CoreOptions.h"
#include "common/output/UIGateway.h"
#include "transfer/TransferUI.h"

namespace {

// Collects the lines printed through the interface.
struct LineCapture : UIGateway {
    std::vector<std::string> lines;
    // Put back by the destructor, so nested captures must end in the reverse order of their
    // creation.
    UIGateway* previous;
    LineCapture() : previous(g_uiGateway) { g_uiGateway = this; }
    ~LineCapture() override { g_uiGateway = previous; }
    void printLine(const char* format, ...) override {
        va_list args;
        va_start(args, format);
        char buf[1024];
        // A longer line is cut to 1023 characters and the terminator, so expected texts must stay
        // below that.
        vsnprintf(buf, sizeof buf, format, args);
        va_end(args);
        lines.emplace_back(buf);
    }
};

// An interface that overrides nothing.
struct QuietUI : TransferUI {};

}  // namespace

TEST(TransferUI, AnInterfaceThatOverridesNothingIgnoresEveryEvent) {
    LineCapture capture;
    QuietUI ui;
    TransferUI& events = ui;
    events.downloadChanged(nullptr);
    events.downloadRemoved(nullptr);
    events.uploadSlotRemoved(nullptr);
    events.uploadSlotChanged(nullptr);
    events.friendsChanged();
    events.peerConnected(nullptr);
    events.peerDisconnected(nullptr, 1, 2);
    events.friendFilesArrived(nullptr, "dir");
    events.friendDirsArrived(nullptr);
    events.peerSharesNothing(nullptr);
    events.spareEvent();
    events.hashStatus("None.");
    events.hashingDone();
    events.sharedFileChanged(nullptr);
    events.sharedFileRemoved(nullptr);
    events.privateMessage(nullptr, "hi");
    events.sessionChanged(nullptr);
    EXPECT_EQ(events.getDownloadList(), nullptr);
    EXPECT_TRUE(capture.lines.empty());
}

TEST(TransferUI, AFailedDoorPrintsTwoLinesNamingThePort) {
    LineCapture capture;
    QuietUI ui;
    // The options are global and outlive the test, so the port is put back before anything is
    // compared.
    uint16_t saved = g_coreOptions.getOwnPort();
    g_coreOptions.setOwnPort(4662);
    ui.doorFailed();
    g_coreOptions.setOwnPort(saved);
    const std::vector<std::string> want = {
        "ERROR: can't listen on port 4662.",
        "Port is probably in use.\nChange port by typing: 'port ####' at the prompt.",
    };
    EXPECT_EQ(capture.lines, want);
}

// Before start-up sets the output interface (or after shut-down), a failed door
// neither reaches for the missing interface nor prints around it.
TEST(TransferUI, WithoutAnInterfaceAFailedDoorIsSilent) {
    LineCapture capture;  // the interface a stray print would reach once restored
    UIGateway* saved = g_uiGateway;
    g_uiGateway = nullptr;
    QuietUI ui;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ui.doorFailed();
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    g_uiGateway = saved;
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    EXPECT_TRUE(capture.lines.empty());
}
