// The friend list: "friend.met" in the user list's disk form, adding and
// removing friends, browse requests and answers, and the friends' connection
// states as peers come and go.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/list/LL.h"
#include "common/records/FileList.h"
#include "common/records/FileMeta.h"
#include "download/peer/PeerOpcode.h"
#include "friend_test_support.h"
#include "tests/ui/console/console_servant.h"
#include "transfer/FriendList.h"

namespace {

// Gives a test its own directory and its own FriendList, apart from g_friendList. The client pool
// is still the global one.
class FriendListTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(g_servant, consoleServant());
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
        char pattern[] = "/tmp/friendlist-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        path = dir + "/friend.met";
    }
    void TearDown() override {
        // rmdir removes an empty directory only, so the files go first. A test that creates other
        // files has to remove them itself.
        std::remove(path.c_str());
        std::remove((path + ".bak").c_str());
        rmdir(dir.c_str());
    }
    Bytes fileBytes() {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    void writeFile(const Bytes& bytes) {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    std::string dir, path;
    CaptureUI ui;
    EventUI events;
    PoolSetting pool;
    FriendList friends;
};

// The 16 hash bytes count up from hashByte, so files given different start values have different
// hashes. The caller owns the result until it adds it to a list.
FileMeta* fileNamed(const char* name, unsigned char hashByte) {
    FileMeta* file = new FileMeta();
    file->setName(name);
    file->setSize(1000);
    UniqueID hash;
    for (int i = 0; i < 16; i++) hash.data[i] = static_cast<unsigned char>(hashByte + i);
    file->setFileHash(hash);
    return file;
}

}  // namespace

TEST_F(FriendListTest, FriendMetIsAUserListOnDiskWithoutStatesOrCaches) {
    // 0x00ABCDEF is below 0x01000000 and so a low ID; 0x0100007F is the address 127.0.0.1.
    UserMeta low = userOf(0x00ABCDEF, 4662, "low", 0x10);
    UserMeta high = userOf(0x0100007F, 4711, "high", 0x20);
    friends.addFriend(&low);
    friends.addFriend(&high);
    // State and directories are set so that the reload below can show they weren't saved.
    friends.friendAt(2)->setState(FriendCache::CONNECTED);
    friends.friendAt(2)->setDirs({zq_str("music")});
    ASSERT_TRUE(friends.save(path.c_str()));

    Bytes bytes = fileBytes();
    // A marker byte and a 4-byte count make 5, and a record takes at least 4 for the ID, 2 for the
    // port and 16 for the hash, together 22. Two records need 49 bytes or more.
    ASSERT_GE(bytes.size(), 5u + 2 * 22u);
    EXPECT_EQ(bytes[0], 0x0E);
    EXPECT_EQ(get32(bytes, 1), 2u);
    // The low ID is stored as 0 with port 0, then the hash.
    EXPECT_EQ(get32(bytes, 5), 0u);
    EXPECT_EQ(bytes[9] | (bytes[10] << 8), 0);
    // 5 + 4 + 2 = 11 is where the first record's hash starts.
    EXPECT_EQ(bytes[11], 0x10);
    // The first save had no earlier file to set aside, so there is no backup.
    EXPECT_EQ(access((path + ".bak").c_str(), F_OK), -1);

    FriendList again;
    EXPECT_TRUE(again.load(path.c_str()));
    ASSERT_EQ(again.count(), 2);
    EXPECT_STREQ(again.friendAt(1)->getUser()->getName(), "low");
    EXPECT_EQ(again.friendAt(1)->getUser()->clientId, 0u);
    EXPECT_EQ(again.friendAt(2)->getUser()->clientId, 0x0100007Fu);
    EXPECT_EQ(again.friendAt(2)->getUser()->port, 4711);
    EXPECT_EQ(again.friendAt(2)->getState(), FriendCache::NOT_CONNECTED);
    EXPECT_EQ(again.friendAt(2)->dirCount(), 0);
    // A second load appends the same friends again.
    EXPECT_TRUE(again.load(path.c_str()));
    EXPECT_EQ(again.count(), 4);
}

