// The transfer handler: single-file partial downloads moved to a new temp
// directory (and nothing else), messages it ignores, changes of a download that
// ended first, and a door never opened through a newly set proxy.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/CoreOptions.h"
#include "core/MessageQ.h"
#include "download/Download.h"
#include "download/peer/PeerDoor.h"
#include "net/ProtocolHolder.h"
#include "tests/core/capture_ui.h"
#include "tests/zqmin/file_test_support.h"
#include "transfer/TransferHandler.h"
#include "zqmin/fs/zq_fs.h"
#include "zqmin/proxy/zq_proxy_settings.h"

using namespace zqtest;

namespace {

// Lists plain files only, so subfolders don't show up in the comparisons. The result is sorted to
// make it independent of directory order. A directory that can't be read also gives an empty list,
// so an empty result alone doesn't prove that the directory exists.
std::vector<std::string> filesIn(const std::string& directory) {
    zq_dir_listing listing;
    std::vector<std::string> out;
    if (!zq_get_directory(directory.c_str(), listing, false)) return out;
    for (const zq_str& name : listing.files) out.push_back(name.c_str());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(TransferHandlerMoves, OnlyRecordsWithTheirDataFileMove) {
    scratch_dir dir;
    CaptureUI ui;
    std::string from = dir.path("old"), to = dir.path("new");
    zq_mkdir(from.c_str());
    zq_mkdir(to.c_str());
    write_file(from + "/17.part", "data of seventeen");
    write_file(from + "/17.part.met", "record of seventeen");
    write_file(from + "/5.part.met", "record without data");
    write_file(from + "/notes.met", "not a part record");
    zq_mkdir((from + "/Some Movie").c_str());
    write_file(from + "/Some Movie/Some Movie1.part", "directory layout stays");

    TransferHandler::moveTempFiles(from.c_str(), to.c_str());

    std::vector<std::string> moved = filesIn(to);
    ASSERT_EQ(moved.size(), 2u);
    // Both names share a stem, and the sort puts the shorter one first, so the data file is
    // moved[0] and its record moved[1]. The size assertion above keeps these two indexes in range.
    // The new stem itself is left open.
    std::string data = moved[0], record = moved[1];
    EXPECT_EQ(record, data + ".met");
    EXPECT_EQ(read_file(to + "/" + data), "data of seventeen");
    EXPECT_EQ(read_file(to + "/" + record), "record of seventeen");
    // 5.part.met stays because there is no 5.part beside it, and notes.met because it doesn't end
    // in .part.met.
    EXPECT_EQ(filesIn(from), (std::vector<std::string>{"5.part.met", "notes.met"}));
    EXPECT_TRUE(exists(from + "/Some Movie/Some Movie1.part"));
    EXPECT_EQ(ui.shown(), "");

    TransferHandler::moveTempFiles(dir.path("gone").c_str(), to.c_str());
    // An exact match on everything printed so far: it also shows that the successful move above
    // printed nothing.
    EXPECT_EQ(ui.printed, "that directory " + dir.path("gone") + " does not exist.\n");
    ui.clear();
    TransferHandler::moveTempFiles("", to.c_str());
    EXPECT_EQ(ui.printed, "that directory  does not exist.\n");
}

TEST(TransferHandlerMessages, TypeTwentyIsAcceptedAndIgnored) {
    TransferHandler handler;
    MessageQ queue;
    handler.registerTypes(&queue);
    for (int type : {10, 14, 11, 12, 13, 16, 18, 23, 24, 22, 20, 28, 29, 32, 33, 34, 35})
        EXPECT_EQ(queue.getHandler(type), &handler) << type;
    EXPECT_EQ(queue.getHandler(MSG_PUBLISH), nullptr);
    int untouched = 7;
    // The data points at an int on the stack, so a handler that wrote through it would change the
    // 7, and one that freed it would break the run.
    Message message{20, &untouched};
    handler.handle(&message);
    EXPECT_EQ(untouched, 7);
}

// Pause, resume and cancel carry a reference on their download, which may have
// ended (left the pool) before they are handled: it is given back, untouched.
TEST(TransferHandlerMessages, ChangesOfADownloadOutOfThePoolOnlyGiveBackTheirReference) {
    TransferHandler handler;
    Download* download = new Download();
    download->addRef();  // the owner's
    int status = download->getStatus();
    for (int type : {MSG_DOWNLOAD_PAUSE, MSG_DOWNLOAD_RESUME, MSG_DOWNLOAD_CANCEL}) {
        // The count goes from the owner's 1 to 2 here, and handling must bring it back to 1. The
        // same is repeated below for discard(), the path of a message that is dropped unhandled.
        download->addRef();
        Message handled{type, download};
        handler.handle(&handled);
        EXPECT_EQ(download->refCount(), 1) << type;
        EXPECT_EQ(download->getStatus(), status) << type;
        download->addRef();
        Message dropped{type, download};
        handler.discard(&dropped);
        EXPECT_EQ(download->refCount(), 1) << type;
    }
    // The message outlives its owner: its handling frees the download.
    download->addRef();
    Message last{MSG_DOWNLOAD_CANCEL, download};
    // Only the message's reference is left after this, so handle() takes the count from 1 to 0.
    // The download must not be touched from here on.
    download->release();
    handler.handle(&last);
    Message empty{MSG_DOWNLOAD_PAUSE, nullptr};
    handler.handle(&empty);
    handler.discard(&empty);
}

TEST(TransferHandlerMessages, NoDoorThroughANewlySetProxy) {
    CaptureUI ui;
    // The closing check that no door was opened means something only if none was open at the
    // start.
    ASSERT_EQ(g_peerDoor, nullptr);
    TransferHandler handler;
    // Made on the heap and not deleted here: the message hands the settings over to the handler.
    zq_proxy_settings* proxy = new zq_proxy_settings();
    proxy->set(ZQ_PROXY_SOCKS5, "127.0.0.1", 1080, "", "");
    Message message{MSG_OPEN_DOOR, proxy};
    handler.handle(&message);
    EXPECT_EQ(g_peerDoor, nullptr);
    EXPECT_EQ(g_coreOptions.getProxy()->type, ZQ_PROXY_SOCKS5);
    // The options and the protocol holder are globals, so both are reset, or later tests in the
    // same process would still run with the SOCKS5 setting.
    g_coreOptions.setProxy(nullptr);
    g_protocolHolder.install(nullptr);
}
