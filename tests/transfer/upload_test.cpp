// Uploads and their blocks: the ranges a request leaves, block sizes and the
// bytes of each ICLT_SENDING_PART, the end of an upload, speed sampling, the
// priority and its part-change decrements, pausing, files that shrink, and the
// partial-file upload with each of its read results.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unistd.h>
#include <utime.h>

#include "common/meta/OneByteTags.h"
#include "core/CoreOptions.h"
#include "download/peer/PeerOpcode.h"
#include "tests/core/capture_ui.h"
#include "tests/transfer/upload_test_support.h"
#include "transfer/PartUpload.h"
#include "transfer/Upload.h"
#include "transfer/UploadPool.h"
#include "transfer/UploadSlot.h"
#include "zqmin/fs/zq_fs.h"

using namespace uptest;

namespace {

// An upload whose 1-in-15 draw the test decides.
class DrawnUpload : public Upload {
public:
    DrawnUpload(zq_file* f, Peer* p, UploadSlot* s, int result) : Upload(f, p, "drawn", s), result(result) {}
    int draw(int n) override {
        drawnFrom = n;
        return result;
    }
    int result;
    int drawnFrom = 0;
};

class UploadTest : public ::testing::Test {
protected:
    UploadTest() {
        pool.setLinks(&links);
        pool.setOptions(&options);
        pool.setSlotTester(nullptr);
        pool.setQueuePath((dir.path + "/uq.dat").c_str());
        dir.files.push_back(dir.path + "/uq.dat");
        data = dir.make("data.bin", 1000);
        big = dir.make("big.bin", 5000);
    }
    // A held upload of the data file over connection a, not in any slot's care.
    Upload* open(const std::string& path, Peer* peer = nullptr) {
        Upload* u = new Upload(zq_open_file(path.c_str(), ZQ_READ), peer ? peer : &a, "data.bin", slot());
        u->setFileHash(hashOf(1));
        u->addRef();
        return u;
    }
    UploadSlot* slot() { return pool.getSlot(0); }
    static void ranges(Upload* u, std::vector<uint32_t> v) {
        uint32_t s[3] = {v[0], v[2], v[4]}, e[3] = {v[1], v[3], v[5]};
        u->addRanges(s, e);
    }
    static std::vector<uint32_t> held(Upload* u) {
        std::vector<uint32_t> v;
        for (int i = 0; i < 3; i++) {
            v.push_back(u->getStart(i));
            v.push_back(u->getEnd(i));
        }
        return v;
    }
    // Installs an upload of a file (the data file by default) in the slot with one range.
    Upload* serve(uint32_t start, uint32_t end, const std::string& path = "") {
        const std::string& file = path.empty() ? data : path;
        Upload* u = new Upload(zq_open_file(file.c_str(), ZQ_READ), &a, file.substr(file.rfind('/') + 1).c_str(), slot());
        u->setFileHash(hashOf(1));
        uint32_t s[3] = {start, 0, 0}, e[3] = {end, 0, 0};
        EXPECT_TRUE(slot()->install(u, s, e, true));
        return u;
    }