// A damaged list is loaded whole or not at all, with a line that says so: a
// part of it would be saved back as the whole list.
TEST_F(FriendListTest, DamagedFilesAreLoadedWholeOrNotAtAll) {
    // A missing file is no error: load succeeds, adds nothing and prints nothing.
    EXPECT_TRUE(friends.load(path.c_str()));
    EXPECT_EQ(friends.count(), 0);
    EXPECT_EQ(ui.shown(), "");

    UserMeta a = userOf(0x0200007F, 1, "a", 0x10);
    UserMeta b = userOf(0x0300007F, 2, "b", 0x20);
    friends.addFriend(&a);
    friends.addFriend(&b);
    ASSERT_TRUE(friends.save(path.c_str()));
    Bytes whole = fileBytes();

    struct Case {
        const char* what;
        Bytes bytes;
        int kept;
    };
    // The last three bytes belong to the second record, so the first is still whole.
    Bytes cut(whole.begin(), whole.end() - 3);
    Bytes huge = whole;
    huge[1] = huge[2] = huge[3] = huge[4] = 0xFF;  // a count the file cannot hold
    Bytes marker = whole;
    marker[0] = 0x0F;
    const Case cases[] = {
        {"second record cut", cut, 1},
        // The whole records are kept, whatever the count says.
        {"count beyond the file", huge, 2},
        {"wrong marker", marker, 0},
        {"empty file", Bytes{}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(c.bytes);
        // A fresh list for each case, as load appends to what is there.
        FriendList loaded;
        ui.lines.clear();
        // The result is false even where some records were kept.
        EXPECT_FALSE(loaded.load(path.c_str()));
        // The friends read whole are used; the file is kept aside in one line.
        EXPECT_EQ(loaded.count(), c.kept);
        EXPECT_EQ(ui.lines, "ERROR: " + path + " can't be read whole; kept aside as " + path + ".damaged\n");
        // The copy set aside must equal the damaged file byte for byte, since the save below
        // replaces the original.
        std::ifstream aside(path + ".damaged", std::ios::binary);
        EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(aside), std::istreambuf_iterator<char>()), c.bytes);
        // Removed so that the next case has to make its own copy, and so that rmdir finds the
        // directory empty.
        std::remove((path + ".damaged").c_str());
        UserMeta added = userOf(0x0400007F, 3, "c", 0x30);
        // After damage the list stays usable: the kept friends and the new one are saved and load
        // without error. For the cut file that is 1 + 1 = 2.
        loaded.addFriend(&added);
        ASSERT_TRUE(loaded.save(path.c_str()));
        FriendList again;
        EXPECT_TRUE(again.load(path.c_str()));
        EXPECT_EQ(again.count(), c.kept + 1);
        loaded.clear();
    }
}

