// Upload slots over a real pool and queue with recording links: inviting the
// queue's head, the time an invited peer has, retries without room, part
// requests for missing, vanished and shrunk files, preemption and file
// switches, peer events, the user interfaces' readers, and the end of a slot.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/meta/OneByteTags.h"
#include "core/CoreOptions.h"
#include "tests/core/capture_ui.h"
#include "tests/transfer/upload_test_support.h"
#include "transfer/FileQueue.h"
#include "transfer/Upload.h"
#include "transfer/UploadPool.h"
#include "transfer/UploadQueue.h"
#include "transfer/UploadSlot.h"
#include "zqmin/file/zq_file.h"

using namespace uptest;

namespace {

// Every file is eligible; priorities come from the links' shared list.
class Sharing : public UploadQueueSharing {
public:
    explicit Sharing(FileList* files) : files(files) {}
    FileList* sharedFiles() override { return files; }
    bool hashingDone() override { return true; }
    FileList* files;
};

class UploadSlotTest : public ::testing::Test {
protected:
    UploadSlotTest() : sharing(&links.shared) {
        pool.setLinks(&links);
        pool.setOptions(&options);
        pool.setSlotTester(nullptr);
        pool.setQueuePath((dir.path + "/uq.dat").c_str());
        dir.files.push_back(dir.path + "/uq.dat");
        pool.getQueue()->setSharing(&sharing);
        data = dir.make("data.bin", 1000);
        links.share(1, 1000, data, "data.bin");
        links.connection = &a;
        links.result = CONNECT_ALREADY;
    }
    ~UploadSlotTest() override {
        a.drop();
        b.drop();
    }
    UploadSlot* slot(int i = 0) { return pool.getSlot(i); }
    void part(Peer* peer, unsigned char file, uint32_t start, uint32_t end) {
        std::vector<char> body(UploadPool::PART_REQUEST_SIZE);
        zq_ram_file_class out(body.data(), static_cast<int>(body.size()), 0);
        out.write(hashOf(file).data, 16);
        for (uint32_t v : {start, 0u, 0u, end, 0u, 0u}) out.write_32(v);
        zq_ram_file_class in(body.data(), static_cast<int>(body.size()), 0);
        pool.requestParts(&in, peer);
    }
    bool sent(const std::string& line) {
        return std::find(links.sent.begin(), links.sent.end(), line) != links.sent.end();
    }
    int count(const std::string& prefix) {
        return static_cast<int>(std::count_if(links.sent.begin(), links.sent.end(),
                                              [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }));
    }
    // The peer (a by default) waits for the file and the first idle slot
    // ticks, which invites it; that slot is returned.
    UploadSlot* invite(Peer* peer = nullptr, unsigned char file = 1) {
        pool.getQueue()->request(peer ? peer : &a, hashOf(file));
        UploadSlot* s = idle();
        s->tick(0);
        return s;
    }
    UploadSlot* idle() {
        for (int i = 0; i < pool.getSlotCount(); i++)
            if (!slot(i)->getUpload() && !slot(i)->getInvitedUser()) return slot(i);
        return slot(0);
    }
    // The slot with a running upload (slots are re-sorted as uploads come and go).
    UploadSlot* serving() {
        for (int i = 0; i < pool.getSlotCount(); i++)
            if (slot(i)->getUpload()) return slot(i);
        return nullptr;
    }
    int placeOf(Peer* peer) {
        int place = -1;
        return pool.getQueue()->findWaiting(peer->getUser(), place) ? place : -1;
    }