    CaptureUI ui;
    RecordingLinks links;
    CoreOptions options;
    TempDir dir;
    std::string data, big;
    TestPeer a{'a', 0x0A000001}, b{'b', 0x0A000002};
    UploadPool pool;
};

TEST_F(UploadTest, RequestsLeaveTheRangesToSend) {
    struct Case {
        const char* what;
        std::vector<uint32_t> request;
        std::vector<uint32_t> expected;
    } cases[] = {
        {"an empty middle range is cleared in place", {0, 100, 100, 100, 200, 300}, {0, 100, 0, 0, 200, 300}},
        {"nothing past the file's end, nothing reversed", {0, 100, 900, 1001, 500, 400}, {0, 100, 0, 0, 0, 0}},
        {"the last byte of the file may be asked", {999, 1000, 0, 0, 0, 0}, {999, 1000, 0, 0, 0, 0}},
        {"a huge range is refused outright", {0, 0xFFFFFFFFu, 0, 2000000000u, 5, 6}, {5, 6, 0, 0, 0, 0}},
        // A refused first range does not hide the sound ones after it.
        {"a reversed first range", {500, 400, 0, 100, 200, 300}, {0, 100, 200, 300, 0, 0}},
        {"an empty first range", {7, 7, 0, 0, 999, 1000}, {999, 1000, 0, 0, 0, 0}},
        {"nothing sound at all", {7, 7, 0, 2000, 3, 2}, {0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        Upload* u = open(data);
        ranges(u, c.request);
        EXPECT_EQ(held(u), c.expected) << c.what;
        EXPECT_EQ(u->getPosition(), c.expected[0]) << c.what;
        u->release();
    }
}

TEST_F(UploadTest, ARepeatedFinishedRangeIsSkippedAndThePositionKept) {
    Upload* u = open(data);
    ranges(u, {0, 100, 100, 200, 300, 400});
    ASSERT_TRUE(u->sendBlock());  // range 0 whole in one block: it is the last completed
    EXPECT_EQ(held(u), (std::vector<uint32_t>{100, 200, 300, 400, 0, 0}));
    ranges(u, {0, 100, 100, 200, 200, 300});
    EXPECT_EQ(held(u), (std::vector<uint32_t>{100, 200, 200, 300, 0, 0}));
    ASSERT_TRUE(u->sendBlock());  // (100, 200) done
    // The repeated range goes, and the refused one after it leaves no hole in front.
    ranges(u, {100, 200, 500, 400, 600, 700});
    EXPECT_EQ(held(u), (std::vector<uint32_t>{600, 700, 0, 0, 0, 0}));
    a.drop();

    // Strictly inside the new first range: sending goes on from there.
    Upload* v = open(data);
    ranges(v, {0, 1000, 0, 0, 0, 0});
    ASSERT_TRUE(v->sendBlock());
    EXPECT_EQ(v->getPosition(), 512u);
    ranges(v, {100, 900, 0, 0, 0, 0});
    EXPECT_EQ(v->getPosition(), 512u);
    ranges(v, {512, 900, 0, 0, 0, 0});  // equal to the start: from the start
    EXPECT_EQ(v->getPosition(), 512u);
    ranges(v, {600, 900, 0, 0, 0, 0});
    EXPECT_EQ(v->getPosition(), 600u);
    // Asked again for what was sent a moment ago (still on its way): only the
    // rest is asked for, and sending goes on where it stood.
    ranges(v, {0, 1000, 0, 0, 0, 0});
    EXPECT_EQ(held(v), (std::vector<uint32_t>{512, 1000, 0, 0, 0, 0}));
    EXPECT_EQ(v->getPosition(), 600u);
    ranges(v, {100, 400, 0, 0, 0, 0});
    EXPECT_EQ(held(v), (std::vector<uint32_t>{0, 0, 0, 0, 0, 0}));
    u->release();
    v->release();
}

TEST_F(UploadTest, ARangeAskedAgainIsSentUnlessStillOnItsWay) {
    // Three ranges sent whole; the peer received all of them (acknowledged).
    Upload* u = serve(0, 100, big);
    uint32_t more[3] = {100, 200, 300}, moreEnds[3] = {200, 300, 400};
    ASSERT_TRUE(slot()->takeRequest(hashOf(1), more, moreEnds, &a));
    while (a.queued() > 0) a.completeOne();
    ASSERT_EQ(slot()->getUpload(), u);
    a.acknowledgeAll();
    struct Case {
        const char* what;
        std::vector<uint32_t> request;
        std::vector<uint32_t> sent;  // blocks queued: start, end
    } cases[] = {
        // The Part's one exception: the range just completed is not sent twice.
        {"the last completed range only", {300, 400, 0, 0, 0, 0}, {}},
        {"an earlier range, received", {100, 200, 0, 0, 0, 0}, {100, 200}},
        {"the first range and the one just completed", {0, 100, 100, 200, 0, 0}, {0, 100}},
        {"a part of a received range", {150, 250, 0, 0, 0, 0}, {150, 250}},
    };
    for (const Case& c : cases) {
        uint32_t s[3] = {c.request[0], c.request[2], c.request[4]}, e[3] = {c.request[1], c.request[3], c.request[5]};
        EXPECT_TRUE(slot()->takeRequest(hashOf(1), s, e, &a)) << c.what;
        std::vector<uint32_t> sent;
        while (a.queued() > 0) {
            sent.push_back(a.blockStart(0));
            sent.push_back(a.blockEnd(0));
            EXPECT_EQ(a.blockData(0), TempDir::content(a.blockStart(0), a.blockEnd(0) - a.blockStart(0))) << c.what;
            a.completeOne();
        }
        a.acknowledgeAll();
        EXPECT_EQ(sent, c.sent) << c.what;
        EXPECT_EQ(slot()->getUpload(), u) << c.what;
    }

    // Bytes written but not yet acknowledged had not reached the peer when it
    // asked: they are on their way and not sent twice. The rest is.
    uint32_t s[3] = {1000, 2000, 0}, e[3] = {2000, 2100, 0};
    ASSERT_TRUE(slot()->takeRequest(hashOf(1), s, e, &a));
    while (a.queued() > 0) a.completeOne();
    // The last 730 bytes written (from about byte 1455 of the file on) had
    // not reached the peer when it asked again.
    a.acked = a.getStreamWritten() - 730;
    uint32_t tail[3] = {1600, 0, 0}, tailEnds[3] = {2000, 0, 0};
    ASSERT_TRUE(slot()->takeRequest(hashOf(1), tail, tailEnds, &a));
    EXPECT_EQ(a.queued(), 0);  // all of it still on its way
    uint32_t again[3] = {1000, 0, 0}, againEnds[3] = {2000, 0, 0};
    ASSERT_TRUE(slot()->takeRequest(hashOf(1), again, againEnds, &a));
    ASSERT_GT(a.queued(), 0);
    EXPECT_EQ(a.blockStart(0), 1000u);  // not all of it can be proved on its way: sent
    a.drop();
    a.acked = 0;  // nothing of 1000..2000 arrived yet when the peer asked
    uint32_t third[3] = {1000, 0, 0}, thirdEnds[3] = {2000, 0, 0};
    EXPECT_TRUE(slot()->takeRequest(hashOf(1), third, thirdEnds, &a));
    EXPECT_EQ(a.queued(), 0);
    a.drop();
}

TEST_F(UploadTest, AReceivedRangeIsSentAgainByTheNextUploadToo) {
    // What an ended upload queued is handed to the next upload on the same
    // connection: still left out while on its way, sent again once received.
    Upload* u = serve(0, 1000, big);
    while (a.queued() > 0) a.completeOne();
    SentRanges::Stretches sent = u->sentLately();
    slot()->endUpload(u);
    for (bool received : {false, true}) {
        if (received) a.acknowledgeAll();
        Upload* next = open(big);
        next->keepSent(sent);
        ranges(next, {0, 1000, 0, 0, 0, 0});
        EXPECT_EQ(held(next), received ? (std::vector<uint32_t>{0, 1000, 0, 0, 0, 0})
                                       : (std::vector<uint32_t>{0, 0, 0, 0, 0, 0}))
            << received;
        next->release();
    }
}

TEST_F(UploadTest, BlocksCarryTheHeaderAndTheFileBytesThenTheUploadWaitsForMore) {
    Upload* u = serve(0, 1000);
    ASSERT_EQ(a.queued(), 2);  // two blocks in flight from the start
    EXPECT_EQ(a.opcode(0), ICLT_SENDING_PART);
    EXPECT_EQ(a.packet(0)->getSize(), 5 + 25 + 512);
    EXPECT_EQ(a.blockStart(0), 0u);
    EXPECT_EQ(a.blockEnd(0), 512u);
    EXPECT_EQ(a.blockData(0), TempDir::content(0, 512));
    EXPECT_EQ(a.blockStart(1), 512u);
    EXPECT_EQ(a.blockEnd(1), 1000u);
    EXPECT_EQ(a.blockData(1), TempDir::content(512, 488));
    EXPECT_EQ(0, std::memcmp(a.packet(0)->data() + 6, hashOf(1).data, 16));
    EXPECT_EQ(a.getIdleTime(), 1);  // a connection being uploaded to is not idle

    EXPECT_EQ(slot()->getUpload(), u);
    a.completeOne();  // the third call: nothing left, the upload waits for the next request
    a.completeOne();
    EXPECT_EQ(slot()->getUpload(), u);
    EXPECT_EQ(a.queued(), 0);
    // Without one it lets the slot go and counts its bytes.
    links.sent.clear();
    slot()->tick(Upload::NEXT_REQUEST_WAIT_MS);
    EXPECT_EQ(slot()->getUpload(), u);
    slot()->tick(1);
    EXPECT_EQ(slot()->getUpload(), nullptr);
    EXPECT_EQ(links.sent, (std::vector<std::string>{"addSent 1 0"}));
}

// Each block is read into the buffer of a block that left before it: an
// upload holds the buffers of its blocks in flight and allocates no more.
TEST_F(UploadTest, BlocksReuseTheBuffersOfThoseThatLeft) {
    Upload* u = serve(0, 5000, big);
    int blocks = 0;
    while (a.queued() > 0 && blocks < 100) {
        uint32_t start = a.blockStart(0);
        EXPECT_EQ(a.blockData(0), TempDir::content(start, a.blockEnd(0) - start)) << start;
        a.completeOne();
        blocks++;
    }
    EXPECT_EQ(blocks, 10);  // 512 bytes each, the last one shorter
    EXPECT_EQ(u->getBlockBuffers().allocations(), Upload::BLOCKS_IN_FLIGHT);
    EXPECT_EQ(u->getBlockBuffers().spareCount(), Upload::BLOCKS_IN_FLIGHT);

    // Blocks dropped with their connection give their buffers back as well.
    a.acknowledgeAll();  // the peer has them all: a range asked again is sent again
    ranges(u, {0, 2000, 0, 0, 0, 0});
    EXPECT_EQ(a.queued(), 2);
    EXPECT_EQ(u->getBlockBuffers().spareCount(), 0);
    a.drop();
    EXPECT_EQ(u->getBlockBuffers().spareCount(), Upload::BLOCKS_IN_FLIGHT);
    EXPECT_EQ(u->getBlockBuffers().allocations(), Upload::BLOCKS_IN_FLIGHT);
}

TEST_F(UploadTest, AWaitingUploadKeepsTheSlotWhileItsBytesAreOnTheirWay) {
    // A slow reader: the last blocks sit in the socket, so the peer cannot ask
    // again yet. A new upload would send them a second time.
    Upload* u = serve(0, 1000);
    a.completeOne();
    a.completeOne();
    a.inFlight = 4096;
    slot()->tick(Upload::NEXT_REQUEST_WAIT_MS * 5);
    EXPECT_EQ(slot()->getUpload(), u);
    a.inFlight = 0;  // received: the usual wait starts now
    slot()->tick(Upload::NEXT_REQUEST_WAIT_MS);
    EXPECT_EQ(slot()->getUpload(), u);
    slot()->tick(1);
    EXPECT_EQ(slot()->getUpload(), nullptr);

    // A peer that took 5 s between two requests (it reads slowly; its own
    // buffers may still hold blocks) is waited for twice as long.
    Upload* slow = serve(0, 1000, big);
    a.drop();
    slot()->tick(5000);
    uint32_t s[3] = {1000, 0, 0}, e[3] = {1500, 0, 0};
    EXPECT_TRUE(slot()->takeRequest(hashOf(1), s, e, &a));
    a.drop();
    slow->sendBlock();
    slow->sendBlock();
    slot()->tick(10000);
    EXPECT_EQ(slot()->getUpload(), slow);
    slot()->tick(1);
    EXPECT_EQ(slot()->getUpload(), nullptr);

    // A peer that stops reading holds the slot only so long.
    Upload* v = serve(0, 1000);
    a.completeOne();
    a.completeOne();
    a.inFlight = 4096;
    slot()->tick(Upload::MAX_DRAINED_WAIT_MS);
    EXPECT_EQ(slot()->getUpload(), v);
    slot()->tick(1);
    EXPECT_EQ(slot()->getUpload(), nullptr);
}

TEST_F(UploadTest, AWaitingUploadGoesOnWithTheNextRequest) {
    Upload* u = serve(0, 1000, big);
    a.drop();
    u->sendBlock();  // both chains stop at the end of the range
    u->sendBlock();
    ASSERT_EQ(slot()->getUpload(), u);
    // Bytes already sent are not sent again; both chains start over.
    uint32_t s[3] = {500, 2000, 0}, e[3] = {1500, 2100, 0};
    EXPECT_TRUE(slot()->takeRequest(hashOf(1), s, e, &a));
    EXPECT_EQ(slot()->getUpload(), u);
    ASSERT_EQ(a.queued(), 2);
    EXPECT_EQ(a.blockStart(0), 1000u);
    a.drop();
    // A request with nothing that may be sent ends the waiting upload; the
    // request is then handled like any other.
    u->sendBlock();
    u->sendBlock();
    u->sendBlock();
    u->sendBlock();
    ASSERT_EQ(slot()->getUpload(), u);
    uint32_t bad[3] = {4990, 0, 0}, badEnd[3] = {5001, 0, 0};
    EXPECT_FALSE(slot()->takeRequest(hashOf(1), bad, badEnd, &a));
    EXPECT_EQ(slot()->getUpload(), nullptr);
}

TEST_F(UploadTest, AnEmptyMiddleRangeDoesNotEndTheUpload) {
    Upload* v = open(data);
    ranges(v, {0, 100, 100, 100, 200, 300});
    ASSERT_TRUE(v->sendBlock());
    // Range 0 is done; the hole is passed over, so the third range is sent.
    EXPECT_EQ(held(v), (std::vector<uint32_t>{200, 300, 0, 0, 0, 0}));
    EXPECT_EQ(v->getPosition(), 200u);
    ASSERT_TRUE(v->sendBlock());
    ASSERT_EQ(a.queued(), 2);
    EXPECT_EQ(a.blockStart(0), 0u);
    EXPECT_EQ(a.blockEnd(0), 100u);
    EXPECT_EQ(a.blockStart(1), 200u);
    EXPECT_EQ(a.blockData(1), TempDir::content(200, 100));
    a.drop();
    v->release();
}

TEST_F(UploadTest, SpeedIsTheMeanOfEightSamplesAndSizesTheBlocks) {
    Upload* u = open(data);
    EXPECT_EQ(u->getBlockSize(), 512);
    u->addSentBytes(40020);
    u->measureSpeed(2000);
    EXPECT_EQ(u->getSpeed(), 0.0);  // 2,000 ms is not yet a sample
    u->measureSpeed(1);
    EXPECT_DOUBLE_EQ(u->getSpeed(), 20.0 / 8);  // the missing seven count as 0
    EXPECT_EQ(u->getBlockSize(), 576);
    EXPECT_EQ(u->displaySpeed(), 5.0);  // slow and young: shown as 5.0
    u->release();

    struct Case {
        uint32_t rate;
        int block;
    } cases[] = {{0, 512}, {10, 768}, {100, 3072}, {20000, Upload::MAX_BLOCK_SIZE}};
    for (const Case& c : cases) {
        Upload* v = open(data);
        for (int i = 0; i < 8; i++) {
            v->addSentBytes(static_cast<int>(c.rate * 2001));
            v->measureSpeed(2001);
        }
        EXPECT_DOUBLE_EQ(v->getSpeed(), c.rate) << c.rate;
        EXPECT_EQ(v->getBlockSize(), c.block) << c.rate;
        EXPECT_DOUBLE_EQ(v->displaySpeed(), c.rate == 0 ? 5.0 : c.rate);
        v->release();
    }
}

TEST_F(UploadTest, BlocksGrowWithWhatTheLinkTakesUpToTheCap) {
    const uint32_t cap = Upload::MAX_BLOCK_SIZE;
    std::string huge = dir.make("huge.bin", 3 * cap);
    Upload* u = open(huge);
    ranges(u, {0, 3 * cap, 0, 0, 0, 0});
    EXPECT_EQ(u->nextBlockLength(), 512u);
    u->noteWrite(512, false);  // the socket or the budget kept part of it back
    u->noteWrite(100, true);   // the short tail of a range says nothing
    EXPECT_EQ(u->nextBlockLength(), 512u);
    // Each full block that left at once doubles the next, up to the cap.
    uint32_t expected = 512;
    for (int i = 0; i < 12; i++) {
        u->noteWrite(static_cast<int>(u->nextBlockLength()), true);
        expected = expected * 2 > cap ? cap : expected * 2;
        EXPECT_EQ(u->nextBlockLength(), expected) << i;
    }
    EXPECT_EQ(u->getAcceptedSize(), Upload::MAX_BLOCK_SIZE);
    ASSERT_TRUE(u->sendBlock());
    EXPECT_EQ(a.blockEnd(0), cap);
    EXPECT_EQ(a.blockData(0), TempDir::content(0, cap));

    // Never more than the range needs.
    ranges(u, {cap + 1000, cap + 1300, 0, 0, 0, 0});
    EXPECT_EQ(u->nextBlockLength(), 300u);
    // Once the rate is measured, a block holds about a second of it: 10 bytes
    // per millisecond gives 10,000-byte blocks, whatever the socket took.
    ranges(u, {0, 3 * cap, 0, 0, 0, 0});
    for (int i = 0; i < 8; i++) {
        u->addSentBytes(10 * 2001);
        u->measureSpeed(2001);
    }
    EXPECT_EQ(u->getBlockSize(), 768);
    EXPECT_EQ(u->nextBlockLength(), 10000u);
    a.drop();
    u->release();
}

TEST_F(UploadTest, PriorityComesFromTheSharedEntryAndDropsOnEachNewPart) {
    uint32_t seven = 7;
    links.share(1, 20000000, data)->setSpecialTag(ST_PRIORITY, &seven);
    Upload* u = open(data);
    EXPECT_EQ(u->priority(), 7);
    u->addSentBytes(10);
    ranges(u, {0, 10, 0, 0, 0, 0});  // same part: no change
    EXPECT_EQ(u->priority(), 7);
    u->limitSize(1000);
    // A move to another part after bytes were sent costs one point (the range
    // itself lies past this small file and is refused, but the move counts).
    uint32_t s[3] = {Upload::PART_SIZE, 0, 0}, e[3] = {Upload::PART_SIZE + 10, 0, 0};
    u->addRanges(s, e);
    EXPECT_EQ(u->priority(), 6);
    u->release();

    links.partners.push_back(&b);
    Upload* p = open(data, &b);
    EXPECT_EQ(p->priority(), Upload::PARTNER_PRIORITY);
    p->addSentBytes(10);
    p->addRanges(s, e);
    EXPECT_EQ(p->priority(), Upload::PARTNER_PRIORITY);  // a partner never drops
    p->release();
}

TEST_F(UploadTest, AnUnverifiedPeerMostlyGetsMinusOne) {
    a.setVerified(0);
    for (int draw : {0, 1, 14}) {
        DrawnUpload* u = new DrawnUpload(zq_open_file(data.c_str(), ZQ_READ), &a, slot(), draw);
        u->addRef();
        EXPECT_EQ(u->priority(), draw == 0 ? 0 : -1) << draw;
        EXPECT_EQ(u->drawnFrom, 15);
        EXPECT_EQ(u->priority(), draw == 0 ? 0 : -1);  // fixed once computed
        u->release();
    }
}

TEST_F(UploadTest, APausedUploadSendsNothingUntilResumed) {
    Upload* u = serve(0, 2000, big);
    u->setPaused(1);
    a.completeOne();
    a.completeOne();
    EXPECT_EQ(a.queued(), 0);
    EXPECT_EQ(slot()->getUpload(), u);  // still served, position kept
    u->setPaused(0);
    ASSERT_EQ(a.queued(), 2);  // two blocks in flight again
    EXPECT_EQ(a.blockStart(0), 1024u);
    EXPECT_EQ(a.blockStart(1), 1536u);
}

TEST_F(UploadTest, AFileThatShrankEndsTheUploadCleanly) {
    serve(0, 5000, big);
    ASSERT_EQ(a.queued(), 2);
    ASSERT_EQ(0, truncate(big.c_str(), 300));
    a.completeOne();  // the next block can't be read any more
    EXPECT_EQ(slot()->getUpload(), nullptr);
    EXPECT_EQ(a.queued(), 1);
    EXPECT_NE(ui.verbose.find("Not all read: 1024 + (0/512) big.bin\n"), std::string::npos) << ui.verbose;
    EXPECT_NE(ui.verbose.find("Problem Uploading (1024,1536)\n"), std::string::npos);
    a.drop();
}

TEST_F(UploadTest, AChangedSharedFileIsNotServedUnderItsOldHash) {
    struct Case {
        const char* what;
        void (*change)(const std::string& path);
        bool ends;
    } cases[] = {
        {"unchanged", [](const std::string&) {}, false},
        {"new bytes, new time",
         [](const std::string& path) {
             FILE* f = fopen(path.c_str(), "r+b");
             fputs("changed", f);
             fclose(f);
             struct utimbuf later = {2000000000, 2000000000};
             utime(path.c_str(), &later);
         },
         true},
        {"cut short", [](const std::string& path) { ASSERT_EQ(0, truncate(path.c_str(), 3000)); }, true},
        {"removed", [](const std::string& path) { unlink(path.c_str()); }, true},
    };
    for (const Case& c : cases) {
        std::string path = dir.make("watched.bin", 5000);
        struct utimbuf earlier = {1000000000, 1000000000};
        utime(path.c_str(), &earlier);
        Upload* u = new Upload(zq_open_file(path.c_str(), ZQ_READ), &a, "watched.bin", slot());
        u->setFileHash(hashOf(1));
        u->watchSource(path.c_str(), 5000, 1000000000);
        uint32_t s[3] = {0, 0, 0}, e[3] = {5000, 0, 0};
        ASSERT_TRUE(slot()->install(u, s, e, true)) << c.what;
        ASSERT_EQ(a.queued(), 2) << c.what;
        links.sent.clear();
        c.change(path);
        a.completeOne();
        if (!c.ends) {
            EXPECT_EQ(slot()->getUpload(), u) << c.what;
            EXPECT_EQ(a.queued(), 2) << c.what;
            EXPECT_TRUE(links.sent.empty()) << c.what;
            slot()->endUpload(u);
        } else {
            // Told as for a file not shared, and nothing more is read.
            EXPECT_EQ(slot()->getUpload(), nullptr) << c.what;
            EXPECT_EQ(a.queued(), 1) << c.what;
            ASSERT_GE(links.sent.size(), 2u) << c.what;
            EXPECT_EQ(links.sent[0], "nofile a 1") << c.what;
            EXPECT_EQ(links.sent[1], "changed 1 " + path) << c.what;
        }
        a.drop();
    }
}

TEST_F(UploadTest, ALostConnectionEndsTheUploadWithoutSending) {
    Upload* u = serve(0, 1000);
    a.drop();
    EXPECT_TRUE(pool.getSlot(0)->peerGone(&a));
    EXPECT_EQ(slot()->getUpload(), nullptr);
    EXPECT_FALSE(u == nullptr);
    EXPECT_EQ(links.sent.back(), "addSent 1 0");
}

// A partial-file upload over the recording links' stand-in partial file.
class PartUploadTest : public UploadTest {
protected:
    PartUpload* partUpload() {
        links.partialBytes = 1000;
        // Only the links look at the partial file: any distinct address will do.
        PartUpload* u = new PartUpload(reinterpret_cast<PartialFile*>(&token), &a, slot());
        u->setFileHash(hashOf(3));
        u->addRef();
        return u;
    }
    char token = 0;
};

TEST_F(PartUploadTest, ReadResultsDecideTheBlock) {
    std::string finished = dir.make("partial.bin", 1000);
    struct Case {
        int result;
        bool sent;
        const char* printed;
        const char* verbose;
    } cases[] = {
        {0, true, "", ""},
        {1, false, "ERROR: fillBuffer while completing\n", "Problem Uploading (100,200)\n"},
        {3, false, "", "Part File error\nProblem Uploading (100,200)\n"},
        {4, false, "", "Part not there\nProblem Uploading (100,200)\n"},
    };
    for (const Case& c : cases) {
        ui.clear();
        links.readResult = c.result;
        PartUpload* u = partUpload();
        EXPECT_EQ(links.holds, 1);
        EXPECT_EQ(std::string(u->getName()), "partial.bin");
        ranges(u, {100, 200, 0, 0, 0, 0});
        u->sendBlock();
        EXPECT_EQ(a.queued(), c.sent ? 1 : 0) << c.result;
        if (c.sent) {
            EXPECT_EQ(a.blockData(0), std::string(100, 'p'));
        }
        EXPECT_EQ(ui.printed, c.printed);
        EXPECT_EQ(ui.verbose, c.verbose);
        a.drop();
        u->release();
        EXPECT_EQ(links.holds, 0);
    }
    EXPECT_EQ(links.reads.back(), "100-200");

    // Complete: the finished file takes over, at the path the completion
    // stored in the shared entry. A clash stored it as "2_partial.bin" beside
    // another file named like the download, which is never read.
    links.readResult = 2;
    FILE* f = fopen(finished.c_str(), "wb");
    fputs(std::string(1000, 'x').c_str(), f);
    fclose(f);
    std::string clashed = dir.make("2_partial.bin", 1000);
    FileMeta* entry = links.share(3, 1000, clashed, "2_partial.bin");
    PartUpload* u = partUpload();
    ranges(u, {100, 200, 0, 0, 0, 0});
    ASSERT_TRUE(u->sendBlock());
    EXPECT_TRUE(u->readsFinishedFile());
    EXPECT_EQ(a.blockData(0), TempDir::content(100, 100));
    a.drop();
    u->release();

    struct Gone {
        const char* what;
        std::string path;
    } gone[] = {
        {"the stored path is gone", dir.path + "/elsewhere"},
        {"no path stored", ""},
        {"a shorter file at the path", finished},
    };
    ASSERT_EQ(truncate(finished.c_str(), 150), 0);
    for (const Gone& g : gone) {
        entry->setPath(g.path.c_str());
        ui.clear();
        u = partUpload();
        ranges(u, {100, 200, 0, 0, 0, 0});
        u->sendBlock();
        EXPECT_EQ(a.queued(), 0) << g.what;
        EXPECT_EQ(ui.verbose, "Part done but not found\nProblem Uploading (100,200)\n") << g.what;
        u->release();
    }
}

TEST_F(PartUploadTest, ABlockNeverCrossesAPartSoOneReadGivesIt) {
    const uint32_t part = Upload::PART_SIZE;
    links.partialBytes = 2 * part;
    PartUpload* u = new PartUpload(reinterpret_cast<PartialFile*>(&token), &a, slot());
    u->setFileHash(hashOf(3));
    u->addRef();
    while (u->getAcceptedSize() < Upload::MAX_BLOCK_SIZE) u->noteWrite(u->getAcceptedSize(), true);
    ranges(u, {part - 1000, part + 1000, 0, 0, 0, 0});
    ASSERT_TRUE(u->sendBlock());
    ASSERT_TRUE(u->sendBlock());
    EXPECT_EQ(links.reads, (std::vector<std::string>{std::to_string(part - 1000) + "-" + std::to_string(part),
                                                     std::to_string(part) + "-" + std::to_string(part + 1000)}));
    ASSERT_EQ(a.queued(), 2);
    EXPECT_EQ(a.blockEnd(0), part);
    EXPECT_EQ(a.blockStart(1), part);
    EXPECT_EQ(a.blockEnd(1), part + 1000);
    a.drop();
    u->release();
}

TEST_F(PartUploadTest, ResumesOnlyWhileDownloadingOrComplete) {
    PartUpload* u = partUpload();
    ranges(u, {0, 100, 0, 0, 0, 0});
    u->setPaused(1);
    for (int state : {1, 3}) {
        links.state = state;
        EXPECT_FALSE(u->canResume());
        u->setPaused(0);
        EXPECT_TRUE(u->isPaused()) << state;
    }
    for (int state : {0, 2}) {
        links.state = state;
        EXPECT_TRUE(u->canResume()) << state;
    }
    u->setPaused(0);
    EXPECT_FALSE(u->isPaused());
    EXPECT_EQ(a.queued(), 1);
    a.drop();
    u->release();
}

}  // namespace
