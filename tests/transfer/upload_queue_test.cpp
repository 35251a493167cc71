// The upload queue: order within a file, turns between files, priorities and
// thresholds, the front list, the places told to peers, the save budget, and
// "uploadq.dat" written and read back byte for byte, stale and damaged.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "common/digest/UniqueID.h"
#include "common/meta/MetaTag.h"
#include "common/meta/OneByteTags.h"
#include "common/records/FileList.h"
#include "common/records/FileMeta.h"
#include "common/records/UserMeta.h"
#include "core/CoreOptions.h"
#include "download/peer/Peer.h"
#include "tests/core/capture_ui.h"
#include "transfer/FileQueue.h"
#include "transfer/Upload.h"
#include "transfer/UploadPeerLinks.h"
#include "transfer/UploadPool.h"
#include "transfer/UploadQueue.h"
#include "transfer/UploadSlot.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/memory/zq_memory.h"

namespace {

using Bytes = std::vector<unsigned char>;
// Seconds, not milliseconds: the age test below loads a queue saved 43199 after this moment and
// refuses one saved 43200, twelve hours, after it.
constexpr int64_t NOW = 1800000000;

// Only the first byte differs from a fresh UniqueID, so two files are the same exactly when their
// numbers are.
UniqueID hashOf(unsigned char first) {
    UniqueID id;
    id.data[0] = first;
    return id;
}

// A user told apart by its (high) client ID.
UserMeta userOf(uint32_t n) {
    UserMeta user;
    // The offset keeps the ID out of the low range. A low ID is written to the file as 0, so a
    // user made without the offset would not come back from a save with its number.
    user.clientId = 0x01000000u + n;
    user.port = 4662;
    return user;
}

// Null becomes a number that no user in these tests has, so an empty answer can be compared like
// any other.
uint32_t idOf(UserMeta* user) { return user ? user->clientId - 0x01000000u : 0xFFFFFFFFu; }

// Takes the next user and gives back its number (the caller's copy is freed).
uint32_t take(UploadQueue& q, int threshold) {
    // The caller owns what next() returns, so the number has to be read before the delete.
    UserMeta* user = q.next(threshold);
    uint32_t id = idOf(user);
    delete user;
    return id;
}
// Must stay equal to what idOf() returns for null.
constexpr uint32_t NONE = 0xFFFFFFFFu;

// Gives a slot a running upload with just a file and a peer. The peer is borrowed and never freed
// here.
class FakeUpload : public Upload {
public:
    FakeUpload(UniqueID h, Peer* p) : hash(h), peer(p) {}
    const UniqueID& getFileHash() override { return hash; }
    Peer* getPeer() override { return peer; }
    void setPaused(int) override {}
    UniqueID hash;
    Peer* peer;
};

// A slot that only holds what the test gives it.
class HeldSlot : public UploadSlot {
public:
    // The idle score and the refused events leave the slot passive: what it holds changes only
    // when a test assigns upload or invited.
    double getSpeed() override { return 0; }
    int getScore() override { return UploadPool::IDLE_SCORE; }
    void tick(int) override {}
    void setScore(int) override {}
    int getInviteTimer() override { return 0; }
    Upload* getUpload() override { return upload; }
    UserMeta* getInvitedUser() override { return invited; }
    bool newPeer(Peer*) override { return false; }
    bool peerGone(Peer*) override { return false; }
    bool connectFailed(uint32_t, uint16_t) override { return false; }
    bool callbackFailed(uint32_t, uint32_t) override { return false; }
    bool takeRequest(const UniqueID&, const uint32_t*, const uint32_t*, Peer*) override { return false; }
    // Both pointers are borrowed, mostly from locals of a test. The test sets them back to null
    // before those locals end, because the fixture's destructor shuts the pool down afterwards and
    // the slots must not point at dead objects then.
    Upload* upload = nullptr;
    UserMeta* invited = nullptr;
};

class HeldSlots : public UploadSlotFactory {
public:
    // Every slot of the fixture's pool is made here, which is what makes the cast in slot() valid.
    UploadSlot* makeSlot() override { return new HeldSlot; }
};

class RankLinks : public UploadPeerLinks {
public:
    // Keeps the answers in the order they were sent, so a test can check the sequence as well as
    // the values.
    void sendQueueRank(Peer* p, uint32_t place) override { ranks.push_back({p, place}); }
    void sendNoSlot(Peer*) override {}
    void sendNewCrumb(Peer*, const UniqueID&, uint32_t) override {}
    bool isPartnerConnection(Peer*) override { return false; }
    std::vector<std::pair<Peer*, uint32_t>> ranks;
};

class Sharing : public UploadQueueSharing {
public:
    // The list's entries come from new in share() and are freed here. A Sharing is therefore
    // declared before a local queue that uses it, so that it outlives that queue.
    ~Sharing() { files.deleteAll(); }
    FileList* sharedFiles() override { return &files; }
    bool hashingDone() override { return done; }
    // The priority is stored as a tag of the file's entry. A queue wired to this list takes it
    // from there, without a call to setFilePriority().
    void share(unsigned char file, uint32_t priority) {
        FileMeta* meta = new FileMeta();
        meta->setFileHash(hashOf(file));
        meta->setSpecialTag(ST_PRIORITY, &priority);
        files.add(meta);
    }
    FileList files;
    bool done = true;
};

// A queue wired to a pool of two stand-in slots and a fixed clock.
class UploadQueueTest : public ::testing::Test {
protected:
    // The factory, links and options are declared before the pool, so they are built before it and
    // destroyed after it.
    UploadQueueTest() : pool(&factory) {
        pool.setLinks(&links);
        pool.setOptions(&options);
        queue.setPool(&pool);
        // The lambda reads the member at each call, so the time stands still unless a test changes
        // it. Two saves of the same queue then carry the same stamp and can be compared byte for
        // byte.
        queue.setClock([this] { return now; });
        queue.setUptime([this] { return uptime; });
        // mkdtemp() writes the final name into its argument, so this has to be a writable array
        // and not a string literal.
        char pattern[] = "/tmp/uploadq_test_XXXXXX";
        dir = mkdtemp(pattern);
        path = dir + "/uploadq.dat";
        pool.setQueuePath(path.c_str());  // the pool saves its queue when it shuts down
    }
    ~UploadQueueTest() override {
        // Shutdown comes first because it writes the queue file. The files go next, since rmdir()
        // removes only an empty directory. All members, the queue included, are still alive at
        // this point.
        pool.shutdown();
        unlink(path.c_str());
        unlink((path + ".bak").c_str());
        rmdir(dir.c_str());
    }
    HeldSlot* slot(int i) { return static_cast<HeldSlot*>(pool.getSlot(i)); }
    Bytes saved(UploadQueue& q) {
        // Starting with no buffer, the file grows as it is written. The buffer belongs to the
        // caller, who copies it and then releases it with zq_free().
        zq_ram_file_class out(nullptr, 0, 256);
        EXPECT_TRUE(q.writeTo(&out));
        // Writing runs straight from start to end, so the position afterwards is the length.
        Bytes bytes(out.buffer(), out.buffer() + out.tell());
        zq_free(out.buffer());
        return bytes;
    }
    Bytes fileBytes() {
        // A file that can't be opened gives an empty vector, not an error.
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    void writeFile(const Bytes& bytes) {
        // Truncating matters: a shorter content must not keep the tail of the one before it.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // The user passed in is a local that ends with this call, so the queue has to keep a copy of
    // its own. That copy is what next() hands out later.
    void add(UploadQueue& q, uint32_t user, unsigned char file) {
        UserMeta u = userOf(user);
        q.enqueue(&u, hashOf(file));
    }

    CaptureUI ui;
    HeldSlots factory;
    RankLinks links;
    CoreOptions options;
    UploadPool pool;
    UploadQueue queue;
    int64_t now = NOW;
    // One hour in milliseconds.
    int64_t uptime = 3600000;
    std::string dir, path;
};

TEST_F(UploadQueueTest, UsersOfOneFileLeaveInArrivalOrderMarkedWithTheirFile) {
    for (uint32_t u : {1u, 2u, 3u}) add(queue, u, 7);
    EXPECT_EQ(queue.getWaitingCount(), 3);
    UserMeta* first = queue.next(UploadPool::IDLE_SCORE);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(idOf(first), 1u);
    // The tag "w" carries the hash of the file the user waited for, as a 128-bit value, so whoever
    // takes the user from the queue still knows the file.
    MetaTag* waitedFor = first->findTag("w");
    ASSERT_NE(waitedFor, nullptr);
    EXPECT_EQ(waitedFor->getType(), MetaTag::TYPE_128);
    EXPECT_EQ(0, memcmp(waitedFor->value(), hashOf(7).data, 16));
    delete first;
    EXPECT_EQ(take(queue, UploadPool::IDLE_SCORE), 2u);
    EXPECT_EQ(take(queue, UploadPool::IDLE_SCORE), 3u);
    EXPECT_EQ(queue.getWaitingCount(), 0);
    EXPECT_EQ(queue.getTakenCount(), 3);
    // Taking the last user leaves the empty file queue in place, so this count can be above zero
    // while nobody waits.
    EXPECT_EQ(queue.getFileQueueCount(), 1);
    // The emptied queue goes only when it is chosen again.
    EXPECT_EQ(take(queue, UploadPool::IDLE_SCORE), NONE);
    EXPECT_EQ(queue.getFileQueueCount(), 0);
}

TEST_F(UploadQueueTest, QueuesOfEqualPriorityTakeTurns) {
    for (uint32_t u : {1u, 2u, 3u}) add(queue, u, 7);
    for (uint32_t u : {11u, 12u}) add(queue, u, 8);
    std::vector<uint32_t> order;
    for (int i = 0; i < 6; i++) order.push_back(take(queue, UploadPool::IDLE_SCORE));
    // The turns go to files 7, 8, 7, 8, 7 and give 1, 11, 2, 12, 3. The sixth call finds both
    // queues empty.
    EXPECT_EQ(order, (std::vector<uint32_t>{1, 11, 2, 12, 3, NONE}));
}

// A queue is chosen only if its priority is strictly above the threshold: 5 beats 4 but not 5, and
// 0 does not beat 0.
TEST_F(UploadQueueTest, PriorityAndThresholdChooseTheQueue) {
    struct Case {
        int threshold;
        uint32_t expected;
    } cases[] = {
        {UploadPool::IDLE_SCORE, 20},  // the highest priority first
        {4, 20},                       // a slot serving priority 4 takes a priority-5 file
        {5, NONE},                     // but nothing of equal or lower priority
        {0, NONE},
    };
    for (const Case& c : cases) {
        // Fresh objects for each case, because a take in one case would change what the next one
        // finds.
        Sharing sharing;
        sharing.share(1, 0);
        sharing.share(2, 5);
        UploadQueue q;
        q.setPool(&pool);
        q.setSharing(&sharing);
        add(q, 10, 1);
        add(q, 20, 2);
        if (c.threshold == 0) {
            // User 20 has to go first: its file has priority 5 and would be handed out at
            // threshold 0. What remains is the file of priority 0, which this row is about.
            EXPECT_EQ(take(q, UploadPool::IDLE_SCORE), 20u);
            EXPECT_EQ(take(q, 0), NONE) << "priority-0 file for a slot serving priority 0";
            continue;
        }
        EXPECT_EQ(take(q, c.threshold), c.expected) << "threshold " << c.threshold;
    }
}

TEST_F(UploadQueueTest, ChangedPriorityCountsAtOnce) {
    add(queue, 1, 1);
    add(queue, 2, 2);
    // Both files have priority 0, which is not above 0. After the change below, file 2 has 3 and
    // passes, although its user was queued before the change.
    EXPECT_EQ(take(queue, 0), NONE);
    queue.setFilePriority(hashOf(2), 3);
    EXPECT_EQ(take(queue, 0), 2u);
}

TEST_F(UploadQueueTest, BeforeHashingEndsOnlySharedFilesAreHandedOut) {
    Sharing sharing;
    sharing.share(1, 0);
    sharing.done = false;
    queue.setSharing(&sharing);
    add(queue, 5, 9);  // not shared yet, higher up the list
    add(queue, 6, 1);
    EXPECT_EQ(take(queue, UploadPool::IDLE_SCORE), 6u);
    // User 5 still waits. While hashing runs, a queue whose file is not shared is passed over and
    // not dropped, so an empty answer does not mean an empty queue.
    EXPECT_EQ(take(queue, UploadPool::IDLE_SCORE), NONE);
    sharing.done = true;
    EXPECT_EQ(take(queue, UploadPool::IDLE_SCORE), 5u);
}

TEST_F(UploadQueueTest, HashingEndingMakesAHigherQueueReachableForBusySlots) {
    Sharing sharing;
    sharing.share(1, 0);
    sharing.done = false;
    queue.setSharing(&sharing);
    add(queue, 5, 9);
    // File 9 is not in the shared list, so its priority has to be set by hand.
    queue.setFilePriority(hashOf(9), 4);
    add(queue, 6, 1);
    EXPECT_EQ(take(queue, UploadPool::IDLE_SCORE), 6u);
    // Priority 4 is above 2, but file 9 can't be handed out yet, and file 1 has nobody left.
    EXPECT_EQ(take(queue, 2), NONE);
    // Nothing tells the queue about this change. It has to notice by itself, and any highest
    // priority it remembers from before must not hide file 9 from the take below.
    sharing.done = true;
    EXPECT_EQ(take(queue, 2), 5u);
}

TEST_F(UploadQueueTest, FrontListServesPartnersBeforeFilesButNotPartnerSlots) {
    add(queue, 1, 7);
    UserMeta partner = userOf(50);
    queue.addFront(&partner);
    // Adding the same user twice keeps one entry.
    queue.addFront(&partner);
    EXPECT_EQ(queue.getFrontCount(), 1);
    EXPECT_TRUE(queue.isFront(&partner));
    // The front list follows the strict threshold too: a slot already serving at partner score
    // gets nobody, while one point less is enough to get the partner.
    EXPECT_EQ(take(queue, UploadPool::PARTNER_SCORE), NONE);
    EXPECT_EQ(take(queue, UploadPool::PARTNER_SCORE - 1), 50u);
    EXPECT_FALSE(queue.isFront(&partner));
    EXPECT_EQ(take(queue, UploadPool::IDLE_SCORE), 1u);

    queue.addFront(&partner);
    UserMeta other = userOf(51);
    // Removing a user who is not in the list leaves the others alone.
    queue.removeFront(&other);
    EXPECT_EQ(queue.getFrontCount(), 1);
    queue.removeFront(&partner);
    EXPECT_EQ(queue.getFrontCount(), 0);
}

TEST_F(UploadQueueTest, PlacesAreFoundAndKeptSingle) {
    add(queue, 1, 7);
    add(queue, 2, 7);
    UserMeta again = userOf(2);
    // The result is the place in the queue of file 7, where user 2 already waits. File 8 gets no
    // queue, as the counts below show.
    EXPECT_EQ(queue.enqueue(&again, hashOf(8)), 2) << "known user keeps its place";
    EXPECT_EQ(queue.getWaitingCount(), 2);
    EXPECT_EQ(queue.getFileQueueCount(), 1);

    UserMeta held = userOf(3);
    slot(0)->invited = &held;
    // Zero means the user needs no place in a file queue, because a slot or the front list has it.
    // Neither call adds anyone, so the count stays 2.
    EXPECT_EQ(queue.enqueue(&held, hashOf(7)), 0) << "a slot holds it";
    UserMeta partner = userOf(4);
    queue.addFront(&partner);
    EXPECT_EQ(queue.enqueue(&partner, hashOf(7)), 0) << "a waiting partner";
    EXPECT_EQ(queue.getWaitingCount(), 2);
    slot(0)->invited = nullptr;

    UserMeta lost = userOf(9);
    queue.requeueFront(&lost, hashOf(7));
    // Putting the user back twice must not make two entries: users 1, 2 and 9 make the three
    // counted below.
    queue.requeueFront(&lost, hashOf(7));
    int place = -1;
    EXPECT_TRUE(queue.findWaiting(&lost, place));
    EXPECT_EQ(place, 1);
    EXPECT_EQ(queue.getWaitingCount(), 3);
    UserMeta unknown = userOf(99);
    EXPECT_FALSE(queue.findWaiting(&unknown, place));
}

TEST_F(UploadQueueTest, RequestTellsPlaceTimesFileQueueCount) {
    add(queue, 1, 1);
    add(queue, 2, 2);
    // The user record that the queue compares is filled in separately below, with the same ID and
    // port as the connection.
    Peer a(0x01000000u + 10, 4662, true), b(0x01000000u + 11, 4662, true);
    Peer c(0x01000000u + 12, 4662, true);
    a.getUser()->clientId = 0x01000000u + 10;
    b.getUser()->clientId = 0x01000000u + 11;
    c.getUser()->clientId = 0x01000000u + 12;
    for (Peer* p : {&a, &b, &c}) p->getUser()->port = 4662;
    queue.request(&a, hashOf(3));  // a new third queue: place 1 x 3
    queue.request(&b, hashOf(2));  // place 2 x 3
    queue.request(&a, hashOf(1));  // known: place 1 x 3
    // The slot serves c through this upload, so c is told 0 instead of being queued.
    FakeUpload upload(hashOf(1), &c);
    slot(1)->upload = &upload;
    queue.request(&c, hashOf(1));  // held by a slot
    // The requests only leave notices; the ranks go out when the pool runs.
    pool.run(0);
    slot(1)->upload = nullptr;
    // Four requests, four answers: a asked twice and is answered twice. Stopping here on a
    // mismatch keeps the indexing below in range.
    ASSERT_EQ(links.ranks.size(), 4u);
    EXPECT_EQ(links.ranks[0], (std::pair<Peer*, uint32_t>{&a, 3}));
    EXPECT_EQ(links.ranks[1], (std::pair<Peer*, uint32_t>{&b, 6}));
    EXPECT_EQ(links.ranks[2], (std::pair<Peer*, uint32_t>{&a, 3}));
    EXPECT_EQ(links.ranks[3], (std::pair<Peer*, uint32_t>{&c, 0}));
}

// One connection that claims ever new identities is still one user: while its
// first identity waits (or a slot holds it), the others share its place and
// nothing joins the queue. Once the connection is gone, or its identity has
// left the queue, what it claims next may wait again.
TEST_F(UploadQueueTest, OneConnectionIsOneUserHoweverManyIdentities) {
    // The pool has to know this queue, so that pool.peerGone() further down reaches it.
    pool.setQueue(&queue);
    pool.setQueuePath(path.c_str());
    Peer flood(0x01000000u + 50, 4662, true), genuine(0x01000000u + 60, 4662, true);
    // Changes client ID, port and user hash together. The Peer object is then the one thing that
    // still links the claims.
    auto claim = [&](uint32_t n) {
        flood.getUser()->clientId = 0x01000000u + 1000 + n;
        flood.getUser()->port = static_cast<uint16_t>(1000 + n);
        flood.getUser()->userHash = hashOf(static_cast<unsigned char>(n));
    };
    genuine.getUser()->clientId = 0x01000000u + 60;
    genuine.getUser()->port = 4662;
    claim(1);
    queue.request(&flood, hashOf(1));
    for (uint32_t n = 2; n <= 200; n++) {
        claim(n);
        // The files vary as well, over numbers 1 to 3, so asking for another file is no way round
        // the rule either.
        queue.request(&flood, hashOf(static_cast<unsigned char>(n % 3 + 1)));
    }
    EXPECT_EQ(queue.getWaitingCount(), 1);
    EXPECT_EQ(queue.getConnectionCount(), 1);
    queue.request(&genuine, hashOf(1));
    EXPECT_EQ(queue.getWaitingCount(), 2);
    pool.run(0);
    // One answer for each of the 200 claims and one for the genuine user. There is a single file
    // queue, so the ranks are 1 x 1 and 2 x 1.
    ASSERT_EQ(links.ranks.size(), 201u);
    for (size_t i = 0; i < 200; i++) EXPECT_EQ(links.ranks[i], (std::pair<Peer*, uint32_t>{&flood, 1})) << i;
    EXPECT_EQ(links.ranks[200], (std::pair<Peer*, uint32_t>{&genuine, 2}));

    // The first identity's turn comes before the genuine user's, and only once.
    EXPECT_EQ(take(queue, UploadPool::IDLE_SCORE), 1001u);
    // Held by a slot: a new identity is told 0 and still not queued.
    UserMeta first;
    // The same ID and port as the first claim, which was just taken from the queue. This record
    // stands for the slot holding that user.
    first.clientId = 0x01000000u + 1001;
    first.port = 1001;
    slot(0)->invited = &first;
    claim(300);
    queue.request(&flood, hashOf(1));
    // Only the genuine user waits now.
    EXPECT_EQ(queue.getWaitingCount(), 1);
    // Out of the queue and out of the slot: the connection may queue once more.
    slot(0)->invited = nullptr;
    // Claim 300 joins behind the genuine user. Claim 301, made while 300 waits, adds nobody.
    queue.request(&flood, hashOf(1));
    EXPECT_EQ(queue.getWaitingCount(), 2);
    claim(301);
    queue.request(&flood, hashOf(1));
    EXPECT_EQ(queue.getWaitingCount(), 2);
    // The connection is gone: what comes next on a new one is a new user.
    pool.peerGone(&flood);
    // The genuine user's connection is the one left. User 1300 keeps waiting although its
    // connection is gone, and is handed out below.
    EXPECT_EQ(queue.getConnectionCount(), 1);
    queue.request(&flood, hashOf(1));
    EXPECT_EQ(queue.getWaitingCount(), 3);
    EXPECT_EQ(take(queue, UploadPool::IDLE_SCORE), 60u);
    EXPECT_EQ(take(queue, UploadPool::IDLE_SCORE), 1300u);
    EXPECT_EQ(take(queue, UploadPool::IDLE_SCORE), 1301u);
}

// The queue holds at most MAX_WAITING_USERS users and MAX_FILE_QUEUES file
// queues; beyond them a user is not queued (and told no place), whichever way
// it comes.
TEST_F(UploadQueueTest, UsersAndFileQueuesAreBounded) {
    // Two bytes of the number keep more than 256 files apart, and the third byte keeps file 0 from
    // having an all-zero hash.
    auto fileOf = [](uint32_t n) {
        UniqueID id;
        id.data[0] = static_cast<unsigned char>(n);
        id.data[1] = static_cast<unsigned char>(n >> 8);
        id.data[2] = 1;
        return id;
    };
    const uint32_t files = UploadQueue::MAX_FILE_QUEUES, users = UploadQueue::MAX_WAITING_USERS;
    for (uint32_t n = 0; n < files; n++) {
        UserMeta u = userOf(n);
        // Each user brings a new file and is first in it. This fills the file queues before the
        // users are full, so the two limits are tested apart.
        ASSERT_EQ(queue.enqueue(&u, fileOf(n)), 1) << n;
    }
    // This number must lie outside those used in the loops, or the queue would find a waiting user
    // and return its place instead of refusing.
    UserMeta extra = userOf(100000);
    EXPECT_EQ(queue.enqueue(&extra, fileOf(files)), UploadQueue::NOT_QUEUED);  // no new file queue
    EXPECT_EQ(queue.getFileQueueCount(), static_cast<int>(files));
    for (uint32_t n = files; n < users; n++) {
        UserMeta u = userOf(n);
        // Only the first seven files are used, whose queues exist already, so the limit on file
        // queues plays no part.
        ASSERT_GT(queue.enqueue(&u, fileOf(n % 7)), 0) << n;
    }
    EXPECT_EQ(queue.getWaitingCount(), static_cast<int>(users));
    EXPECT_EQ(queue.enqueue(&extra, fileOf(0)), UploadQueue::NOT_QUEUED);
    // Returns nothing to check; the unchanged count further down shows that the limit holds here
    // too.
    queue.requeueFront(&extra, fileOf(0));
    Peer late(0x01000000u + 200000, 4662, true);
    late.getUser()->clientId = 0x01000000u + 200000;
    late.getUser()->port = 4662;
    queue.request(&late, fileOf(0));
    pool.run(0);
    EXPECT_TRUE(links.ranks.empty());
    EXPECT_EQ(queue.getWaitingCount(), static_cast<int>(users));
    // A refused request leaves no record of its connection either.
    EXPECT_EQ(queue.getConnectionCount(), 0);
    // A user already waiting still learns its place.
    UserMeta known = userOf(3);
    // User 3 waits first in file 3, and the full queue does not stop the lookup.
    EXPECT_EQ(queue.enqueue(&known, fileOf(0)), 1);
    // One user leaves: one more may wait.
    delete queue.next(UploadPool::IDLE_SCORE);
    EXPECT_GT(queue.enqueue(&extra, fileOf(0)), 0);
}

// The budget is twelve times the users taken per hour, at least 500: 100 in one hour gives 1200,
// 100 in two hours gives 600, and 41 gives 492, raised to 500. Twelve hours is also the age at
// which a saved queue no longer loads.
TEST_F(UploadQueueTest, SaveBudget) {
    struct Case {
        int taken;
        int64_t uptimeMs;
        uint32_t budget;
    } cases[] = {
        {0, 3600000, 500},        // none taken: the floor
        {100, 3600000, 1200},     // 100 users in one hour
        {41, 3600000, 500},       // 492 is below the floor
        {100, 0, 1200},           // no time up counts as one hour
        {100, 7200000, 600},
        {1000, 1, 0xFFFFFFFFu},   // a tiny uptime does not overflow
    };
    for (const Case& c : cases) {
        UploadQueue q;
        q.setPool(&pool);
        q.setUptime([&c] { return c.uptimeMs; });
        for (int i = 0; i < c.taken; i++) {
            add(q, static_cast<uint32_t>(i), 1);
            // Queueing and taking one user at a time raises the taken count by one and leaves
            // nobody waiting.
            delete q.next(UploadPool::IDLE_SCORE);
        }
        EXPECT_EQ(q.getTakenCount(), c.taken);
        // For 1000 users in 1 ms the result is 1000 x 3600000 x 12, or 43200000000, which is more
        // than 32 bits hold and ends at the largest value.
        EXPECT_EQ(q.saveBudget(), c.budget) << c.taken << " in " << c.uptimeMs << " ms";
    }
}

// Counts the entries of each group of a saved queue (all with empty tag lists).
std::vector<uint32_t> groupCounts(const Bytes& bytes) {
    std::vector<uint32_t> counts;
    // The bytes are only read, so casting the const away changes nothing.
    zq_ram_file_class in(const_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), 0);
    in.read_64();
    uint32_t groups = in.read_32();
    for (uint32_t g = 0; g < groups; g++) {
        uint32_t n = in.read_32();
        counts.push_back(n);
        // Jumps over the entries without reading them. An entry with tags is longer than
        // MIN_ENTRY_BYTES and would put every later count in the wrong place. The cast makes the
        // product 64 bits wide.
        in.seek(in.tell() + static_cast<int64_t>(n) * UploadQueue::MIN_ENTRY_BYTES);
    }
    return counts;
}

TEST_F(UploadQueueTest, SaveWritesSlotHoldersFirstWithinTheBudget) {
    for (uint32_t u = 0; u < 300; u++) add(queue, u, 1);
    for (uint32_t u = 300; u < 600; u++) add(queue, u, 2);
    add(queue, 700, 3);
    UserMeta invited = userOf(900);
    Peer serving(0x01000000u + 901, 4662, true);
    serving.getUser()->clientId = 0x01000000u + 901;
    FakeUpload upload(hashOf(5), &serving);
    slot(0)->upload = &upload;
    slot(1)->invited = &invited;
    Bytes bytes = saved(queue);
    slot(0)->upload = nullptr;
    slot(1)->invited = nullptr;
    // No user was taken, so the budget is 500. The two slot holders use 2, file 1 uses 300, and
    // file 2 gets the remaining 198 of its 300. File 3 is still written as a group, with no
    // entries.
    EXPECT_EQ(groupCounts(bytes), (std::vector<uint32_t>{2, 300, 198, 0}));
    // The running upload's file, then zero bytes for the slot that only invites.
    EXPECT_EQ(bytes[16], 5);
    // The header is 16 bytes: 8 for the time, 4 for the group count and 4 for the first entry
    // count. Each entry starts with its file hash.
    size_t second = 16 + UploadQueue::MIN_ENTRY_BYTES;
    EXPECT_EQ(Bytes(bytes.begin() + second, bytes.begin() + second + 16), Bytes(16, 0));
    uint64_t stamp = 0;
    memcpy(&stamp, bytes.data(), 8);
    EXPECT_EQ(stamp, static_cast<uint64_t>(NOW));
}

TEST_F(UploadQueueTest, SavedQueueLoadsBackToTheSameBytes) {
    for (uint32_t u : {1u, 2u, 3u}) add(queue, u, 7);
    for (uint32_t u : {4u, 5u}) add(queue, u, 8);
    UserMeta named = userOf(6);
    // A name makes the entry carry a tag, so the round trip also covers entries longer than the
    // minimum.
    named.setName("peer six");
    queue.enqueue(&named, hashOf(9));
    ASSERT_TRUE(queue.saveFile(path.c_str()));
    Bytes first = fileBytes();
    EXPECT_EQ(first, saved(queue));

    UploadQueue loaded;
    loaded.setPool(&pool);
    loaded.setClock([this] { return now; });
    loaded.setUptime([this] { return uptime; });
    ASSERT_TRUE(loaded.load(path.c_str()));
    EXPECT_EQ(loaded.getWaitingCount(), 6);
    EXPECT_EQ(loaded.getFileQueueCount(), 3);
    // Equal bytes prove more than the counts do: order, files, ports and tags all came back.
    EXPECT_EQ(saved(loaded), first);
    EXPECT_EQ(ui.lines, "");
}

TEST_F(UploadQueueTest, LowIdUsersStayApartAfterARestart) {
    // Low IDs are stored as 0: the user hashes keep the users apart.
    for (unsigned char n : {1, 2, 2}) {
        UserMeta low;
        // Below 0x01000000, so a low ID. The loop gives 1001, 1002 and 1002 again, and the
        // repeated user is not queued twice.
        low.clientId = 1000u + n;
        low.port = 4662;
        low.userHash.data[0] = n;
        queue.enqueue(&low, hashOf(7));
    }
    EXPECT_EQ(queue.getWaitingCount(), 2);
    Bytes bytes = saved(queue);
    zq_ram_file_class in(bytes.data(), static_cast<int>(bytes.size()), 0);
    UploadQueue loaded;
    loaded.setPool(&pool);
    loaded.setClock([this] { return now; });
    ASSERT_TRUE(loaded.readFrom(&in));
    EXPECT_EQ(loaded.getWaitingCount(), 2);
    EXPECT_EQ(saved(loaded), bytes);
    // The user asking again with its new low ID keeps its place.
    UserMeta back;
    // Neither the ID nor the port matches what was saved; the user hash alone finds the entry,
    // second in its file.
    back.clientId = 77;
    back.userHash.data[0] = 2;
    EXPECT_EQ(loaded.enqueue(&back, hashOf(7)), 2);

    // A low-ID user without a user hash can never be recognised again: not loaded.
    UserMeta nameless;
    nameless.clientId = 5;
    queue.enqueue(&nameless, hashOf(8));
    // While the program runs, the live low ID is enough to queue this user. It is dropped only on
    // loading, so 2 of the 3 come back.
    EXPECT_EQ(queue.getWaitingCount(), 3);
    Bytes withNameless = saved(queue);
    zq_ram_file_class in2(withNameless.data(), static_cast<int>(withNameless.size()), 0);
    UploadQueue reloaded;
    reloaded.setPool(&pool);
    reloaded.setClock([this] { return now; });
    ASSERT_TRUE(reloaded.readFrom(&in2));
    EXPECT_EQ(reloaded.getWaitingCount(), 2);
}

TEST_F(UploadQueueTest, SlotHoldersComeBackAsTheFirstWaitingUsers) {
    add(queue, 1, 7);
    UserMeta invited = userOf(900);
    slot(0)->invited = &invited;
    Bytes bytes = saved(queue);
    slot(0)->invited = nullptr;
    zq_ram_file_class in(bytes.data(), static_cast<int>(bytes.size()), 0);
    UploadQueue loaded;
    loaded.setPool(&pool);
    loaded.setClock([this] { return now; });
    ASSERT_TRUE(loaded.readFrom(&in));
    ASSERT_EQ(loaded.getFileQueueCount(), 2);
    // The slot only invited its user and had no upload to name a file, so the user returns under a
    // zero hash, ahead of the file queues.
    EXPECT_TRUE(loaded.getFileQueue(0)->getHash().isZero());
    EXPECT_EQ(idOf(loaded.getFileQueue(0)->at(0)), 900u);
    EXPECT_EQ(idOf(loaded.getFileQueue(1)->at(0)), 1u);
}

TEST_F(UploadQueueTest, AgeDecidesWhetherASavedQueueLoads) {
    add(queue, 1, 7);
    ASSERT_TRUE(queue.saveFile(path.c_str()));
    struct Case {
        int64_t later;
        // The limit is exclusive: 43199 seconds still loads, 43200 does not. A stamp one second in
        // the future is refused as well.
        bool loads;
    } cases[] = {{0, true}, {43199, true}, {43200, false}, {-1, false}};
    for (const Case& c : cases) {
        ui.clear();
        UploadQueue loaded;
        loaded.setPool(&pool);
        loaded.setClock([&c] { return NOW + c.later; });
        EXPECT_EQ(loaded.load(path.c_str()), c.loads) << c.later;
        EXPECT_EQ(loaded.getWaitingCount(), c.loads ? 1 : 0);
        EXPECT_EQ(ui.lines, c.loads ? "" : "Upload Queue old. Starting Fresh\n") << c.later;
    }
}

TEST_F(UploadQueueTest, DamagedFilesAreKeptAsideAndTheirWholeEntriesUsed) {
    add(queue, 1, 7);
    add(queue, 2, 7);
    Bytes good = saved(queue);
    // Overwrites four bytes in a copy, so the cases do not affect each other.
    auto with32 = [&](size_t at, uint32_t value) {
        Bytes b = good;
        memcpy(b.data() + at, &value, 4);
        return b;
    };
    // The sum is the time and group count (12), the count of group 0, the count of group 1, then
    // the first entry's file hash, client ID, port and user hash. By the same layout, offset 8 is
    // the group count and offset 16 the count of group 1.
    size_t firstTagCount = 12 + 4 + 4 + 16 + 4 + 2 + 16;  // group 0 is empty
    struct Case {
        const char* what;
        Bytes bytes;
        int kept;   // entries read whole before the damage
    } cases[] = {
        {"empty", Bytes{}, 0},
        {"header cut", Bytes(good.begin(), good.begin() + 10), 0},
        {"group count past the end", with32(8, 1000000), 2},
        {"entry count past the end", with32(16, 0x7FFFFFFF), 0},
        {"tag count past the end", with32(firstTagCount, 0x40000000), 0},
        {"last entry cut", Bytes(good.begin(), good.end() - 3), 0},
        {"second group missing", Bytes(good.begin(), good.begin() + 16), 0},
    };
    const std::string line = "ERROR: " + path + " can't be read whole; kept aside as " + path + ".damaged\n";
    for (const Case& c : cases) {
        writeFile(c.bytes);
        ui.clear();
        UploadQueue loaded;
        loaded.setPool(&pool);
        loaded.setClock([this] { return now; });
        // Loading succeeds if at least one entry was kept, even from a damaged file.
        EXPECT_EQ(loaded.load(path.c_str()), c.kept > 0) << c.what;
        EXPECT_EQ(loaded.getWaitingCount(), c.kept) << c.what;
        // The message about not loading appears only when nothing was kept, and it comes before
        // the line about the file.
        std::string expected = c.kept ? line : "Upload Queue not loaded\n" + line;
        EXPECT_EQ(ui.lines, expected) << c.what;
        std::ifstream aside(path + ".damaged", std::ios::binary);
        EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(aside), std::istreambuf_iterator<char>()), c.bytes) << c.what;
        // Cleared so that the next case can't pass on an old copy, and so that the directory is
        // empty when the fixture removes it.
        std::remove((path + ".damaged").c_str());
        while (UserMeta* left = loaded.next(UploadPool::IDLE_SCORE)) delete left;
    }
    // Counts of 2^31 or more read as none.
    writeFile(with32(8, 0x80000000u));
    UploadQueue none;
    none.setPool(&pool);
    none.setClock([this] { return now; });
    // A count read as none is not damage: the load succeeds with nobody waiting, although two
    // entries follow in the file.
    EXPECT_TRUE(none.load(path.c_str()));
    EXPECT_EQ(none.getWaitingCount(), 0);
}

