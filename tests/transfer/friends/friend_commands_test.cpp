// The console commands of friends: "gfr" lists friends, a friend's directories
// and files and downloads a file; "afr" adds a connected peer; "rfr" removes a
// friend. Invalid numbers name the word typed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/records/FileList.h"
#include "common/records/FileMeta.h"
#include "core/MessageQ.h"
#include "core/Servant.h"
#include "download/peer/PeerOpcode.h"
#include "friend_test_support.h"
#include "tests/ui/console/console_servant.h"
#include "transfer/FriendCommands.h"
#include "transfer/FriendList.h"

namespace {

// Takes the downloads the commands start.
class DownloadCatcher : public MessageHandler {
public:
    // The old handler is read before the body replaces it; the destructor puts it back, so later
    // tests find the queue as it was.
    DownloadCatcher() : previous(g_messageQ.getHandler(MSG_DOWNLOAD_START)) {
        g_messageQ.setHandler(this, MSG_DOWNLOAD_START);
    }
    ~DownloadCatcher() { g_messageQ.setHandler(previous, MSG_DOWNLOAD_START); }
    // Takes over the FileMeta from the message; the vector frees it with the catcher.
    void handle(Message* message) override { started.emplace_back(static_cast<FileMeta*>(message->data)); }
    std::vector<std::unique_ptr<FileMeta>> started;

private:
    MessageHandler* previous;
};

class FriendCommandsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(g_servant, consoleServant()); }
    void TearDown() override {
        // The listings leave the console's pager collecting; show what it holds.
        if (g_servant) g_servant->getPager().show();
        // The list is global, so friends left in it would turn up in the next test.
        g_friendList.clear();
    }
    // Runs a console line.
    std::string run(const char* text) {
        ui.clear();
        std::string line = text;
        // The commands take a writable buffer, so they get a copy of the line with its terminating
        // null. A line that starts with neither gfr nor afr goes to cmdRemoveFriend.
        std::vector<char> buffer(line.begin(), line.end());
        buffer.push_back('\0');
        if (line.rfind("gfr", 0) == 0) cmdFriends(buffer.data());
        else if (line.rfind("afr", 0) == 0) cmdAddFriend(buffer.data());
        else cmdRemoveFriend(buffer.data());
        return ui.lines;
    }
    CaptureUI ui;
    EventUI events;
    PoolSetting pool;
};

}  // namespace