    CaptureUI ui;
    RecordingLinks links;
    Sharing sharing;
    CoreOptions options;
    TempDir dir;
    std::string data;
    TestPeer a{'a', 0x0A000001}, b{'b', 0x0A000002, 40000};
    UploadPool pool;
};

TEST_F(UploadSlotTest, AnIdleSlotInvitesTheHeadAndServesItsRequest) {
    UploadSlot* s = invite();
    EXPECT_EQ(pool.pendingNotices(), 0);  // the slot-open notice replaces the rank
    ASSERT_NE(s->getInvitedUser(), nullptr);
    EXPECT_EQ(links.sent, (std::vector<std::string>{"connect " + std::to_string(0x0A000001), "open a"}));
    EXPECT_EQ(a.getRefCount(), 1);  // the slot-open reference is kept

    part(&a, 1, 0, 1000);
    ASSERT_EQ(serving(), s);
    EXPECT_EQ(s->getInvitedUser(), nullptr);
    EXPECT_EQ(a.queued(), 2);
    s->tick(10);
    EXPECT_EQ(s->getScore(), 0);  // the upload's priority

    // What a user interface reads.
    UserMeta user;
    EXPECT_TRUE(s->getUser(user));
    EXPECT_TRUE(user.isSameUser(a.getUser()));
    zq_str name;
    EXPECT_STREQ(s->getFileName(name), "data.bin");
    UniqueID hash;
    EXPECT_TRUE(s->getFileHash(hash));
    EXPECT_EQ(hash, hashOf(1));
    EXPECT_EQ(s->getSpeed(), 0.0);
    EXPECT_FALSE(idle()->getUser(user));
    EXPECT_FALSE(idle()->getFileHash(hash));
    EXPECT_STREQ(idle()->getFileName(name), "");
}

TEST_F(UploadSlotTest, AnInvitedPeerHasFifteenSecondsOnAnOpenConnection) {
    UploadSlot* s = invite();
    EXPECT_EQ(s->getInviteTimer(), UploadSlot::CONNECTED_TIMER);
    s->tick(15000);
    EXPECT_NE(s->getInvitedUser(), nullptr);
    s->tick(1);
    EXPECT_EQ(s->getInvitedUser(), nullptr);
    EXPECT_EQ(ui.verbose.rfind("Slot time out: ", 0), 0u) << ui.verbose;
    EXPECT_EQ(placeOf(&a), -1);  // the user lost its place
}

TEST_F(UploadSlotTest, AfterANewConnectionThePeerHasFifteenSeconds) {
    links.result = CONNECT_STARTED;
    UploadSlot* s = invite();
    EXPECT_FALSE(sent("open a"));
    EXPECT_FALSE(s->newPeer(&b));  // another user's connection
    EXPECT_TRUE(s->newPeer(&a));
    EXPECT_TRUE(sent("open a"));
    EXPECT_EQ(s->getInviteTimer(), UploadSlot::CONNECTED_TIMER);
    s->tick(15000);
    EXPECT_NE(s->getInvitedUser(), nullptr);
    s->tick(1);  // 15,001 ms after the slot opened: too late
    EXPECT_EQ(s->getInvitedUser(), nullptr);
}

TEST_F(UploadSlotTest, WithoutRoomTheSlotRetriesEverySixtySecondsAndNeverTimesOut) {
    links.result = CONNECT_NO_ROOM;
    UploadSlot* s = invite();
    EXPECT_TRUE(s->getRetry());
    EXPECT_EQ(s->getInviteTimer(), UploadSlot::NO_ROOM_TIMER);
    for (int round = 0; round < 3; round++) {
        s->tick(60000);
        EXPECT_EQ(count("connect"), 1 + round);
        s->tick(1);
        EXPECT_EQ(count("connect"), 2 + round);
    }
    EXPECT_NE(s->getInvitedUser(), nullptr);
    EXPECT_EQ(ui.verbose, "");

    // Room again: the peer is reached and then has the usual time.
    links.result = CONNECT_ALREADY;
    s->tick(60001);
    EXPECT_TRUE(sent("open a"));
    EXPECT_FALSE(s->getRetry());
}

TEST_F(UploadSlotTest, AnUnreachableUserIsDroppedAtOnce) {
    for (ConnectResult r : {CONNECT_BOTH_LOW, CONNECT_REFUSED}) {
        links.result = r;
        EXPECT_EQ(invite()->getInvitedUser(), nullptr) << r;
    }
}

TEST_F(UploadSlotTest, RequestsForFilesThatCantBeServedAreAnsweredNoSuchFile) {
    links.share(2, 1000, dir.path + "/gone.bin", "gone.bin");
    struct Case {
        unsigned char file;
        const char* verbose;
    } cases[] = {
        {9, ""},                           // not shared
        {2, "File not found for upload: "},  // shared, but the file vanished
    };
    for (const Case& c : cases) {
        ui.clear();
        links.sent.clear();
        invite(&a, c.file);
        part(&a, c.file, 0, 100);
        EXPECT_TRUE(sent("nofile a " + std::to_string(c.file))) << int(c.file);
        EXPECT_EQ(serving(), nullptr);
        EXPECT_EQ(idle(), slot(0));
        EXPECT_EQ(a.queued(), 0);
        EXPECT_EQ(ui.verbose.rfind(c.verbose, 0), 0u) << ui.verbose;
    }
}

TEST_F(UploadSlotTest, AFileShorterThanItsEntrySendsOnlyWhatItHolds) {
    links.shared.deleteAll();
    links.share(1, 5000, data, "data.bin");  // hashed at 5,000 bytes, now 1,000
    invite();
    part(&a, 1, 0, 4000);
    EXPECT_EQ(serving(), nullptr);  // nothing that far: ended at once
    EXPECT_EQ(a.queued(), 0);

    invite();
    part(&a, 1, 500, 1000);
    ASSERT_EQ(a.queued(), 1);
    EXPECT_EQ(a.blockData(0), TempDir::content(500, 500));
}

TEST_F(UploadSlotTest, ABetterUserPreemptsAndThePeerServedIsTold) {
    uint32_t five = 5;
    links.share(2, 1000, data, "two.bin")->setSpecialTag(ST_PRIORITY, &five);
    pool.getQueue()->setFilePriority(hashOf(2), 5);
    UploadSlot* s = invite();
    part(&a, 1, 0, 1000);
    ASSERT_EQ(serving(), s);

    links.connection = &b;
    links.sent.clear();
    pool.getQueue()->request(&b, hashOf(2));
    s->tick(0);  // serving a at priority 0: b's file (5) is better
    EXPECT_NE(s->getInvitedUser(), nullptr);
    EXPECT_TRUE(sent("open b"));
    EXPECT_EQ(a.queued(), 2);  // a's upload goes on meanwhile

    part(&b, 2, 0, 1000);
    EXPECT_EQ(b.queued(), 2);
    ASSERT_EQ(serving(), s);
    EXPECT_TRUE(s->getUpload()->getPeer() == &b);
    EXPECT_TRUE(sent("noslot a"));
    EXPECT_EQ(placeOf(&a), 1);  // queued again for its file
    links.sent.clear();
    pool.run(0);
    EXPECT_TRUE(sent("rank a 2"));  // place 1 times two file queues
}

TEST_F(UploadSlotTest, SwitchingFilesOnTheSameConnectionIsNoPreemption) {
    links.share(2, 1000, data, "two.bin");
    invite();
    part(&a, 1, 0, 1000);
    a.drop();
    links.sent.clear();
    part(&a, 2, 0, 1000);
    ASSERT_NE(serving(), nullptr);
    UniqueID hash;
    ASSERT_TRUE(serving()->getFileHash(hash));
    EXPECT_EQ(hash, hashOf(2));
    EXPECT_FALSE(sent("noslot a"));
    EXPECT_EQ(a.queued(), 2);
    EXPECT_EQ(placeOf(&a), 1);  // queued again for the file it left

    // More ranges of the same file join the running upload; bytes it sent a
    // moment ago are not sent twice.
    Upload* running = serving()->getUpload();
    part(&a, 2, 200, 300);
    ASSERT_NE(serving(), nullptr);
    EXPECT_EQ(serving()->getUpload(), running);
    EXPECT_EQ(running->getEnd(0), 0u);
}

// A peer that asks for a slot for a second file while it holds one (served or
// invited) is not ranked 0 ("no place"): the slot is opened to it again, and
// its part request for the second file is served there.
TEST_F(UploadSlotTest, ASlotRequestFromTheUserHeldOpensTheSlotAgain) {
    links.share(2, 1000, data, "two.bin");
    struct Case {
        const char* name;
        bool served;
    };
    for (const Case& c : {Case{"served", true}, Case{"invited", false}}) {
        SCOPED_TRACE(c.name);
        UploadSlot* s = invite();
        if (c.served) part(&a, 1, 0, 1000);
        a.drop();
        links.sent.clear();

        pool.queueRequest(&a, hashOf(2));
        EXPECT_EQ(links.sent, (std::vector<std::string>{"open a"}));
        EXPECT_EQ(pool.pendingNotices(), 0);
        EXPECT_EQ(placeOf(&a), 0);  // held by its slot, in no file queue
        EXPECT_EQ(pool.getQueue()->getWaitingCount(), 0);

        part(&a, 2, 0, 1000);
        ASSERT_EQ(serving(), s);
        UniqueID hash;
        ASSERT_TRUE(s->getFileHash(hash));
        EXPECT_EQ(hash, hashOf(2));
        EXPECT_EQ(a.queued(), 2);
        EXPECT_FALSE(sent("noslot a"));
        // Leaving the first file queued the user for it again, with a real place.
        EXPECT_EQ(pool.pendingNotices(), c.served ? 1 : 0);
        EXPECT_EQ(placeOf(&a), c.served ? 1 : 0);
        pool.cancelRankNotice(&a);
        s->endUpload(s->getUpload());
        a.drop();
        while (UserMeta* u = pool.getQueue()->next(UploadQueue::IDLE_SCORE)) delete u;
    }
    // Another user, held by no slot, is queued with its place.
    links.sent.clear();
    pool.queueRequest(&b, hashOf(2));
    EXPECT_TRUE(links.sent.empty());
    EXPECT_EQ(pool.pendingNotices(), 1);  // its rank, sent by the next run
    EXPECT_EQ(placeOf(&b), 1);
}

TEST_F(UploadSlotTest, PeerEventsFreeTheSlot) {
    invite();
    part(&a, 1, 0, 1000);
    UploadSlot* s = serving();
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(s->peerGone(&b));
    EXPECT_TRUE(s->peerGone(&a));
    EXPECT_TRUE(sent("unpartner a"));
    EXPECT_EQ(serving(), nullptr);

    struct Case {
        const char* what;
        bool (*event)(UploadSlot*, Peer*);
        bool taken;
    } cases[] = {
        {"peer gone", [](UploadSlot* s, Peer* p) { return s->peerGone(p); }, true},
        // Ports above 32767 match like any other.
        {"connect failed", [](UploadSlot* s, Peer* p) { return s->connectFailed(p->getUser()->clientId, 40000); }, true},
        {"connect failed, other port", [](UploadSlot* s, Peer* p) { return s->connectFailed(p->getUser()->clientId, 4662); }, false},
        {"callback failed", [](UploadSlot* s, Peer* p) { return s->callbackFailed(0x0101A8C0, p->getUser()->clientId); }, true},
        {"callback failed, other server", [](UploadSlot* s, Peer* p) { return s->callbackFailed(7, p->getUser()->clientId); }, false},
    };
    b.getUser()->serverIp = 0x0101A8C0;
    links.connection = &b;
    links.result = CONNECT_STARTED;
    for (const Case& c : cases) {
        UploadSlot* inviting = invite(&b);
        ASSERT_NE(inviting->getInvitedUser(), nullptr) << c.what;
        EXPECT_EQ(c.event(inviting, &b), c.taken) << c.what;
        EXPECT_EQ(inviting->getInvitedUser() == nullptr, c.taken) << c.what;
        if (!c.taken) inviting->dropPending();
    }
}

TEST_F(UploadSlotTest, AnInvitationThatCrossedTheClosingOfAnOpenConnectionDialsOnce) {
    // The invitation goes over a's open connection, which a closes at the same
    // moment (it had its rank): a still waits, so it is dialled, once.
    UploadSlot* s = invite();
    ASSERT_TRUE(sent("open a"));
    EXPECT_TRUE(s->peerGone(&a));
    ASSERT_NE(s->getInvitedUser(), nullptr);
    links.sent.clear();
    links.result = CONNECT_STARTED;
    s->tick(0);  // a part request's tick does not dial
    EXPECT_TRUE(links.sent.empty());
    s->tick(1);
    EXPECT_EQ(links.sent, (std::vector<std::string>{"connect " + std::to_string(0x0A000001)}));
    // The new connection goes too: this time the user is let go.
    EXPECT_TRUE(s->peerGone(&a));
    EXPECT_EQ(s->getInvitedUser(), nullptr);

    // Invited over a connection made for the invitation, the user is let go at once.
    UploadSlot* dialled = invite();
    ASSERT_NE(dialled->getInvitedUser(), nullptr);
    EXPECT_TRUE(dialled->peerGone(&a));
    EXPECT_EQ(dialled->getInvitedUser(), nullptr);
}

TEST_F(UploadSlotTest, ANewUploadToTheSameConnectionLeavesOutWhatTheLastOneSent) {
    // The last upload to a ended while its block was still on its way; the
    // next upload of the file on the same (registered) connection does not
    // send it again, and the record is used once.
    a.setSerial(7);
    invite();
    part(&a, 1, 0, 512);
    ASSERT_NE(serving(), nullptr);
    serving()->endUpload(serving()->getUpload());
    a.drop();
    invite();
    part(&a, 1, 0, 1000);
    ASSERT_NE(serving(), nullptr);
    ASSERT_GE(a.queued(), 1);
    EXPECT_EQ(a.blockStart(0), 512u);
    serving()->endUpload(serving()->getUpload());
    a.drop();
    EXPECT_EQ(pool.getSentRanges()->count(), 1);  // the second upload's own record

    // Gone with its connection.
    pool.peerGone(&a);
    EXPECT_EQ(pool.getSentRanges()->count(), 0);
    invite();
    part(&a, 1, 0, 1000);
    ASSERT_NE(serving(), nullptr);
    EXPECT_EQ(a.blockStart(0), 0u);
}

TEST_F(UploadSlotTest, AUserAlreadyHeldByASlotIsNotInvitedTwice) {
    invite();
    pool.getQueue()->enqueue(a.getUser(), hashOf(1));  // known: a slot invites it
    EXPECT_EQ(pool.getQueue()->getWaitingCount(), 0);
    // Slipped in through the front list: handed out, then discarded.
    pool.getQueue()->addFront(a.getUser());
    UploadSlot* other = idle();
    other->tick(0);
    EXPECT_EQ(other->getInvitedUser(), nullptr);
    EXPECT_EQ(pool.getQueue()->getFrontCount(), 0);
}

TEST_F(UploadSlotTest, AnEndedSlotQueuesItsUsersAgainAndTellsThePeerServed) {
    invite();
    part(&a, 1, 0, 1000);
    links.connection = &b;
    links.result = CONNECT_STARTED;
    UploadSlot* second = invite(&b);  // one slot serves a, the other invites b
    ASSERT_NE(second->getInvitedUser(), nullptr);
    ASSERT_NE(serving(), second);

    links.sent.clear();
    for (UploadSlot* s : {serving(), second}) {
        pool.getSlotList()->remove(s);
        s->release();
    }
    EXPECT_EQ(links.sent, (std::vector<std::string>{"noslot a", "rank a 1"}));
    // Each went back to the head of its file's queue: b, let go last, is first.
    EXPECT_EQ(placeOf(&b), 1);
    EXPECT_EQ(placeOf(&a), 2);
    FileQueue* queue = pool.getQueue()->findFileQueue(hashOf(1));
    ASSERT_NE(queue, nullptr);
    EXPECT_EQ(queue->getCount(), 2);
}

}  // namespace
