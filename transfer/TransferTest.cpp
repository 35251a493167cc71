#include "transfer/TransferTest.h"

#include <memory>
#include <vector>

#include "common/bits/BoolArray.h"
#include "common/digest/UniqueID.h"
#include "common/records/FileList.h"
#include "common/records/FileMeta.h"
#include "common/records/UserMeta.h"
#include "core/CoreOptions.h"
#include "common/output/UIGateway.h"
#include "download/DLPool.h"
#include "download/DLProgress.h"
#include "download/Download.h"
#include "download/sources/FileSource.h"
#include "download/sources/FileSourceState.h"
#include "download/partial/PartialFile.h"
#include "download/peer/Peer.h"
#include "net/IPUtil.h"
#include "transfer/TransferGateway.h"
#include "transfer/UploadPool.h"
#include "transfer/UploadSlot.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/fs/zq_fs.h"
#include "zqmin/threads/linux/zq_threads.h"

namespace {

constexpr uint32_t CRUMB = DLProgress::CRUMB_SIZE;
constexpr int PIECE_LIMIT = 4000;

// Gives back the reference that the download pool's lookup added.
class HeldDownload {
public:
    explicit HeldDownload(Download* d) : download(d) {}
    ~HeldDownload() {
        if (download) download->release();
    }
    HeldDownload(const HeldDownload&) = delete;
    HeldDownload& operator=(const HeldDownload&) = delete;
    Download* get() const { return download; }

private:
    Download* download;
};

// A download of its own, outside the pool. Unless it was completed, its files
// are removed when the test is done with it, so that the next start does not
// resume it.
class ScratchDownload {
public:
    ScratchDownload() : download(new Download(&g_dlPool)) { download->addRef(); }
    ~ScratchDownload() {
        // A completion still running owns the files until it is over.
        while (download->isCompleting()) zq_sleep_ms(10);
        PartialFile* partial = download->getPartialFile();
        if (partial && partial->getState() != PFS_COMPLETE) partial->cancel();
        download->release();
    }
    ScratchDownload(const ScratchDownload&) = delete;
    ScratchDownload& operator=(const ScratchDownload&) = delete;
    Download* operator->() const { return download; }
    Download* get() const { return download; }

private:
    Download* download;
};

void randomHash(FileMeta& record) {
    UniqueID hash;
    hash.randomize();
    record.setFileHash(hash);
}

uint32_t randomBelow(uint32_t n) {
    if (n <= 1) return 0;
    // zq_random covers an int; sizes here stay far below that.
    return static_cast<uint32_t>(zq_random(static_cast<int>(n))) % n;
}

TransferTest::Range rangeOf(uint32_t start, uint32_t end) {
    TransferTest::Range r;
    r.start = static_cast<int32_t>(start);
    r.end = static_cast<int32_t>(end);
    return r;
}

bool overlapsAny(const TransferTest::Range& r, const std::vector<TransferTest::Range>& others) {
    for (const TransferTest::Range& other : others)
        if (TransferTest::overlaps(r, other)) return true;
    return false;
}

}  // namespace

bool TransferTest::run() {
    g_uiGateway->printLine(" TransferTest test:");
    return testFileSource();
}

Download* TransferTest::makeTestDownload(const char* name, uint32_t size) {
    FileMeta record;
    record.setSize(size);
    record.setName(name);
    randomHash(record);
    g_dlPool.startDownload(&record);
    return g_dlPool.findDownload(record.getFileHash());
}

FileSourceInterface* TransferTest::newSource(UserMeta* user, Download* download) {
    return new FileSource(user, download, nullptr);
}

bool TransferTest::testFileSource() {
    UIGateway* ui = g_uiGateway;
    ui->printLine(" TransferTest::testFileSource()");
    HeldDownload held(makeTestDownload("test.file", 100));
    Download* d = held.get();
    // No temp directory to make it in: nothing to test the sources on.
    if (!d) return false;

    // The lock is one unit: a second taker must not get it.
    d->lock();
    bool taken = d->lock(1);
    d->unlock();
    if (taken) {
        d->unlock();
        return false;
    }

    // The own user can never be a source: asked once, it is bad and goes.
    ui->printLine("\ttest1");
    {
        std::unique_ptr<FileSourceInterface> own(newSource(g_coreOptions.getOwnUser(), d));
        if (own->getStatus() != SS_UNASKED) return false;
        own->tryConnect();
        if (own->getStatus() != SS_BAD_SOURCE) return false;
        if (own->tick(10)) return false;
    }

    // A user that never answers: each failed attempt is followed by a longer
    // wait, until the source gives up.
    ui->printLine("\ttest2");
    UserMeta user;
    user.clientId = parseIP(RETRY_ADDRESS);
    user.port = RETRY_PORT;
    std::unique_ptr<FileSourceInterface> source(newSource(&user, d));
    for (int round = 0; round < RETRY_ROUNDS; round++) {
        if (source->getStatus() != SS_UNASKED) return false;
        source->tryConnect();
        if (source->getStatus() != SS_WAIT_CONNECTION) return false;
        source->connectFailed(user.clientId, user.port);
        if (source->getStatus() != SS_GONE) return false;
        if (source->tryConnect() || source->getStatus() != SS_GONE) return false;
        for (int i = 0; i < 4; i++) source->tick(GONE_TICK_MS);
    }
    if (source->getStatus() != SS_BAD_SOURCE) return false;
    if (source->tick(10)) return false;
    return true;
}

bool TransferTest::overlaps(const Range& a, const Range& b) {
    // Empty ranges hold no byte; otherwise two half-open ranges meet when each
    // starts before the other ends (equal and nested ranges included).
    if (a.start >= a.end || b.start >= b.end) return false;
    return a.start < b.end && b.start < a.end;
}