TEST_F(FriendListTest, AddingRemovingAndFinding) {
    UserMeta a = userOf(0x0200007F, 4662, "a", 0x10);
    friends.addFriend(&a);
    // The second add finds the user already there, so the count stays 1 and no second event is
    // sent.
    friends.addFriend(&a);
    EXPECT_EQ(friends.count(), 1);
    EXPECT_EQ(events.events, (std::vector<std::string>{"friends"}));

    // The same high ID and port with another hash is the same user.
    UserMeta sameAddress = userOf(0x0200007F, 4662, "a2", 0x50);
    EXPECT_TRUE(friends.isFriend(&sameAddress));
    EXPECT_EQ(friends.findFriend(&sameAddress), friends.friendAt(1));
    EXPECT_NE(friends.findByHash(a.userHash), nullptr);

    // Address 0 names nobody and is refused.
    EXPECT_FALSE(friends.addFriendByAddress(0, 4662));
    EXPECT_TRUE(friends.addFriendByAddress(0x0300007F, 4663));
    EXPECT_EQ(friends.count(), 2);
    // A friend known only by address has no hash; a peer without one is not it.
    UniqueID zero;
    // Zero bytes stand for a missing hash. If they could match, a peer without a hash would be
    // taken for the friend added by address above.
    for (unsigned char& byte : zero.data) byte = 0;
    EXPECT_EQ(friends.findByHash(zero), nullptr);

    EXPECT_TRUE(friends.setBrowsable(&a, 0));
    EXPECT_FALSE(friends.friendAt(1)->isBrowsable());
    UserMeta stranger = userOf(0x0900007F, 1, "x", 0x70);
    EXPECT_FALSE(friends.setBrowsable(&stranger, 1));

    // The caller deletes the list it gets, but the records in it are the friends' own and must be
    // left alone.
    LLsafe* users = friends.userList();
    ASSERT_EQ(users->count(), 2);
    EXPECT_EQ(users->get(0), friends.friendAt(1)->getUser());
    delete users;

    // Friends count from 1; with two of them, 0 and 3 are out of range and change nothing.
    friends.removeFriendAt(0);
    friends.removeFriendAt(3);
    EXPECT_EQ(friends.count(), 2);
    // Removes the first friend by its ID and port, although the hash differs.
    friends.removeFriend(&sameAddress);
    ASSERT_EQ(friends.count(), 1);
    EXPECT_EQ(friends.friendAt(1)->getUser()->clientId, 0x0300007Fu);
}

TEST_F(FriendListTest, RequestsFollowHowTheUserCanBeReached) {
    AnsweringGateway gateway;
    UserMeta low = userOf(0x42, 4662, "low", 0x10);
    friends.addFriend(&low);
    // The list's own record, not the local one: the pending user is compared by pointer below.
    UserMeta* record = friends.friendAt(1)->getUser();

    // A low ID can't be dialled directly, so the gateway is asked once and the request waits for
    // the connection.
    friends.requestBrowse(record, "songs");
    EXPECT_EQ(gateway.asked, 1);
    EXPECT_EQ(friends.friendAt(1)->getState(), FriendCache::CONNECTING);
    EXPECT_EQ(ui.lines, "Waiting for connection.\n");
    EXPECT_EQ(friends.getPendingUser(), record);
    EXPECT_STREQ(friends.getPendingDirectory(), "songs");

    ui.clear();
    g_coreOptions.setOwnId(0x43);  // both low
    // With low IDs on both sides neither can reach the other. The new request still replaces the
    // pending one, so "songs" is gone.
    friends.requestBrowse(record, nullptr);
    EXPECT_EQ(friends.friendAt(1)->getState(), FriendCache::CANNOT_CONNECT);
    EXPECT_EQ(ui.lines, "Can't connect to User.\n");
    EXPECT_EQ(friends.getPendingDirectory(), nullptr);

    ui.clear();
    // ID 0 gives no way to reach the user at all.
    UserMeta unknown = userOf(0, 4662, "unknown");
    friends.requestBrowse(&unknown, nullptr);
    EXPECT_EQ(ui.lines, "Need to look for user. Not yet implemented.\n");

    // A connected user is asked at once; the request stays pending.
    ui.clear();
    // Back to a high own ID, since the case above changed it.
    g_coreOptions.setOwnId(PoolSetting::OWN_HIGH);
    UserPeer peer(0x0500007F, 4662, "carol", 0x30);
    g_clientPool.addPeer(&peer);
    peer.clearSent();
    UserMeta carol = userOf(0x0500007F, 4662, "carol", 0x30);
    friends.addFriend(&carol);
    friends.requestBrowse(friends.friendAt(2)->getUser(), nullptr);
    EXPECT_EQ(ui.lines, "Asking carol for file list.\n");
    EXPECT_EQ(peer.opcodes(), std::vector<int>{ICLT_ASK_SHARED_DIRS});
    EXPECT_EQ(friends.getPendingUser(), friends.friendAt(2)->getUser());
}

