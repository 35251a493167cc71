#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/records/FileList.h"
#include "common/records/FileMeta.h"
#include "core/MessageQ.h"
#include "download/partial/CorePartialFileContext.h"

namespace {

// The core thread's side of retired shared records: it frees them.
struct Retirer : MessageHandler {
    std::vector<FileMeta*> retired;
    void handle(Message* message) override {
        FileMeta* record = static_cast<FileMeta*>(message->data);
        retired.push_back(record);
        delete record;
    }
    void discard(Message* message) override { delete static_cast<FileMeta*>(message->data); }
};

UniqueID hashOf(unsigned char first) {
    UniqueID hash;
    hash.data[0] = first;
    return hash;
}

struct SharedListFixture : ::testing::Test {
    FileList shared;
    MessageQ queue;
    Retirer retirer;
    CorePartialFileContext context{nullptr, &shared, nullptr, &queue};

    void SetUp() override {
        queue.setHandler(&retirer, MSG_SHARED_RETIRE);
        FileMeta* record = new FileMeta();
        record->setName("movie.avi");
        record->setFileHash(hashOf(7));
        record->setPath("/temp/3.part");
        shared.add(record);
    }
    void TearDown() override {
        queue.discardPending();
        shared.deleteAll();
    }
};

}  // namespace

// The completion thread gives a finished file its new path while the core thread
// may be using the record it looked up: the listed record is replaced by a
// changed copy, and the old one stays readable until the core thread frees it.
TEST_F(SharedListFixture, NewPathReplacesTheRecordAndRetiresTheOldOne) {
    FileMeta* before = shared.findByHash(hashOf(7));
    ASSERT_NE(before, nullptr);
    EXPECT_TRUE(context.setSharedPath(hashOf(7), "/incoming/movie.avi", 77));

    EXPECT_EQ(std::string(before->getPath()), "/temp/3.part");   // not freed yet
    FileMeta* after = shared.findByHash(hashOf(7));
    ASSERT_NE(after, nullptr);
    EXPECT_NE(after, before);
    EXPECT_EQ(std::string(after->getPath()), "/incoming/movie.avi");
    EXPECT_EQ(after->getDate(), 77u);
    EXPECT_EQ(std::string(after->getName()), "movie.avi");
    EXPECT_EQ(shared.count(), 1);

    ASSERT_EQ(queue.pending(), 1);
    queue.run(0);
    ASSERT_EQ(retirer.retired.size(), 1u);
    EXPECT_EQ(retirer.retired[0], before);

    EXPECT_FALSE(context.setSharedPath(hashOf(9), "/incoming/other", 1));
    EXPECT_EQ(queue.pending(), 0);
}

TEST_F(SharedListFixture, RemovedRecordLeavesTheListAtOnceAndIsFreedByTheCore) {
    FileMeta* before = shared.findByHash(hashOf(7));
    context.removeShared(hashOf(7));
    EXPECT_EQ(shared.findByHash(hashOf(7)), nullptr);
    EXPECT_EQ(shared.count(), 0);
    EXPECT_EQ(std::string(before->getName()), "movie.avi");   // still readable
    ASSERT_EQ(queue.pending(), 1);
    queue.run(0);
    ASSERT_EQ(retirer.retired.size(), 1u);
    EXPECT_EQ(retirer.retired[0], before);

    context.removeShared(hashOf(7));   // nothing listed: nothing retired
    EXPECT_EQ(queue.pending(), 0);
}

// A completion thread changing the entry while a core thread looks it up, reads
// it and handles its messages (the thread sanitizer build checks the pairing).
TEST_F(SharedListFixture, CoreReadersNeverMeetAFreedRecord) {
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread core([&] {
        while (!stop.load() || queue.pending() > 0) {
            if (FileMeta* file = shared.findByHash(hashOf(7))) {
                std::string path = file->getPath();
                if (path.empty() || std::string(file->getName()) != "movie.avi") bad++;
            }
            queue.run(0);
        }
    });
    for (int i = 0; i < 300; ++i) {
        std::string path = "/incoming/movie" + std::to_string(i);
        if (!context.setSharedPath(hashOf(7), path.c_str(), static_cast<uint32_t>(i))) bad++;
    }
    stop = true;
    core.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(retirer.retired.size(), 300u);
    EXPECT_EQ(std::string(shared.findByHash(hashOf(7))->getPath()), "/incoming/movie299");
}