bool TransferTest::orderIs(DLProgress& progress, const std::vector<uint32_t>& expected) {
    return progress.order() == expected;
}

bool TransferTest::exerciseCrumbChoice(uint32_t size) {
    FileMeta record;
    record.setSize(size);
    record.setName("testProgress.file");
    randomHash(record);
    ScratchDownload d;
    if (!d->create(&record)) return false;
    DLProgress& progress = d->getProgress();
    progress.dump();
    uint32_t crumbs = progress.getCrumbCount();

    // One pick per crumb, each for a source with a random map: a range must lie
    // inside one crumb that the map has.
    std::vector<Range> picked;
    for (uint32_t i = 0; i < crumbs; i++) {
        BoolArray map(crumbs);
        map.randomize();
        uint32_t start = 0, end = 0;
        if (!progress.pickRange(&map, start, end, 0)) continue;
        if (end <= start) return false;
        uint32_t crumb = start / CRUMB;
        if ((end - 1) / CRUMB != crumb || !map.get(crumb)) return false;
        Range r = rangeOf(start, end);
        if (overlapsAny(r, picked)) return false;
        picked.push_back(r);
    }

    // Random pieces of the picks are given back; what is still out must never be
    // picked a second time.
    std::vector<Range> outstanding;
    for (const Range& r : picked) {
        uint32_t length = static_cast<uint32_t>(r.end - r.start);
        uint32_t from = static_cast<uint32_t>(r.start) + randomBelow(length);
        uint32_t to = from + 1 + randomBelow(static_cast<uint32_t>(r.end) - from);
        progress.refreshCrumb(from, to);
        if (static_cast<int32_t>(from) > r.start) outstanding.push_back(rangeOf(static_cast<uint32_t>(r.start), from));
        if (static_cast<int32_t>(to) < r.end) outstanding.push_back(rangeOf(to, static_cast<uint32_t>(r.end)));
    }
    for (uint32_t i = 0; i < crumbs; i++) {
        BoolArray map(crumbs);
        map.randomize();
        uint32_t start = 0, end = 0;
        if (!progress.pickRange(&map, start, end, 0)) continue;
        Range r = rangeOf(start, end);
        if (overlapsAny(r, outstanding)) return false;
        outstanding.push_back(r);
    }
    return true;
}

bool TransferTest::testDLProgress() {
    g_uiGateway->printLine(" TransferTest::testDLProgress()");
    for (uint32_t size : {23894u, 486400u, 24989293u})
        if (!exerciseCrumbChoice(size)) return false;

    FileMeta record;
    record.setSize(9728030);
    record.setName("testProgress.file");
    randomHash(record);
    ScratchDownload d;
    if (!d->create(&record)) return false;
    DLProgress& progress = d->getProgress();
    if (progress.getCrumbCount() != 21) return false;
    progress.gotCrumb(10);
    progress.dump();
    return true;
}

bool TransferTest::feedSharedFile(int index) {
    FileList* shared = g_transferGateway.getSharedFiles();
    FileMeta* found = shared->at(index);
    if (!found) return true;
    FileMeta record(*found);
    std::unique_ptr<zq_unix_file_class> in(zq_open_file(record.getPath(), ZQ_READ));
    if (!in) return false;
    uint32_t size = record.getSize();

    ScratchDownload d;
    if (!d->create(&record)) return false;
    d->setDownloadingState();
    // Each piece travels as the body of a part packet: the file hash, the range
    // and its bytes; the download reads it from the range on.
    std::vector<unsigned char> body(16 + 8 + PIECE_LIMIT);
    uint32_t at = 0;
    while (at < size) {
        uint32_t length = 1 + randomBelow(PIECE_LIMIT - 1);
        if (length > size - at) length = size - at;
        zq_ram_file_class packet(body.data(), static_cast<int>(24 + length), 0);
        packet.write(record.getFileHash().bytes(), 16);
        packet.write_32(at);
        packet.write_32(at + length);
        if (in->read(body.data() + 24, static_cast<int>(length)) != static_cast<int>(length)) return false;
        packet.seek(16);
        d->gotData(&packet, nullptr);
        at += length;
    }
    // The checks of the last bytes run beside this thread; once they are
    // judged, the download finishes as its next pass would finish it.
    if (PartialFile* partial = d->getPartialFile()) partial->checkDueNow();
    DownloadLock lock(d.get());
    d->finishIfComplete();
    return true;
}

bool TransferTest::testTransfer() {
    g_uiGateway->printLine(" TransferTest::testTransfer()");
    int count = g_transferGateway.getSharedFiles()->count();
    for (int i = 0; i < count; i++)
        if (!feedSharedFile(i)) return false;
    return true;
}

bool TransferTest::testPartners() {
    g_uiGateway->printLine("\ttestPartners");
    HeldDownload held(makeTestDownload("testP.file", 4377800));
    return true;
}

bool TransferTest::uploadPoolTest() {
    g_uiGateway->printLine("\tuploadPoolTest");
    // Never connected: it stands for a partner the pool should serve.
    std::unique_ptr<Peer> peer(new Peer(parseIP("192.168.12.10"), 1000, false));
    peer->setKeep(true);
    peer->getUser()->setName("Peer");
    for (int pass = 0; pass < 2; pass++) {
        g_uploadPool.run(10);
        int partners = 0, serving = 0;
        for (int i = 0; i < g_uploadPool.getSlotCount(); i++) {
            UploadSlot* slot = g_uploadPool.getSlot(i);
            if (slot->getScore() > 29999) partners++;
            if (slot->isUser(peer->getUser())) serving++;
        }
        if (partners != 1 || serving != 1) return false;
    }
    return true;
}