TEST_F(FriendListTest, APendingRequestGoesOutOnceWhenTheFriendConnects) {
    AnsweringGateway gateway;
    UserMeta low = userOf(0x42, 4662, "dave", 0x40);
    friends.addFriend(&low);
    // Drops the event from adding the friend, so that the connection's event stands alone below.
    events.events.clear();
    friends.requestBrowse(friends.friendAt(1)->getUser(), "films");

    UserPeer peer(0x42, 4662, "dave", 0x40);
    // A name that differs from the stored one shows that connecting updates the friend's record.
    peer.getUser()->setName("dave renamed");
    ui.clear();
    friends.newPeer(&peer);
    EXPECT_EQ(ui.lines, "Asking dave renamed for file list.\n");
    ASSERT_EQ(peer.opcodes(), std::vector<int>{ICLT_ASK_SHARED_DIR_FILES});
    EXPECT_EQ(peer.getRefCount(), 1);  // held until the answer is in
    EXPECT_EQ(friends.getPendingUser(), nullptr);
    EXPECT_EQ(friends.friendAt(1)->getState(), FriendCache::CONNECTED);
    EXPECT_STREQ(friends.friendAt(1)->getUser()->getName(), "dave renamed");
    EXPECT_EQ(events.events, (std::vector<std::string>{"friends"}));

    // Nothing is pending any more, so the same peer arriving again is sent no second request.
    friends.newPeer(&peer);
    EXPECT_EQ(peer.opcodes().size(), 1u);

    events.events.clear();
    friends.peerGone(&peer);
    EXPECT_EQ(friends.friendAt(1)->getState(), FriendCache::NOT_CONNECTED);
    EXPECT_EQ(events.events, (std::vector<std::string>{"friends"}));
    // Gives back the reference taken when the request was sent; the peer is a local object and
    // must not be left held.
    peer.release("test");

    // Strangers are reported as peers.
    events.events.clear();
    UserPeer stranger(0x0700007F, 4662, "eve", 0x50);
    friends.newPeer(&stranger);
    friends.peerGone(&stranger);
    EXPECT_EQ(events.events, (std::vector<std::string>{"connected eve", "disconnected eve 0 0"}));
}

TEST_F(FriendListTest, RemovingTheFriendOfAPendingRequestDropsIt) {
    AnsweringGateway gateway;
    UserMeta low = userOf(0x42, 4662, "frank", 0x40);
    friends.addFriend(&low);
    friends.requestBrowse(friends.friendAt(1)->getUser(), nullptr);
    // The pending user pointed to this friend's record, so it has to be cleared along with it.
    friends.removeFriendAt(1);
    EXPECT_EQ(friends.getPendingUser(), nullptr);
    // The same user is a friend again and connects; that nothing is sent proves the old request is
    // gone, not just unmatched.
    friends.addFriend(&low);
    UserPeer peer(0x42, 4662, "frank", 0x40);
    friends.newPeer(&peer);
    EXPECT_TRUE(peer.opcodes().empty());
}

