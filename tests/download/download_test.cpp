// The download object with stand-in partial files and sources: creation and
// loading, the states and their transitions, the rate ring, the connection and
// hash-set steps, received data and completion, sources added by user and by
// text, and the events forwarded to the sources.
#include <gtest/gtest.h>

#include "zqmin/memory/zq_memory.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "../core/capture_ui.h"
#include "common/meta/OneByteTags.h"
#include "common/records/FileMeta.h"
#include "download/DLPool.h"
#include "download/DownloadStates.h"
#include "download/sources/FileSourceState.h"
#include "download/sources/PartnerManager.h"
#include "download_fakes.h"
#include "zqmin/file/zq_file.h"

using namespace dltest;

namespace {

constexpr uint32_t BIG = 3000000;

struct Made {
    std::unique_ptr<TestDownload> download;
    TestDownload* operator->() { return download.get(); }
    TestDownload* get() { return download.get(); }
};

Made created(uint32_t size, DLPool* pool = nullptr, const char* name = "file.bin") {
    Made m{std::make_unique<TestDownload>(pool)};
    std::unique_ptr<FileMeta> record(fileRecord(name, size));
    EXPECT_TRUE(m->create(record.get()));
    return m;
}

// Sources of count users, their client IDs counted from firstId.
void addSources(Made& d, int count, uint32_t firstId) {
    for (int i = 0; i < count; i++) {
        UserMeta user;
        user.clientId = firstId + static_cast<uint32_t>(i);
        d->addSource(&user, nullptr);
    }
}

// Two different users, kept for the checks that follow their adding.
struct TwoUsers {
    UserMeta a, b;
    TwoUsers() {
        a.clientId = 0x06000000u;
        a.port = 1;
        b.clientId = 0x07000000u;
        b.port = 1;
    }
};

// A pool whose gate is open or closed on demand.
struct Gate {
    DLPool pool;
    void open() { pool.tick(DLPool::CONNECT_SPACING); }
    void close() { pool.noteConnectStart(); }
};

// An ICLT_SENDING_PART body at its start offset: u32 start, u32 end, the bytes.
// The memory file grows a buffer it does not own; the holder frees it.
struct RamFileFree {
    void operator()(zq_ram_file_class* file) const {
        zq_free(file->buffer());
        delete file;
    }
};

std::unique_ptr<zq_ram_file_class, RamFileFree> block(uint32_t start, uint32_t end, size_t carried) {
    std::unique_ptr<zq_ram_file_class, RamFileFree> stream(new zq_ram_file_class(nullptr, 0, 256));
    stream->write_32(start);
    stream->write_32(end);
    std::string bytes(carried, 'x');
    if (carried) stream->write(bytes.data(), static_cast<int>(carried));
    stream->seek(0);
    return stream;
}

TEST(Download, CreateMakesTheNameSafeAndStartsQueued) {
    Made d{std::make_unique<TestDownload>()};
    std::unique_ptr<FileMeta> record(fileRecord("../../etc/passwd", 1000));
    uint32_t sources = 3;
    record->setSpecialTag(ST_AVAILABILITY, &sources);
    ASSERT_TRUE(d->create(record.get()));
    EXPECT_STREQ(record->getName(), "passwd");
    EXPECT_EQ(record->findTag(g_specialTags[ST_AVAILABILITY].name), nullptr);
    EXPECT_EQ(d->getStatus(), DS_QUEUED);
    EXPECT_EQ(d->getPriority(), Download::PRIORITY_NORMAL);
    EXPECT_EQ(d->memory()->calls, (Log{"createNew", "saveMet"}));
    EXPECT_EQ(d->getFileHash(), record->getFileHash());
    EXPECT_STREQ(d->getName(), "passwd");
    EXPECT_EQ(d->getCrumbCount(), 1u);

    std::unique_ptr<FileMeta> dots(fileRecord("..", 10));
    Made e{std::make_unique<TestDownload>()};
    ASSERT_TRUE(e->create(dots.get()));
    EXPECT_STREQ(dots->getName(), "__");
}

TEST(Download, CreateFailurePrintsTheTempDirectoryHint) {
    CaptureUI ui;
    Made d{std::make_unique<TestDownload>()};
    d->partialCreateOk = false;
    std::unique_ptr<FileMeta> record(fileRecord("a", 10));
    EXPECT_FALSE(d->create(record.get()));
    EXPECT_EQ(ui.lines, "Couldn't create temp file. Check temp directory in options.\n");
}

TEST(Download, LoadTakesPriorityAndPauseFromTheRecord) {
    struct Case {
        uint32_t priority, paused;
        bool loads;
        int number;
        int status, expectedPriority;
        bool single;
    } cases[] = {
        {2, 0, true, 1, DS_HASHING, 2, false},
        {0, 1, true, 0, DS_HASHING, 0, true},
        {9, 0, true, 3, DS_HASHING, 1, false},  // a damaged priority reads as Normal
        {3, 0, false, 1, DS_ERROR_LOADING, 3, false},
    };
    for (const Case& c : cases) {
        Made d{std::make_unique<TestDownload>()};
        d->partialLoadOk = c.loads;
        std::unique_ptr<FileMeta> record(fileRecord("a.bin", 5000));
        record->setSpecialTag(ST_DOWNLOAD_PRIORITY, &c.priority);
        record->setSpecialTag(ST_STATE, &c.paused);
        d->load(record.get(), c.number);
        EXPECT_EQ(d->getStatus(), c.status);
        EXPECT_EQ(d->getPriority(), c.expectedPriority);
        EXPECT_EQ(d->isPaused(), c.loads && c.paused != 0);
        EXPECT_EQ(d->singleFileLayouts, (std::vector<bool>{c.single}));
        EXPECT_EQ(record->findTag(g_specialTags[ST_DOWNLOAD_PRIORITY].name), nullptr);
        EXPECT_EQ(record->findTag(g_specialTags[ST_STATE].name), nullptr);
        EXPECT_EQ(d->events, c.loads ? Log{"queueForHashing"} : Log{});
    }
}

TEST(Download, HashingCantBeCancelledAndEndsByItsData) {
    CaptureUI ui;
    PostedMessages posted({MSG_CHECK_DISK, MSG_DOWNLOAD_END});
    // Paused before: the check ends in Paused.
    {
        Made d{std::make_unique<TestDownload>()};
        std::unique_ptr<FileMeta> record(fileRecord("a.bin", 5000));
        uint32_t one = 1;
        record->setSpecialTag(ST_STATE, &one);
        d->load(record.get(), 1);
        d->cancel();
        EXPECT_EQ(ui.lines, "Can't cancel while hashing.\n");
        EXPECT_EQ(d->getStatus(), DS_HASHING);
        d->addRef();
        d->addRef();  // the hash thread's reference, released by hashingDone
        d->hashingDone();
        EXPECT_EQ(d->refCount(), 1);
        EXPECT_EQ(d->getStatus(), DS_PAUSED);
        EXPECT_TRUE(posted.types().empty());
    }
    // Data missing: queued again, and the disk is checked.
    {
        Made d{std::make_unique<TestDownload>()};
        std::unique_ptr<FileMeta> record(fileRecord("a.bin", 5000));
        d->load(record.get(), 1);
        d->memory()->setTransferred(4999);
        d->addRef();
        d->addRef();
        d->hashingDone();
        EXPECT_EQ(d->getStatus(), DS_QUEUED);
        EXPECT_EQ(posted.types(), (std::vector<int>{MSG_CHECK_DISK}));
    }
    // All data there: the hash thread leaves the finish (which reaches the
    // sources and the uploads) to the next pass of the core thread, which
    // decides it from the gaps, whatever state came in between: a rerank that
    // made it the highest download, or a pause and a resume.
    enum Between { NOTHING, MADE_HIGHEST, PAUSED };
    for (Between between : {NOTHING, MADE_HIGHEST, PAUSED}) {
        SCOPED_TRACE(int(between));
        Made d{std::make_unique<TestDownload>()};
        std::unique_ptr<FileMeta> record(fileRecord("a.bin", 5000));
        d->load(record.get(), 1);
        d->memory()->fill(0, 5000);
        d->memory()->setTransferred(3000);
        d->addRef();
        d->addRef();
        d->hashingDone();
        EXPECT_EQ(d->getStatus(), DS_QUEUED);
        EXPECT_EQ(d->events, (Log{"queueForHashing"}));
        if (between == MADE_HIGHEST) {
            EXPECT_TRUE(d->makeHighest());
        }
        if (between == PAUSED) {
            d->pause();
            d->tick(0);
            EXPECT_EQ(d->getStatus(), DS_PAUSED);
            d->resume();
        }
        d->tick(0);
        EXPECT_EQ(settledStatus(d.get()), DS_COMPLETE);
        EXPECT_EQ(d->events, (Log{"queueForHashing", "pauseUploads 1", "startCompletion"}));
        // The record said "complete" before the completion began.
        EXPECT_EQ(d->memory()->calls.back(), "complete");
        EXPECT_NE(std::find(d->memory()->calls.begin(), d->memory()->calls.end(), "saveMet"),
                  d->memory()->calls.end());
    }
    // More bytes counted than the file holds, but a gap left: not finished.
    {
        Made d{std::make_unique<TestDownload>()};
        std::unique_ptr<FileMeta> record(fileRecord("a.bin", 5000));
        d->load(record.get(), 1);
        d->memory()->fill(0, 4000);
        d->memory()->setTransferred(27000);
        d->addRef();
        d->addRef();
        d->hashingDone();
        d->tick(0);
        EXPECT_EQ(d->getStatus(), DS_QUEUED);
        EXPECT_EQ(d->events, (Log{"queueForHashing"}));
    }
    // A failed check: "Error hashing." and the end of the download.
    {
        posted.drain();
        posted.seen.clear();
        Made d{std::make_unique<TestDownload>()};
        d->setSerial(41);
        std::unique_ptr<FileMeta> record(fileRecord("a.bin", 5000));
        d->load(record.get(), 1);
        d->addRef();
        d->addRef();
        d->hashingFailed();
        EXPECT_EQ(d->getStatus(), DS_ERROR_HASHING);
        EXPECT_EQ(posted.types(), (std::vector<int>{MSG_DOWNLOAD_END}));
        EXPECT_EQ(posted.seen[0].second, d->messageToken());
    }
}

TEST(Download, CancelDeletesFilesAndEndsTheDownload) {
    PostedMessages posted({MSG_DOWNLOAD_END});
    Made d = created(1000);
    d->addSource(nullptr, nullptr);
    UserMeta user;
    user.clientId = 0x01020304;
    user.port = 4662;
    d->addSource(&user, nullptr);
    d->cancel();
    EXPECT_EQ(d->getStatus(), DS_DONE);
    EXPECT_EQ(d->memory()->calls.back(), "cancel");
    EXPECT_EQ(d->sourceLog, (Log{"cancel"}));
    EXPECT_EQ(posted.types(), (std::vector<int>{MSG_DOWNLOAD_END}));
    // Done ignores a second cancel.
    d->cancel();
    EXPECT_EQ(posted.types().size(), 1u);

    // A download that could not be loaded is cancelled the same way.
    Made e{std::make_unique<TestDownload>()};
    e->partialLoadOk = false;
    std::unique_ptr<FileMeta> record(fileRecord("a.bin", 5000));
    e->load(record.get(), 1);
    e->cancel();
    EXPECT_EQ(e->getStatus(), DS_DONE);
    EXPECT_EQ(e->memory()->calls.back(), "cancel");
}

TEST(Download, QueuedWaitsForTheGate) {
    Gate gate;
    Made d = created(BIG, &gate.pool);
    gate.close();
    for (int i = 0; i < 20; i++) d->tick(400);
    EXPECT_EQ(d->getStatus(), DS_QUEUED);
    gate.open();
    d->tick(50);
    EXPECT_EQ(d->getStatus(), DS_LOOKING);
}

TEST(Download, PauseResumeDiskFullAndDiskOk) {
    Gate gate;
    PostedMessages posted({MSG_CHECK_DISK, MSG_RERANK});
    Made d = created(BIG, &gate.pool);
    d->diskFull();
    EXPECT_EQ(d->getStatus(), DS_DISK_FULL);
    EXPECT_FALSE(d->makeHighest());
    d->diskOk();
    EXPECT_EQ(d->getStatus(), DS_QUEUED);
    d->pause();
    EXPECT_EQ(d->getStatus(), DS_PAUSED);
    EXPECT_TRUE(d->isPaused());
    EXPECT_FALSE(d->makeHighest());
    d->resume();
    EXPECT_EQ(d->getStatus(), DS_QUEUED);
    EXPECT_EQ(posted.types(), (std::vector<int>{MSG_CHECK_DISK}));
    d->tick(10);  // the gate is open: looking
    d->pause();
    EXPECT_EQ(d->getStatus(), DS_PAUSED);
    EXPECT_EQ(posted.types(), (std::vector<int>{MSG_CHECK_DISK, MSG_CHECK_DISK}));
}

// Out of descriptors a download waits as "Queued" and goes on by itself once
// descriptors can be opened again; a pause or a full disk still win.
TEST(Download, ShortOfDescriptorsWaitsAndGoesOnByItself) {
    Gate gate;
    PostedMessages posted({MSG_CHECK_DISK, MSG_RERANK});
    Made d = created(BIG, &gate.pool);
    gate.close();
    {
        DownloadLock guard(d.get());
        d->getState()->descriptorsShort();
    }
    EXPECT_TRUE(dynamic_cast<DLS_NoDescriptors*>(d->getState()));
    EXPECT_EQ(d->getStatus(), DS_QUEUED);
    EXPECT_FALSE(d->makeHighest());
    // Descriptors are free in this test: the next look finds them.
    d->tick(DLS_NoDescriptors::DESCRIPTOR_CHECK_MS - 1);
    EXPECT_TRUE(dynamic_cast<DLS_NoDescriptors*>(d->getState()));
    d->tick(1);
    EXPECT_TRUE(dynamic_cast<DLS_Queued*>(d->getState()));

    {
        DownloadLock guard(d.get());
        d->getState()->descriptorsShort();
    }
    d->diskFull();
    EXPECT_EQ(d->getStatus(), DS_DISK_FULL);
    d->diskOk();
    {
        DownloadLock guard(d.get());
        d->getState()->descriptorsShort();
    }
    d->pause();
    EXPECT_EQ(d->getStatus(), DS_PAUSED);
}

TEST(Download, HighestHoldsPriorityThreeUntilItIsLeft) {
    PostedMessages posted({MSG_RERANK, MSG_CHECK_DISK});
    Made d = created(BIG);
    EXPECT_TRUE(d->makeHighest());
    EXPECT_EQ(d->getPriority(), 3);
    EXPECT_EQ(d->getStatus(), DS_LOOKING);
    EXPECT_TRUE(dynamic_cast<DLS_Highest*>(d->getState()));
    EXPECT_TRUE(d->makeHighest());
    EXPECT_TRUE(posted.types().empty());
    d->pause();
    EXPECT_EQ(d->getPriority(), 2);
    EXPECT_EQ(posted.types(), (std::vector<int>{MSG_CHECK_DISK, MSG_RERANK}));

    Made e = created(BIG);
    e->makeHighest();
    e->setDownloadingState();
    EXPECT_EQ(e->getPriority(), 2);
    EXPECT_EQ(e->getStatus(), DS_LOOKING);
    EXPECT_FALSE(dynamic_cast<DLS_Highest*>(e->getState()));
}

TEST(Download, HighestAsksTheBestPartnerCandidate) {
    Gate gate;
    PartnerManager partners;
    gate.pool.setPartnerManager(&partners);
    gate.close();
    Made d = created(BIG, &gate.pool);
    double scores[] = {-1.0, 40.0, 100.0, 100.0, 90.0};
    for (int i = 0; i < 5; i++) {
        UserMeta user;
        user.clientId = 0x01000000u + i;
        user.port = 4662;
        d->addSource(&user, nullptr);
    }
    for (int i = 0; i < 5; i++) d->source(i)->score = scores[i];
    d->makeHighest();
    auto* highest = dynamic_cast<DLS_Highest*>(d->getState());
    ASSERT_TRUE(highest);
    FileSourceInterface* best = highest->bestPartnerCandidate();
    ASSERT_TRUE(best);
    EXPECT_EQ(best->partnerScore(), 100.0);
    // The first 100 in list order wins.
    for (int i = 0; i < 5; i++) {
        if (d->source(i)->score == 100.0) {
            EXPECT_EQ(best, d->source(i));
            break;
        }
    }
    d->sourceLog.clear();
    d->tick(10);
    EXPECT_EQ(std::count(d->sourceLog.begin(), d->sourceLog.end(), "askPartner"), 1);
    EXPECT_EQ(d->sourceLog.front(), "askPartner");

    for (int i = 0; i < 5; i++) d->source(i)->score = 0.0;
    EXPECT_EQ(highest->bestPartnerCandidate(), nullptr);
}

TEST(Download, RateRingFillsAtOnceAndDecaysBySlots) {
    Gate gate;
    gate.close();
    Made d = created(BIG, &gate.pool);
    d->setDownloadingState();
    MemoryPartial* partial = d->memory();
    // A fresh ring: the first sample of 5.0 fills every slot.
    partial->setTransferred(10005);
    d->tick(2001);
    EXPECT_DOUBLE_EQ(d->getRate(), 5.0);
    // Steady rate, then one interval without data: 7/8 of the rate.
    partial->setTransferred(10005 + 10005);
    d->tick(2001);
    EXPECT_DOUBLE_EQ(d->getRate(), 5.0);
    d->tick(2001);
    EXPECT_DOUBLE_EQ(d->getRate(), 5.0 * 7 / 8);
    // No sample before more than 2,000 ms have gathered.
    partial->setTransferred(90000);
    d->tick(1000);
    d->tick(1000);
    EXPECT_DOUBLE_EQ(d->getRate(), 5.0 * 7 / 8);
    // Other states show no rate.
    d->pause();
    EXPECT_EQ(d->getRate(), 0.0);
}

TEST(Download, ConnectionStepAsksSourcesInOrderUntilOneStarts) {
    Gate gate;
    Made d = created(BIG, &gate.pool);
    addSources(d, 3, 0x02000000u);
    d->setDownloadingState();
    d->source(1)->connects = true;
    gate.open();
    d->sourceLog.clear();
    d->tick(10);
    int asked = 0;
    for (auto& e : d->sourceLog) asked += e == "tryConnect";
    EXPECT_GE(asked, 1);
    EXPECT_LE(asked, 2);
    // A closed gate asks no one.
    gate.close();
    d->sourceLog.clear();
    d->tick(10);
    for (auto& e : d->sourceLog) EXPECT_NE(e, "tryConnect");
}

TEST(Download, SourcesGoOnWithTheirOwnConnectionsWhateverTheGate) {
    Gate gate;
    gate.close();
    Made d = created(BIG, &gate.pool);
    addSources(d, 3, 0x02000000u);
    d->tick(10);  // queued: no source is asked
    for (int i = 0; i < 3; i++) EXPECT_EQ(d->source(i)->ownConnectionOffers, 0);
    d->setDownloadingState();
    d->tick(10);
    d->tick(10);
    // Every source, every pass, with the gate closed.
    for (int i = 0; i < 3; i++) EXPECT_EQ(d->source(i)->ownConnectionOffers, 2);
    for (auto& e : d->sourceLog) EXPECT_NE(e, "tryConnect");
    d->pause();
    d->tick(10);
    for (int i = 0; i < 3; i++) EXPECT_EQ(d->source(i)->ownConnectionOffers, 2);
}

TEST(Download, SmallFastFileAsksNoFurtherSource) {
    struct Case {
        uint32_t size;
        uint64_t bytesIn2001ms;
        bool asks;
    } cases[] = {
        {737280, 2001 * 1, false},  // 1.0 byte per ms
        {737280, 2000, true},       // just below
        {737281, 2001 * 5, true},   // larger files always ask
    };
    for (const Case& c : cases) {
        Gate gate;
        gate.close();
        Made d = created(c.size, &gate.pool);
        UserMeta user;
        user.clientId = 0x03000000u;
        d->addSource(&user, nullptr);
        d->setDownloadingState();
        d->memory()->setTransferred(c.bytesIn2001ms);
        d->tick(2001);  // a sample, with the gate closed
        gate.open();
        d->sourceLog.clear();
        d->tick(1);
        bool asked = !d->sourceLog.empty() && d->sourceLog[0] == "tryConnect";
        EXPECT_EQ(asked, c.asks) << c.size << " " << c.bytesIn2001ms;
    }
}

TEST(Download, HashSetIsAskedForUntilKnown) {
    Gate gate;
    gate.close();
    Made d = created(20 * 1000 * 1000, &gate.pool);
    UserMeta user;
    user.clientId = 0x04000000u;
    d->addSource(&user, nullptr);
    d->setDownloadingState();
    auto requests = [&] {
        int n = 0;
        for (auto& e : d->sourceLog) n += e == "requestHashSet";
        d->sourceLog.clear();
        return n;
    };
    // No source can send one: the next try comes 10,000 ms later.
    d->tick(1);
    EXPECT_EQ(requests(), 1);
    d->tick(10000);
    EXPECT_EQ(requests(), 0);
    d->tick(1);
    EXPECT_EQ(requests(), 1);
    // A request that went out is repeated after 60,000 ms.
    d->source(0)->sendsHashSet = true;
    d->tick(10001);
    EXPECT_EQ(requests(), 1);
    d->tick(60000);
    EXPECT_EQ(requests(), 0);
    d->tick(1);
    EXPECT_EQ(requests(), 1);
    // Known part hashes and a file of fewer than 2 crumbs: no more requests.
    Made small = created(1000, &gate.pool);
    small->addSource(&user, nullptr);
    small->setDownloadingState();
    small->memory()->setHashKnown(true);
    small->tick(70000);
    EXPECT_TRUE(small->sourceLog.empty());
}

TEST(Download, ReceivedDataFinishesTheDownload) {
    CaptureUI ui;
    PostedMessages posted({MSG_DOWNLOAD_END});
    Made d = created(100);
    UserMeta user;
    user.clientId = 0x05000000u;
    d->addSource(&user, nullptr);
    d->setDownloadingState();

    // Bounds that claim more bytes than the packet carries are dropped.
    d->gotData(block(0, 100, 10).get(), nullptr);
    EXPECT_TRUE(d->memory()->written.empty());
    d->gotData(block(0, 100, 0).get(), nullptr);
    std::unique_ptr<zq_ram_file_class, RamFileFree> tiny(new zq_ram_file_class(nullptr, 0, 16));
    tiny->write_32(0);
    tiny->seek(0);
    d->gotData(tiny.get(), nullptr);
    EXPECT_TRUE(d->memory()->written.empty());

    d->gotData(block(0, 60, 60).get(), nullptr);
    EXPECT_EQ(d->sourceLog, (Log{"dataReceived"}));
    EXPECT_EQ(d->getStatus(), DS_LOOKING);
    d->gotData(block(60, 100, 40).get(), nullptr);
    EXPECT_EQ(d->sourceLog, (Log{"dataReceived", "downloadDone"}));
    EXPECT_EQ(d->events, (Log{"pauseUploads 1", "startCompletion"}));
    EXPECT_EQ(settledStatus(d.get()), DS_COMPLETE);
    EXPECT_EQ(posted.types(), (std::vector<int>{MSG_DOWNLOAD_END}));
}

TEST(Download, CompletionOutcomes) {
    PostedMessages posted({MSG_DOWNLOAD_END});
    struct Case {
        bool ok;
        int afterFailure;
        int status;
        Download::CompletionResult result;
        bool ends;
    } cases[] = {
        {true, PFS_CANCELLED, DS_COMPLETE, Download::COMPLETED, true},
        {false, PFS_CANCELLED, DS_CORRUPTED, Download::CORRUPTED, true},
        {false, PFS_DOWNLOADING, DS_QUEUED, Download::REOPENED, false},
    };
    for (const Case& c : cases) {
        posted.seen.clear();
        Made d = created(100);
        d->memory()->completeOk = c.ok;
        d->memory()->afterFailure = c.afterFailure;
        d->setDownloadingState();
        d->memory()->holdComplete = true;
        {
            DownloadLock lock(d.get());
            d->finish();
            EXPECT_EQ(d->getState()->getStatus(), DS_COMPLETING);
            EXPECT_EQ(d->memory()->getState(), PFS_COMPLETING);
        }
        d->memory()->holdComplete = false;
        // The completion thread runs on its own; the destructor would wait for it.
        EXPECT_EQ(settledStatus(d.get()), c.status);
        EXPECT_EQ(posted.types().size(), c.ends ? 1u : 0u);
    }
}

TEST(Download, AWholeFileCheckThatReopensPartsBringsTheSourcesBack) {
    Made d = created(100);
    TwoUsers u;
    UserMeta &a = u.a, &b = u.b;
    d->addSource(&a, nullptr);
    d->addSource(&b, nullptr);
    d->memory()->completeOk = false;
    d->memory()->afterFailure = PFS_DOWNLOADING;
    d->setDownloadingState();
    {
        DownloadLock lock(d.get());
        d->finish();
    }
    EXPECT_EQ(settledStatus(d.get()), DS_QUEUED);
    // The finish gave both sources up (they go at the next pass) ...
    for (int i = 0; i < 2; i++) {
        d->source(i)->status = SS_BAD_SOURCE;
        d->source(i)->alive = false;
    }
    d->sourceLog.clear();
    d->events.clear();
    d->tick(1);
    // The file's uploads, paused by the finish, go on.
    EXPECT_EQ(d->events, (Log{"pauseUploads 0"}));
    // ... and the pass makes them sources again, to fetch the reopened ranges.
    ASSERT_EQ(d->getSources()->count(), 2);
    EXPECT_EQ(std::count(d->sourceLog.begin(), d->sourceLog.end(), "deleted"), 2);
    for (int i = 0; i < 2; i++) EXPECT_EQ(d->source(i)->status, 0);
    EXPECT_TRUE(d->source(0)->isUser(&a) || d->source(1)->isUser(&a));
    EXPECT_TRUE(d->source(0)->isUser(&b) || d->source(1)->isUser(&b));
}

TEST(Download, AddingAKnownUserOnlyResetsItsRetries) {
    Made d = created(BIG);
    TwoUsers u;
    UserMeta &a = u.a, &b = u.b;
    d->addSource(&a, nullptr);
    d->addSource(&b, nullptr);
    d->addSource(&a, nullptr);
    EXPECT_EQ(d->getSources()->count(), 2);
    EXPECT_EQ(d->sourceLog, (Log{"resetRetries"}));
}

TEST(Download, SourcesFromText) {
    Made d = created(BIG);
    d->addSourceUrl("bcp://1.2.3.4:4662");
    ASSERT_EQ(d->getSources()->count(), 1);
    EXPECT_EQ(d->source(0)->user.clientId, 0x04030201u);
    EXPECT_EQ(d->source(0)->user.port, 4662);

    d->addSourceUrl("bcp://0123456789abcdef0123456789ABCDEF:10.0.0.1:4661");
    ASSERT_EQ(d->getSources()->count(), 2);
    RecordingSource* viaServer = d->source(0)->user.port == 4662 ? d->source(1) : d->source(0);
    EXPECT_EQ(viaServer->user.serverIp, 0x0100000Au);
    EXPECT_EQ(viaServer->user.serverPort, 4661);
    EXPECT_STREQ(viaServer->user.userHash.toHex().c_str(), "0123456789abcdef0123456789abcdef");

    // Texts that make no source change nothing.
    for (const char* bad : {"bcp:", "bcp://", "bcp://1.2.3.4", "bcp://1.2.3:5", "bcp://1.2.3.4:0", "bcp://x:y:z"})
        d->addSourceUrl(bad);
    EXPECT_EQ(d->getSources()->count(), 2);

    // Other texts go to the source protocols; a known one only resets retries.
    d->addSourceUrl("http://host/file");
    d->addSourceUrl("ftp://host/file");
    EXPECT_EQ(d->otherTexts, (std::vector<std::string>{"http://host/file", "ftp://host/file"}));
    EXPECT_EQ(d->getSources()->count(), 3);
    d->sourceLog.clear();
    d->addSourceUrl("http://host/file");
    EXPECT_EQ(d->getSources()->count(), 3);
    EXPECT_EQ(d->sourceLog, (Log{"resetRetries"}));
}

TEST(Download, DeadSourcesAreRemovedOnTick) {
    Made d = created(BIG);
    UserMeta a, b;
    a.clientId = 0x08000000u;
    b.clientId = 0x09000000u;
    d->addSource(&a, nullptr);
    d->addSource(&b, nullptr);
    d->source(0)->alive = false;
    d->sourceLog.clear();
    d->tick(10);
    EXPECT_EQ(d->getSources()->count(), 1);
    EXPECT_EQ(d->sourceLog, (Log{"deleted"}));
}

TEST(Download, EventsReachSourcesUntilOneTakesThem) {
    Gate gate;
    gate.close();
    Made d = created(BIG, &gate.pool);
    addSources(d, 3, 0x0A000000u);
    // New crumbs: the first source takes it; past the crumb count nothing.
    d->sourceLog.clear();
    d->newCrumb(nullptr, 2);
    EXPECT_EQ(d->sourceLog, (Log{"partAvailable 2"}));
    d->newCrumb(nullptr, d->getCrumbCount());
    EXPECT_EQ(d->sourceLog.size(), 1u);

    // A slot: offered only while looking for data, and only to the one that takes it.
    EXPECT_FALSE(d->openSlot(nullptr));
    d->setDownloadingState();
    d->source(1)->takesSlot = true;
    d->sourceLog.clear();
    EXPECT_TRUE(d->openSlot(nullptr));
    EXPECT_LE(d->sourceLog.size(), 3u);
    EXPECT_EQ(d->sourceLog.back(), "uploadAccepted");

    d->source(2)->takesQueued = true;
    EXPECT_TRUE(d->queued(nullptr));

    // Disk full: the state first, then every source.
    d->sourceLog.clear();
    d->diskFull();
    EXPECT_EQ(d->getStatus(), DS_DISK_FULL);
    EXPECT_EQ(d->sourceLog, (Log{"diskFull", "diskFull", "diskFull"}));

    d->sourceLog.clear();
    d->save();
    EXPECT_EQ(d->sourceLog, (Log{"shutdown", "shutdown", "shutdown"}));
    EXPECT_EQ(d->memory()->calls.back(), "saveMet");
}

TEST(Download, StatusReadsZeroWhileTheLockIsBusy) {
    Made d = created(BIG);
    std::atomic<bool> held{false}, done{false};
    std::thread other([&] {
        d->lock();
        held = true;
        while (!done) zq_sleep_ms(1);
        d->unlock();
    });
    while (!held) zq_sleep_ms(1);
    EXPECT_EQ(d->getStatus(), 0);
    done = true;
    other.join();
    EXPECT_EQ(d->getStatus(), DS_QUEUED);
}

TEST(Download, AvailabilityAndLastSeenComplete) {
    Made d = created(3 * DLProgress::CRUMB_SIZE);
    EXPECT_DOUBLE_EQ(d->getAvailability(), 0.0);
    unsigned char two = 0x03, all = 0x07;
    d->changeWeight(&two, 1);
    EXPECT_DOUBLE_EQ(d->getAvailability(), 2.0 / 3);
    d->updateLastSeenComplete();
    FileMeta* record = d->memory()->getFileMeta();
    EXPECT_EQ(record->findTag("Last Seen Complete"), nullptr);
    d->changeCrumbs(&two, &all, 1);
    EXPECT_DOUBLE_EQ(d->getAvailability(), 1.0);
    d->updateLastSeenComplete();
    char stamp[64] = {0};
    record->getTagText("Last Seen Complete", stamp, sizeof stamp);
    EXPECT_EQ(std::strlen(stamp), 24u);  // "Sat Dec 12 20:00:00 2026"
    d->changeWeight(nullptr, 1);

    // Raw maps pick ranges as bit arrays; nothing left gives an empty range.
    Made e = created(2 * DLProgress::CRUMB_SIZE);
    unsigned char second = 0x02;
    uint32_t start = 9, end = 9;
    ASSERT_TRUE(e->pickRange(&second, start, end));
    EXPECT_GE(start, DLProgress::CRUMB_SIZE);
    ASSERT_TRUE(e->pickRange(&second, start, end));
    EXPECT_FALSE(e->pickRange(&second, start, end));
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(end, 0u);
    e->refreshCrumb(1);
    EXPECT_TRUE(e->pickRange(&second, start, end));
    e->refreshCrumb(2);  // past the crumb count: nothing
}

TEST(Download, WrittenDataFinishesLikeReceivedBlocks) {
    PostedMessages posted({MSG_DOWNLOAD_END});
    Made d = created(10);
    d->setDownloadingState();
    char bytes[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    {
        // Sources write from within the download's tick, which holds the lock.
        DownloadLock lock(d.get());
        d->writeData(nullptr, 0, 10);
        d->writeData(bytes, 0, 4);
        EXPECT_EQ(d->memory()->written, (std::vector<std::string>{"0123"}));
        EXPECT_EQ(d->getState()->getStatus(), DS_LOOKING);
        d->writeData(bytes + 4, 4, 10);
        // The source's own tick goes on; the pass finishes the download.
        EXPECT_EQ(d->getState()->getStatus(), DS_LOOKING);
    }
    d->tick(0);
    EXPECT_EQ(settledStatus(d.get()), DS_COMPLETE);
    EXPECT_EQ(posted.types(), (std::vector<int>{MSG_DOWNLOAD_END}));
}

}  // namespace

namespace {

TEST(Download, ShowSourcesListsEachSourceOrSaysThereIsNone) {
    CaptureUI ui;
    Made d = created(BIG, nullptr, "movie.avi");
    d->showSources();
    EXPECT_EQ(ui.lines, "No sources for: movie.avi: status: Queued\t\tpriority: Normal\n");

    ui.clear();
    UserMeta a, b;
    a.clientId = 0x0B000000u;
    b.clientId = 0x0C000000u;
    d->addSource(&a, nullptr);
    d->addSource(&b, nullptr);
    d->source(1)->status = 3;  // on queue: an empty line and no number
    d->showSources();
    EXPECT_EQ(ui.lines,
              "Showing user, filename, and status for 2 sources\n"
              "1) user: peer\t\tstatus: Unasked speed: 0.50\n   file name: \n"
              "\n");
}

}  // namespace