TEST_F(UploadQueueTest, MissingOrUnwritableFilesAreReported) {
    ui.clear();
    EXPECT_FALSE(queue.load((dir + "/absent.dat").c_str()));
    // Only this one line: with no file there is nothing to keep aside.
    EXPECT_EQ(ui.lines, "Upload Queue not loaded\n");
    ui.clear();
    add(queue, 1, 7);
    EXPECT_FALSE(queue.saveFile((dir + "/no/such/dir/uploadq.dat").c_str()));
    EXPECT_EQ(ui.lines, "Upload Queue not saved: " + dir + "/no/such/dir/uploadq.dat: No such file or directory\n");
}

TEST_F(UploadQueueTest, AFailedSaveKeepsTheOldFile) {
    add(queue, 1, 7);
    ASSERT_TRUE(queue.saveFile(path.c_str()));
    Bytes before = fileBytes();
    // The temporary name is taken by a directory: the new contents cannot be written.
    ASSERT_EQ(mkdir(zq_safe_file::temp_path_for(path.c_str()).c_str(), 0700), 0);
    // Changes what would be written, so a save that went through by mistake would show up in the
    // comparison below.
    add(queue, 2, 8);
    EXPECT_FALSE(queue.saveFile(path.c_str()));
    // The blocking directory has to go before the fixture cleans up, because shutdown saves to the
    // same path and rmdir() needs an empty directory.
    rmdir(zq_safe_file::temp_path_for(path.c_str()).c_str());
    EXPECT_EQ(fileBytes(), before);
}

}  // namespace