TEST_F(FriendListTest, BrowseAnswersFillTheCache) {
    UserMeta grace = userOf(0x0200007F, 4662, "grace", 0x10);
    friends.addFriend(&grace);
    events.events.clear();

    friends.gotDirList(&grace, {zq_str("/music"), zq_str("/films")});
    FriendCache* entry = friends.friendAt(1);
    ASSERT_EQ(entry->dirCount(), 2);
    EXPECT_STREQ(entry->dirAt(2)->getName(), "/films");
    // Directory names are compared with their case.
    EXPECT_EQ(entry->findDir("/Music"), nullptr);

    FileList* files = new FileList();
    files->add(fileNamed("a.mp3", 1));
    files->add(fileNamed("b.mp3", 2));
    friends.gotFileList(&grace, "/music", files);
    EXPECT_EQ(entry->findDir("/music")->getFiles()->count(), 2);
    // A directory not listed yet joins the cache.
    files = new FileList();
    files->add(fileNamed("c.avi", 3));
    friends.gotFileList(&grace, "/new", files);
    EXPECT_EQ(entry->dirCount(), 3);

    // A new directory list starts the cache afresh.
    friends.gotDirList(&grace, {zq_str("/music")});
    EXPECT_EQ(entry->dirCount(), 1);
    // The two files stored for "/music" before are gone, although the directory is listed again.
    EXPECT_EQ(entry->dirAt(1)->getFiles()->count(), 0);
    EXPECT_EQ(events.events, (std::vector<std::string>{"dirs grace", "files grace /music", "files grace /new",
                                                       "dirs grace"}));

    // A stranger's file list is dropped; a directory list (which the connection
    // passes on only as the answer to a browse we started) makes it a friend.
    events.events.clear();
    UserMeta stranger = userOf(0x0900007F, 4662, "henry", 0x60);
    files = new FileList();
    files->add(fileNamed("d", 4));
    // A file list alone doesn't make its sender a friend, and no event is sent for it.
    friends.gotFileList(&stranger, "/x", files);
    EXPECT_EQ(friends.count(), 1);
    friends.gotDirList(&stranger, {zq_str("/x")});
    ASSERT_EQ(friends.count(), 2);
    EXPECT_EQ(friends.friendAt(2)->dirCount(), 1);
    EXPECT_EQ(events.events, (std::vector<std::string>{"dirs henry"}));
}

TEST_F(FriendListTest, BrowsingShowsTheCacheOrAsks) {
    AnsweringGateway gateway;
    UserMeta ida = userOf(0x42, 4662, "ida", 0x10);
    friends.addFriend(&ida);
    UserMeta* record = friends.friendAt(1)->getUser();

    // With nothing cached, browsing sends a request, which for a low ID means waiting for a
    // connection.
    friends.browseDirs(record, false);
    EXPECT_EQ(ui.lines, "Waiting for connection.\nfetching requested dirs...\n");
    ui.clear();
    // Files can't be fetched before the directory list is known, so this asks for the directories
    // instead.
    friends.browseFiles(record, "/a", false);
    EXPECT_EQ(ui.lines, "Waiting for connection.\ncan't fetch files without dirs!\nfetching requested dirs...\n");

    friends.gotDirList(record, {zq_str("/a"), zq_str("b\x1b[2J")});
    ui.clear();
    friends.browseDirs(record, false);
    // The names came from the friend: no escape sequence reaches the console.
    EXPECT_EQ(ui.lines, "2 directories:\n1) /a\n2) b?[2J\n");
    ui.clear();
    // A name missing from the cached list is refused without a request.
    friends.browseFiles(record, "/zz", false);
    EXPECT_EQ(ui.lines, "invalid directory name! (/zz)\n");
    ui.clear();
    // "/a" is listed but has no files yet, so they are requested and "/a" becomes the pending
    // directory.
    friends.browseFiles(record, "/a", false);
    EXPECT_EQ(ui.lines, "Waiting for connection.\nfetching requested files...\n");
    EXPECT_STREQ(friends.getPendingDirectory(), "/a");

    FileList* files = new FileList();
    files->add(fileNamed("song.mp3", 1));
    friends.gotFileList(record, "/a", files);
    ui.clear();
    friends.browseFiles(record, "/a", false);
    EXPECT_EQ(ui.lines.rfind("1 files:\n", 0), 0u) << ui.lines;
    EXPECT_NE(ui.lines.find("song.mp3"), std::string::npos);
    ui.clear();
    // The last argument forces a new request although the files are cached.
    friends.browseFiles(record, "/a", true);
    EXPECT_EQ(ui.lines, "Waiting for connection.\nfetching requested files...\n");
}
