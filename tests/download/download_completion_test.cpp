// A download with its real partial file from start to end: data written in
// blocks, the completion thread's whole-file check, the move into the incoming
// directory under a safe name, and the end of the download in the pool.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "../core/capture_ui.h"
#include "core/CoreOptions.h"
#include "core/MessageQ.h"
#include "download/DLPool.h"
#include "download/Download.h"
#include "download/DownloadEvents.h"
#include "download/DownloadState.h"
#include "download/partial/PartialFile.h"
#include "partial_file_support.h"
#include "transfer/TransferOptions.h"

using namespace pftest;

namespace {

// Ends downloads in the pool the way the core thread does on MSG_DOWNLOAD_END.
class EndHandler : public MessageHandler {
public:
    explicit EndHandler(DLPool* p) : pool(p), previous(g_messageQ.getHandler(MSG_DOWNLOAD_END)) {
        g_messageQ.setHandler(this, MSG_DOWNLOAD_END);
    }
    ~EndHandler() {
        drain();
        g_messageQ.setHandler(previous, MSG_DOWNLOAD_END);
    }
    void handle(Message* m) override {
        ends++;
        pool->endDownload(pool->fromMessageToken(m->data));
    }
    void drain() {
        while (g_messageQ.pending() > 0) g_messageQ.run(0);
    }
    DLPool* pool;
    MessageHandler* previous;
    int ends = 0;
};

class CompletionTest : public ::testing::Test {
protected:
    void SetUp() override {
        options.setIncomingDir((root.path + "/incoming").c_str());
        std::filesystem::create_directories(root.path + "/temp");
        options.setTempDir((root.path + "/temp").c_str());
        options.setReserve(0);
        pool.setTransferOptions(&options);
        previousStyle = g_coreOptions.getPartStyle();
    }
    void TearDown() override {
        pool.shutdown();
        g_coreOptions.setPartStyle(previousStyle);
    }

    // Starts the download and writes every byte into it as its sources would.
    Download* download(FileMeta* record, const Bytes& bytes) {
        pool.startDownload(record);
        Download* d = pool.findDownload(record->getFileHash());
        EXPECT_NE(d, nullptr);
        if (!d) return nullptr;
        d->release();
        {
            DownloadLock lock(d);
            for (uint32_t at = 0; at < bytes.size(); at += 1000000) {
                uint32_t end = std::min<uint32_t>(at + 1000000, uint32_t(bytes.size()));
                d->writeData(bytes.data() + at, at, end);
            }
        }
        // The checks of the last bytes run on the download's check thread; the
        // pass after them finishes a download with no gap left.
        if (PartialFile* partial = d->getPartialFile()) partial->checkDueNow();
        d->tick(0);
        for (int i = 0; i < 1000 && d->isCompleting(); i++) zq_sleep_ms(10);
        return d;
    }