TEST_F(FriendCommandsTest, ListingFriendsAndInvalidNumbers) {
    EXPECT_EQ(run("gfr"), "");
    // Port 40000 doesn't fit a signed 16-bit number and is listed as 40000 - 65536 = -25536.
    UserMeta far = userOf(0x0401A8C0, 40000, "far", 0x10);  // 192.168.1.4
    g_friendList.addFriend(&far);
    UserPeer near(0x0500007F, 4662, "near\x07one", 0x20);
    // The peer joins the pool before it becomes a friend, and the listing then shows it as
    // connected.
    g_clientPool.addPeer(&near);
    g_friendList.addFriend(near.getUser());
    // The name came from the peer: its control character is shown as '?'.
    EXPECT_EQ(run("gfr"), "(1)\t192.168.1.4\t-25536\t [not connected]\n(2)\tnear?one\t [connected]\n");

    // Numbers count from 1 and are checked from left to right: "gfr 0 1" fails at the friend, and
    // "gfr 2 1 3" at the directory, since friend 2 has no directories yet.
    const struct {
        const char* line;
        const char* shown;
    } cases[] = {
        {"gfr 3", "Attempting to view invalid friend index: 3\n"},
        {"gfr x", "Attempting to view invalid friend index: x\n"},
        {"gfr 0 1", "Attempting to view invalid friend index: 0\n"},
        {"gfr 2 1 3", "Attempting to view invalid directory index: 1\n"},
        {"gfr 1 x", "Attempting to view invalid directory index: x\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.line), c.shown) << c.line;
}

TEST_F(FriendCommandsTest, BrowsingDownToAFileAndDownloadingIt) {
    UserPeer peer(0x0500007F, 4662, "quinn", 0x20);
    g_clientPool.addPeer(&peer);
    g_friendList.addFriend(peer.getUser());
    // Drops what was sent so far, so that the comparison below sees the browse request alone.
    peer.clearSent();
    EXPECT_EQ(run("gfr 1"), "Asking quinn for file list.\nfetching requested dirs...\n");
    EXPECT_EQ(peer.opcodes(), std::vector<int>{ICLT_ASK_SHARED_DIRS});

    // Plays the peer's answer. The same command now lists from the cache instead of asking.
    g_friendList.gotDirList(peer.getUser(), {zq_str("/music"), zq_str("/films")});
    EXPECT_EQ(run("gfr 1"), "2 directories:\n1) /music\n2) /films\n");
    peer.clearSent();
    // The "r" asks the peer again although the directories are cached.
    EXPECT_EQ(run("gfr 1 r"), "Asking quinn for file list.\nfetching requested dirs...\n");
    EXPECT_EQ(peer.opcodes(), std::vector<int>{ICLT_ASK_SHARED_DIRS});

    peer.clearSent();
    // Directory 2 is "/films", whose files haven't been fetched, so the command asks for them.
    EXPECT_EQ(run("gfr 1 2"), "Asking quinn for file list.\nfetching requested files...\n");
    ASSERT_EQ(peer.opcodes(), std::vector<int>{ICLT_ASK_SHARED_DIR_FILES});

    FileList* files = new FileList();
    FileMeta* file = new FileMeta();
    file->setName("film.avi");
    file->setSize(123456);
    UniqueID hash;
    for (int i = 0; i < 16; i++) hash.data[i] = static_cast<unsigned char>(0xA0 + i);
    file->setFileHash(hash);
    files->add(file);
    // The answer has to name "/films" to land in directory 2. The list is passed on and not freed
    // here.
    g_friendList.gotFileList(peer.getUser(), "/films", files);
    std::string shown = run("gfr 1 2");
    // Searching backwards from position 0 can match at the start alone, so this tests a prefix.
    EXPECT_EQ(shown.rfind("1 files:\n", 0), 0u) << shown;
    EXPECT_NE(shown.find("film.avi"), std::string::npos);
    EXPECT_EQ(run("gfr 1 2 2"), "Attempting to download invalid file: 2\n");
    EXPECT_EQ(run("gfr 1 2 0"), "Attempting to download invalid file: 0\n");

    DownloadCatcher catcher;
    // Commas separate the words just as spaces do.
    EXPECT_EQ(run("gfr,1,2,1"), "");
    // The command has merely posted a message; the queue must be run until it is empty before the
    // catcher holds the file.
    while (g_messageQ.run(0)) {
    }
    ASSERT_EQ(catcher.started.size(), 1u);
    EXPECT_STREQ(catcher.started[0]->getName(), "film.avi");
    EXPECT_EQ(catcher.started[0]->getSize(), 123456u);
    EXPECT_TRUE(catcher.started[0]->getFileHash() == hash);
}

TEST_F(FriendCommandsTest, AddingAndRemovingFriends) {
    EXPECT_EQ(run("afr"), "invalid peer index: \n");
    // With no peers both 0 and 1 are out of range, which is passed over without a message.
    EXPECT_EQ(run("afr 0"), "");
    EXPECT_EQ(run("afr 1"), "");
    EXPECT_EQ(g_friendList.count(), 0);

    UserPeer peer(0x0500007F, 4662, "rosa", 0x20);
    g_clientPool.addPeer(&peer);
    EXPECT_EQ(run("afr 1"), "added friend.\n");
    // Adding the same peer again reports success but leaves one entry.
    EXPECT_EQ(run("afr 1"), "added friend.\n");
    ASSERT_EQ(g_friendList.count(), 1);
    // The friend has a user record of its own, so it doesn't depend on the peer's.
    EXPECT_NE(g_friendList.friendAt(1)->getUser(), peer.getUser());
    EXPECT_STREQ(g_friendList.friendAt(1)->getUser()->getName(), "rosa");

    // With one friend, 0 and 2 are out of range and remove nothing.
    EXPECT_EQ(run("rfr 0"), "");
    EXPECT_EQ(run("rfr 2"), "");
    EXPECT_EQ(g_friendList.count(), 1);
    EXPECT_EQ(run("rfr 1"), "");
    EXPECT_EQ(g_friendList.count(), 0);
}