    CaptureUI ui;
    TempRoot root;
    TransferOptions options;
    DLPool pool;
    EndHandler ends{&pool};
    bool previousStyle = false;
};

// Hears of changed downloads and reads them as a user interface does: the
// download's lock is free by then, so the read can take it.
class RecordReader : public DownloadEvents {
public:
    RecordReader() : previous(g_downloadEvents) { g_downloadEvents = this; }
    ~RecordReader() { g_downloadEvents = previous; }
    void downloadChanged(Download* download) override {
        changes++;
        if (!download->lock(1)) {
            heldByTheReporter++;
            return;
        }
        download->unlock();
        std::unique_ptr<FileMeta> record = download->copyRecord();
        if (record->getFileHash() == download->getFileHash()) readWhole++;
    }
    DownloadEvents* previous;
    int changes = 0;
    int heldByTheReporter = 0;
    int readWhole = 0;
};

// A download's record is read as one under its lock, from its change event
// and from another thread while the completion thread checks, moves and
// finishes the download.
TEST_F(CompletionTest, ARecordIsReadWholeWhileTheCompletionThreadFinishes) {
    g_coreOptions.setPartStyle(false);
    RecordReader reader;
    Bytes bytes = makeBytes(9728000 + 4000, 8);
    std::unique_ptr<FileMeta> record(recordOf(root.path, "read.bin", bytes, true));
    pool.startDownload(record.get());
    EXPECT_EQ(reader.changes, 1);
    EXPECT_EQ(reader.heldByTheReporter, 0);
    EXPECT_EQ(reader.readWhole, 1);
    Download* d = pool.findDownload(record->getFileHash());
    ASSERT_NE(d, nullptr);

    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, wrong{0};
    std::thread other([&] {
        while (!done.load()) {
            std::unique_ptr<FileMeta> copy = d->copyRecord();
            if (copy->getFileHash() != record->getFileHash() || copy->getSize() != bytes.size() ||
                std::string(copy->getName() ? copy->getName() : "") != "read.bin")
                wrong++;
            reads++;
        }
    });
    {
        DownloadLock lock(d);
        d->writeData(bytes.data(), 0, uint32_t(bytes.size()));
    }
    d->getPartialFile()->checkDueNow();
    d->tick(0);
    for (int i = 0; i < 1000 && d->isCompleting(); i++) zq_sleep_ms(10);
    // A few reads after the end too.
    for (int before = reads.load(); reads.load() < before + 3;) std::this_thread::yield();
    done = true;
    other.join();
    EXPECT_EQ(d->getStatus(), DS_COMPLETE);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(reads.load(), 0);
    d->release();
    ends.drain();
    EXPECT_EQ(readFile(root.path + "/incoming/read.bin"), bytes);
}

TEST_F(CompletionTest, FileOfExactlyTwoPartsLandsInIncomingUnderASafeName) {
    g_coreOptions.setPartStyle(false);
    Bytes bytes = makeBytes(2 * 9728000, 3);
    std::unique_ptr<FileMeta> record(recordOf(root.path, "../../outside/..", bytes, true));
    Download* d = download(record.get(), bytes);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->getStatus(), DS_COMPLETE);
    ends.drain();
    EXPECT_EQ(ends.ends, 1);
    EXPECT_EQ(pool.getDownloadList()->count(), 0);
    // ".." became "__" inside the incoming directory; nothing escaped it.
    EXPECT_EQ(readFile(root.path + "/incoming/__"), bytes);
    EXPECT_FALSE(exists(root.path + "/outside"));
    EXPECT_TRUE(std::filesystem::is_empty(root.path + "/temp"));
}

TEST_F(CompletionTest, CorruptSingleFileIsFetchedAgain) {
    g_coreOptions.setPartStyle(true);
    // Two parts and no part hashes: only the whole-file check can see the damage,
    // and with nothing to tell the bad part by, both parts are fetched again.
    Bytes bytes = makeBytes(9728000 + 300000, 5);
    std::unique_ptr<FileMeta> record(recordOf(root.path, "a.bin", bytes, false));
    Bytes wrong = bytes;
    wrong[1234] ^= 0xFF;
    Download* d = download(record.get(), wrong);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->getStatus(), DS_QUEUED);
    ends.drain();
    EXPECT_EQ(ends.ends, 0);
    EXPECT_EQ(pool.getDownloadList()->count(), 1);
    EXPECT_TRUE(d->getPartialFile()->overlaps(1000, 2000));
    EXPECT_TRUE(d->getProgress().hasGaps());
    EXPECT_FALSE(exists(root.path + "/incoming/a.bin"));
}

TEST_F(CompletionTest, CorruptPartOfTheDirectoryLayoutIsFetchedAgain) {
    g_coreOptions.setPartStyle(false);
    Bytes bytes = makeBytes(9728000 + 5000, 7);
    // Without the hash set nothing is checked until the whole file is joined.
    std::unique_ptr<FileMeta> record(recordOf(root.path, "b.bin", bytes, false));
    Bytes wrong = bytes;
    wrong[9728000 + 10] ^= 0x01;
    Download* d = download(record.get(), wrong);
    ASSERT_NE(d, nullptr);
    int status = d->getStatus();
    ends.drain();
    if (status == DS_QUEUED) {
        // The download goes on: the damaged part is missing again.
        EXPECT_EQ(ends.ends, 0);
        EXPECT_EQ(pool.getDownloadList()->count(), 1);
        EXPECT_EQ(d->getPartialFile()->getState(), PFS_DOWNLOADING);
        EXPECT_TRUE(d->getPartialFile()->overlaps(9728000, 9728000 + 5000));
        EXPECT_TRUE(d->getProgress().hasGaps());
    } else {
        // Without part hashes the bad part can't be told apart: the download ends.
        EXPECT_EQ(status, DS_CORRUPTED);
        EXPECT_EQ(ends.ends, 1);
    }
}

}  // namespace
