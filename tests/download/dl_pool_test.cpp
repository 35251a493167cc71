// The download pool with stand-in downloads: priority order and the choice of the
// highest download, refusals, the connection gate, the routing of peer events and
// slot messages, the periodic disk check and record save, the end of downloads,
// and the resumption of the downloads found in a temp directory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "../core/capture_ui.h"
#include "common/meta/OneByteTags.h"
#include "common/records/FileList.h"
#include "common/records/FileMeta.h"
#include "core/CoreOptions.h"
#include "core/MessageQ.h"
#include "download/peer/ClientPool.h"
#include "download/DLPool.h"
#include "download/Download.h"
#include "download/partial/PartialFile.h"
#include "download/sources/PartnerManager.h"
#include "download/peer/Peer.h"
#include "download/peer/PeerOpcode.h"
#include "download/sources/SourceList.h"
#include "net/TCPPacket.h"
#include "transfer/TransferOptions.h"
#include "transfer/TransferUI.h"
#include "transfer/UploadPool.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/fs/zq_fs.h"
#include "zqmin/memory/zq_memory.h"

namespace {

using Log = std::vector<std::string>;

// The download states as far as the pool can tell them apart.
enum class State { Queued, Downloading, Highest, Paused, Hashing, ErrorLoading, Done };

// Gives the number that getStatus reports. Downloading and Highest share 2, so the pool can't tell
// them apart by status; the difference shows only in what makeHighest and setDownloadingState do.
// The final return is for values outside the enum.
int statusOf(State s) {
    switch (s) {
    case State::Queued: return 1;
    case State::Downloading:
    case State::Highest: return 2;
    case State::Paused: return 4;
    case State::Hashing: return 8;
    case State::ErrorLoading: return 9;
    case State::Done: return 7;
    }
    return 0;
}

class FakePartial : public PartialFile {
public:
    FakePartial() : PartialFile(nullptr) {}
    void saveMet(Download* owner) override {
        // Each call is counted, with or without an owner; savesUnderLock grows only when there is
        // an owner whose lock is taken.
        saves++;
        // Whether the saver holds the download's lock: then it can't be taken here.
        if (owner && owner->lock(1)) owner->unlock();
        else if (owner) savesUnderLock++;
    }
    void updateSharedEntry() override { updates++; }
    int saves = 0, updates = 0, savesUnderLock = 0;
};

// A download that records every call the pool makes on it in a shared log.
class FakeDownload : public Download {
public:
    // The first two letters of the name become the first two hash bytes, so "ab" and "cd" count as
    // different files and a test can tell a hash by its letter. The log and the counter belong to
    // someone else and must outlive the download.
    FakeDownload(const std::string& n, Log* l, int* deleted = nullptr) : name(n), log(l), deletedCount(deleted) {
        hash.data[0] = static_cast<unsigned char>(n.empty() ? 0 : n[0]);
        hash.data[1] = static_cast<unsigned char>(n.size() > 1 ? n[1] : 0);
    }
    ~FakeDownload() override {
        if (deletedCount) ++*deletedCount;
    }

    // The note is written before the name is taken over, so the log shows it under the old name,
    // such as "new create". The result is whatever the test set in createOk.
    bool create(FileMeta* record) override {
        note("create");
        hash.copy(record->getFileHash());
        name = record->getName();
        return createOk;
    }
    // Keeps what the pool passed in, so that load tests can check the number, the data name and
    // the record path. Here the note comes last and carries the record's name.
    void load(FileMeta* record, int n) override {
        hash.copy(record->getFileHash());
        name = record->getName();
        number = n;
        char text[256];
        record->getSpecialTagText(ST_TEMP_FILE_NAME, text, sizeof text);
        tempName = text;
        recordPath = record->getPath();
        note("load " + std::to_string(n));
    }
    void save() override { note("save"); }
    void tick(int) override { note("tick"); }
    double getRate() override { return rate; }
    int getPriority() override { return priority; }
    void setPriority(int p) override { priority = p; }
    int getStatus() override { return statusOf(state); }
    const UniqueID& getFileHash() override { return hash; }
    // A test clears hasPartial to stand for a download without a partial file; callers must then
    // cope with null.
    PartialFile* getPartialFile() override { return hasPartial ? &partial : nullptr; }
    // Refuses in an inactive state and leaves everything as it was, which is how the pool learns
    // to try the next download. On success the priority becomes 3, whatever it was.
    bool makeHighest() override {
        if (state != State::Queued && state != State::Downloading && state != State::Highest) return false;
        state = State::Highest;
        priority = 3;
        return true;
    }
    // Lowers the priority only when coming from Highest. A download that was merely Downloading at
    // priority 3 keeps it here, so a lowered value in the rerank tests is the pool's doing.
    void setDownloadingState() override {
        note("setDownloadingState");
        if (state == State::Highest) priority = 2;
        state = State::Downloading;
    }
    void diskFull() override { note("diskFull"); }
    void diskOk() override { note("diskOk"); }
    bool openSlot(Peer*) override {
        note("openSlot");
        return takesSlot;
    }
    bool queued(Peer*) override {
        note("queued");
        return handlesQueued;
    }
    void placeInQueue(Peer*, int rank) override { note("placeInQueue " + std::to_string(rank)); }
    void newPeer(Peer*) override { note("newPeer"); }
    void peerGone(Peer*) override { note("peerGone"); }
    // The address is written as a plain decimal number in the form it was passed, not as dotted
    // text.
    void connectFailed(uint32_t ip, uint16_t port) override {
        note("connectFailed " + std::to_string(ip) + ":" + std::to_string(port));
    }
    void callbackFailed(uint32_t server, uint32_t id) override {
        note("callbackFailed " + std::to_string(server) + "/" + std::to_string(id));
    }
    void addSource(UserMeta*, Peer*) override { note("addSource"); }
    void partnerRequested(Peer*) override {}
    void gotData(zq_file*, Peer*) override {}
    void gotFileName(const char*, Peer*) override {}
    bool gotPartMap(Peer*, BoolArray*) override { return false; }
    void newCrumb(Peer*, uint32_t) override {}
    void noFile(Peer*) override {}
    void partnerAccepted(Peer*) override {}
    void partnerDeclined(Peer*) override {}
    void setHashSet(zq_file*) override {}
    void setHashSetEx(zq_file*) override {}
    void updateLastSeenComplete() override {}
    void addSourceUrl(const char* text) override { note(std::string("addSourceUrl ") + text); }
    const char* getName() override { return name.c_str(); }

    // Uses the name as it is at this moment, so the same download can appear under two names once
    // create or load has changed it. A null log turns recording off.
    void note(const std::string& what) {
        if (log) log->push_back(name + " " + what);
    }

    std::string name;
    Log* log;
    int* deletedCount;
    UniqueID hash;
    State state = State::Queued;
    int priority = 1;
    double rate = 0;
    bool createOk = true;
    bool takesSlot = false;
    bool handlesQueued = false;
    bool hasPartial = true;
    FakePartial partial;
    int number = -1;
    std::string tempName, recordPath;
};

// Remembers the last choice and counts the calls. As a rerank reports its choice once, even when
// it is null, the count tells how many reranks took place.
class FakePartners : public PartnerManager {
public:
    void setHighest(Download* d) override {
        calls++;
        highest = d;
    }
    Download* highest = nullptr;
    int calls = 0;
};

class FakeSources : public SourceList {
public:
    void removeConnection(Peer* p) override { removed.push_back(p); }
    void setRank(UserMeta*, int rank) override { ranks.push_back(rank); }
    std::vector<Peer*> removed;
    std::vector<int> ranks;
};

class FakeUploads : public UploadPool {
public:
    // Writes the first hash byte as a letter followed by the pause flag, so resuming the uploads
    // of download "a" reads "a 0".
    void pauseFile(const UniqueID& hash, int paused) override {
        calls.push_back(std::string(1, static_cast<char>(hash.data[0])) + " " + std::to_string(paused));
    }
    Log calls;
};

class FakeOptions : public TransferOptions {
public:
    zq_str getTempDir() override { return temp.c_str(); }
    zq_str getIncomingDir() override { return incoming.c_str(); }
    // The free space that must be left over. Tests set 0 for a disk that has room and UINT64_MAX
    // for one that can't have enough.
    uint64_t getReserve() override { return reserve; }
    std::string temp = "/tmp", incoming = "/tmp";
    uint64_t reserve = 0;
};

class FakeTransferUI : public TransferUI {
public:
    void downloadRemoved(Download* d) override { removed.push_back(d); }
    std::vector<Download*> removed;
};

// A pool whose new downloads are stand-ins made by the test.
class TestPool : public DLPool {
public:
    TestPool() {
        setPartnerManager(&partners);
        setSourceList(&sources);
        setUploadPool(&uploads);
        setTransferOptions(&options);
    }
    ~TestPool() override {
        // The list is emptied here because the downloads write to log and deleted, which are
        // members and gone by the time the base destructor runs.
        LLsafe* list = getDownloadList();
        while (void* d = list->removeAt(0)) static_cast<Download*>(d)->release();
    }
    // Lists a stand-in with the pool's reference, as a started download would be.
    FakeDownload* add(const std::string& name, int priority, State state) {
        FakeDownload* d = new FakeDownload(name, &log, &deleted);
        d->priority = priority;
        d->state = state;
        // A new download starts with no references, so this makes the count 1. The destructor,
        // endDownload or shutdown gives that one back.
        d->addRef();
        getDownloadList()->append(d);
        return d;
    }
    std::vector<std::string> order() {
        std::vector<std::string> out;
        LLsafe* list = getDownloadList();
        for (int i = 0; i < list->count(); i++) out.push_back(static_cast<FakeDownload*>(list->get(i))->name);
        return out;
    }
    Download* newDownload() override {
        if (!makeDownloads) return nullptr;
        FakeDownload* d = new FakeDownload("new", &log, &deleted);
        d->createOk = createOk;
        made.push_back(d);
        return d;
    }

    Log log;
    int deleted = 0;
    bool makeDownloads = true;
    bool createOk = true;
    std::vector<FakeDownload*> made;
    FakePartners partners;
    FakeSources sources;
    FakeUploads uploads;
    FakeOptions options;
};

// Keeps the rates and limits of the global options as they were.
class OptionsGuard {
public:
    // The members are filled in the order of their declaration, and both limits are read before
    // the body sets the upload limit to 0. Tests therefore start without an upload limit, whatever
    // the options held.
    OptionsGuard()
        : current(g_coreOptions.currentDownRate),
          average(g_coreOptions.averageDownRate),
          line(g_coreOptions.lineSpeed),
          down(g_coreOptions.getDownloadLimit()),
          up(g_coreOptions.getUploadLimit()) {
        g_coreOptions.setUploadLimit(0);
    }
    ~OptionsGuard() {
        g_coreOptions.currentDownRate = current;
        g_coreOptions.averageDownRate = average;
        g_coreOptions.lineSpeed = line;
        g_coreOptions.setUploadLimit(up);
        g_coreOptions.setDownloadLimit(down);
    }

private:
    double current, average, line, down, up;
};

// Asks for the number pending again after each message, so messages posted by a handler are run as
// well.
void drainMessages() {
    while (g_messageQ.pending() > 0) g_messageQ.run(0);
}

// Two records with the same first byte have the same hash and so count as the same file, whatever
// their names and sizes. The caller owns the result.
FileMeta* fileRecord(const char* name, uint32_t size, unsigned char first) {
    FileMeta* record = new FileMeta();
    record->setName(name);
    record->setSize(size);
    UniqueID hash;
    hash.data[0] = first;
    hash.data[15] = 0x5A;
    record->setFileHash(hash);
    return record;
}

// ---- priority order and the highest download ----

struct RerankCase {
    const char* what;
    std::vector<std::pair<int, State>> downloads;  // named a, b, c ... in list order
    std::vector<std::string> order;                // after the rerank
    const char* highest;                           // null: none
    std::vector<int> priorities;                   // in the new order
};

TEST(DLPoolRerank, SortsByPriorityAndChoosesTheFirstActiveDownload) {
    // Sorting comes first and keeps the list order among equals: with priorities 1, 2, 0, 2 the
    // order is b, d, a, c. Then the first download that accepts becomes the highest and gets 3.
    // The list isn't sorted again after that, so in the last case the paused a, lowered to 2,
    // still stands before b with 3.
    const RerankCase cases[] = {
        {"no download at all", {}, {}, nullptr, {}},
        {"higher priority first",
         {{1, State::Queued}, {2, State::Queued}, {0, State::Queued}, {2, State::Downloading}},
         {"b", "d", "a", "c"}, "b", {3, 2, 1, 0}},
        {"inactive downloads are passed over whatever their priority",
         {{2, State::Paused}, {0, State::Hashing}, {1, State::Downloading}},
         {"a", "c", "b"}, "c", {2, 3, 0}},
        {"no active download: nothing is chosen",
         {{0, State::Paused}, {2, State::ErrorLoading}, {1, State::Done}},
         {"b", "c", "a"}, nullptr, {2, 1, 0}},
        {"the highest keeps its place; another priority 3 that looks is lowered and restarted",
         {{3, State::Highest}, {3, State::Downloading}, {1, State::Queued}},
         {"a", "b", "c"}, "a", {3, 2, 1}},
        {"a paused priority-3 download is lowered but keeps its state",
         {{3, State::Paused}, {1, State::Queued}},
         {"a", "b"}, "b", {2, 3}},
    };
    for (const RerankCase& c : cases) {
        SCOPED_TRACE(c.what);
        TestPool pool;
        std::vector<FakeDownload*> made;
        // Letters are given in list order and match the names in the expected columns.
        char name = 'a';
        for (const auto& [priority, state] : c.downloads) made.push_back(pool.add(std::string(1, name++), priority, state));
        pool.rerank();
        EXPECT_EQ(pool.order(), c.order);
        // The partner manager is told once per rerank, also when there is nothing to choose.
        EXPECT_EQ(pool.partners.calls, 1);
        if (c.highest) {
            ASSERT_NE(pool.partners.highest, nullptr);
            EXPECT_EQ(static_cast<FakeDownload*>(pool.partners.highest)->name, c.highest);
        } else {
            EXPECT_EQ(pool.partners.highest, nullptr);
        }
        // The made vector is still in the order of adding, so each priority is looked up by name
        // to follow the new list order.
        std::vector<int> priorities;
        for (const std::string& n : pool.order())
            for (FakeDownload* d : made)
                if (d->name == n) priorities.push_back(d->priority);
        EXPECT_EQ(priorities, c.priorities);
    }
}

// All three begin at priority 3. The highest is left alone, the active b is lowered and sent back
// to Downloading, and the paused c loses only its priority: restarting it would undo the user's
// pause.
TEST(DLPoolRerank, OnlyALookingDownloadLosesItsState) {
    TestPool pool;
    pool.add("a", 3, State::Highest);
    FakeDownload* b = pool.add("b", 3, State::Downloading);
    FakeDownload* c = pool.add("c", 3, State::Paused);
    pool.rerank();
    EXPECT_EQ(b->state, State::Downloading);
    EXPECT_EQ(c->state, State::Paused);
    Log restarted;
    for (const std::string& line : pool.log)
        if (line.find("setDownloadingState") != std::string::npos) restarted.push_back(line);
    EXPECT_EQ(restarted, Log{"b setDownloadingState"});
}

// Both start at 1, so the rerank picks a, the first in the list, and raises it to 3. Giving b
// priority 3 then lowers a to 2 and sorts again, which puts b in front and makes it the highest.
TEST(DLPoolRerank, SettingHighestByHandLowersThePreviousOneWithoutChangingItsState) {
    TestPool pool;
    FakeDownload* a = pool.add("a", 1, State::Queued);
    FakeDownload* b = pool.add("b", 1, State::Queued);
    pool.rerank();
    EXPECT_EQ(a->state, State::Highest);
    EXPECT_EQ(a->priority, 3);

    pool.setPriority(b, 3);
    EXPECT_EQ(a->priority, 2);
    EXPECT_EQ(a->state, State::Highest);  // the state stays; its own end lowers it
    EXPECT_EQ(b->priority, 3);
    EXPECT_EQ(b->state, State::Highest);
    EXPECT_EQ(pool.order(), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(pool.partners.highest, b);
}

TEST(DLPoolRerank, PrioritiesOutsideTheFourAreIgnored) {
    // The accepted range is 0 to 3; -1 and 4 lie just outside it. An ignored value must not cause
    // a rerank either, which the partner manager's call count shows.
    const int bad[] = {-1, 4, 100};
    for (int p : bad) {
        TestPool pool;
        FakeDownload* a = pool.add("a", 1, State::Paused);
        pool.setPriority(a, p);
        EXPECT_EQ(a->priority, 1) << p;
        EXPECT_EQ(pool.partners.calls, 0) << p;
    }
    TestPool pool;
    pool.setPriority(nullptr, 2);
    EXPECT_EQ(pool.partners.calls, 0);
}

TEST(DLPoolRerank, LessRanksHigherPriorityFirstAndNullLast) {
    TestPool pool;
    // These two live on the stack, have no log and are never listed, so no reference to them is
    // ever dropped.
    FakeDownload low("l", nullptr), high("h", nullptr);
    low.priority = 0;
    high.priority = 2;
    EXPECT_TRUE(pool.less(&high, &low));
    EXPECT_FALSE(pool.less(&low, &high));
    // A download must not rank before itself: sorting needs a strict order, and equal priorities
    // have to compare as false both ways.
    EXPECT_FALSE(pool.less(&low, &low));
    EXPECT_TRUE(pool.less(&low, nullptr));
    EXPECT_FALSE(pool.less(nullptr, &low));
}

// ---- starting downloads and the refusals ----

struct StartCase {
    const char* what;
    bool listed;      // a download of the same file is listed
    bool shared;      // the file is shared
    bool createOk;
    // The complete text expected on the console. When the partial file can't be made,
    // "Downloading" has already been printed.
    const char* shown;
    int listedAfter;
    int deletedAfter;
};

TEST(DLPoolStart, RefusesDuplicatesAndSharedFiles) {
    const StartCase cases[] = {
        {"a new file", false, false, true, "Downloading: song.mp3\n", 1, 0},
        {"already downloading", true, false, true, "You are already downloading song.mp3.\n", 1, 0},
        {"already shared", false, true, true, "You already have song.mp3.\n", 0, 0},
        {"both: the download is named first", true, true, true, "You are already downloading song.mp3.\n", 1, 0},
        {"the partial file can't be made", false, false, false, "Downloading: song.mp3\n", 0, 1},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.what);
        CaptureUI ui;
        TestPool pool;
        FileList shared;
        pool.setSharedFiles(&shared);
        pool.createOk = c.createOk;
        std::unique_ptr<FileMeta> record(fileRecord("song.mp3", 1000, 's'));
        if (c.listed) {
            FakeDownload* old = pool.add("old", 1, State::Queued);
            // The listed download keeps the name "old" and gets only the record's hash, so the
            // duplicate can be recognised by its hash alone.
            old->hash.copy(record->getFileHash());
        }
        // Has another name but the same first byte, so it is the same file to the pool.
        if (c.shared) shared.add(fileRecord("other name", 1000, 's'));
        pool.startDownload(record.get());
        EXPECT_EQ(ui.shown(), c.shown);
        EXPECT_EQ(pool.getDownloadList()->count(), c.listedAfter);
        EXPECT_EQ(pool.deleted, c.deletedAfter);
        bool refused = c.listed || c.shared;
        // A refusal must come before a download is made at all, so nothing has to be undone.
        EXPECT_EQ(pool.made.size(), refused ? 0u : 1u);
        // A started download is ranked at once; a refusal changes nothing.
        EXPECT_EQ(pool.partners.calls, !refused && c.createOk ? 1 : 0);
        if (!refused && c.createOk) {
            // Only the list's reference is left; whatever the start held while it worked has been
            // given back.
            EXPECT_EQ(pool.made[0]->refCount(), 1);
        }
        shared.deleteAll();
    }
}

TEST(DLPoolStart, WithoutADownloadMakerNothingIsListed) {
    CaptureUI ui;
    TestPool pool;
    // newDownload now returns null, which the pool must take as nothing to list. The null record
    // below has to end the same way.
    pool.makeDownloads = false;
    std::unique_ptr<FileMeta> record(fileRecord("a", 10, 'a'));
    pool.startDownload(record.get());
    pool.startDownload(nullptr);
    EXPECT_EQ(pool.getDownloadList()->count(), 0);
}

TEST(DLPoolStart, FindDownloadAddsAReferenceForTheCaller) {
    TestPool pool;
    FakeDownload* a = pool.add("ab", 1, State::Queued);
    pool.add("cd", 1, State::Queued);
    // The listed download already has one reference, so the count becomes 2, and the caller has to
    // release its own or the download is never freed.
    Download* found = pool.findDownload(a->hash);
    ASSERT_EQ(found, a);
    EXPECT_EQ(a->refCount(), 2);
    found->release();
    UniqueID missing;
    EXPECT_EQ(pool.findDownload(missing), nullptr);
}

// ---- the connection gate ----

struct GateCase {
    const char* what;
    // How many times transferStarted is called before the gate is computed.
    int transferring;
    double limit;     // KB/s, 0 = unlimited
    double current;
    double average;
    double line;
    bool open;
};

TEST(DLPoolGate, OpensOnHeadroomOrWhenAtMostOneSourceTransfers) {
    // The gate compares the headroom, limit minus current rate, with a threshold that behaves like
    // a tenth of the limit but at least 0.5. Limit 100 needs 10, so rate 90 opens it and 95 does
    // not; limit 3 needs 0.5, so 2.5 opens it and 2.6 does not. Without a limit the larger of
    // average and line speed takes its place: with 50 the rate 45 passes and 46 fails. With at
    // most one transferring source it opens regardless.
    const GateCase cases[] = {
        {"limit 100, rate 95: headroom 5 below 10", 2, 100, 95, 0, 0, false},
        {"limit 100, rate 90: headroom 10 is enough", 2, 100, 90, 0, 0, true},
        {"one transferring source opens it whatever the rate", 1, 100, 99, 0, 0, true},
        {"no transferring source", 0, 100, 1000, 0, 0, true},
        {"unlimited, no line, average 0: two sources close it", 2, 0, 0, 0, 0, false},
        {"unlimited, no line, average 0: one source", 1, 0, 0, 0, 0, true},
        {"the threshold is at least 0.5: headroom 0.4", 2, 3, 2.6, 0, 0, false},
        {"the threshold is at least 0.5: headroom 0.5", 2, 3, 2.5, 0, 0, true},
        {"unlimited: the average rate is the limit", 2, 0, 45, 50, 0, true},
        {"unlimited: a larger line speed counts", 2, 0, 45, 10, 50, true},
        {"unlimited: a smaller line speed does not", 2, 0, 45, 50, 10, true},
        {"unlimited: average 50 with rate 46", 2, 0, 46, 50, 10, false},
    };
    // Set up once around all the cases; each case writes all four values anew, so none inherits
    // from the one before.
    OptionsGuard guard;
    for (const GateCase& c : cases) {
        SCOPED_TRACE(c.what);
        TestPool pool;
        for (int i = 0; i < c.transferring; i++) pool.transferStarted();
        g_coreOptions.setDownloadLimit(c.limit);
        g_coreOptions.currentDownRate = c.current;
        g_coreOptions.averageDownRate = c.average;
        g_coreOptions.lineSpeed = c.line;
        // mayConnect answers from the result computed here, so the rates and limits must be in
        // place before this call.
        pool.updateGate();
        EXPECT_EQ(pool.mayConnect(), c.open);
    }
}

TEST(DLPoolGate, OneConnectionStartPerPassAndNoneWithin500ms) {
    OptionsGuard guard;
    // With no limit and no transferring source the bandwidth side stays open, so the answers below
    // depend only on the time since the last start.
    g_coreOptions.setDownloadLimit(0);
    TestPool pool;
    EXPECT_TRUE(pool.mayConnect());
    pool.noteConnectStart();
    EXPECT_FALSE(pool.mayConnect());  // a second source in the same pass waits

    struct Step {
        int elapsed;
        bool open;
    };
    // The times add up from the start of the connection: 0, 250, 499, 500 and 10500 ms. The gate
    // opens at exactly 500 and then stays open.
    const Step steps[] = {{0, false}, {250, false}, {249, false}, {1, true}, {10000, true}};
    for (const Step& s : steps) {
        pool.tick(s.elapsed);
        EXPECT_EQ(pool.mayConnect(), s.open) << "after " << s.elapsed;
    }
    // A new start begins the wait again, however long the gate was open before.
    pool.noteConnectStart();
    pool.tick(499);
    EXPECT_FALSE(pool.mayConnect());
}

TEST(DLPoolGate, TransferringCountIsKeptBySources) {
    TestPool pool;
    pool.transferStarted();
    pool.transferStarted();
    pool.transferEnded();
    EXPECT_EQ(pool.getTransferringSources(), 1);
}

// ---- the pass: rates, disk check, saving ----

TEST(DLPoolTick, SumsRatesAndRaisesTheAverage) {
    OptionsGuard guard;
    TestPool pool;
    pool.add("a", 1, State::Downloading)->rate = 3.5;
    pool.add("b", 1, State::Downloading)->rate = 1.5;
    // The rates add up to 3.5 + 1.5 = 5, which lies above this average and so replaces it. The 8
    // set further down is above 5 and stays: a pass can raise the average but not lower it.
    g_coreOptions.averageDownRate = 2;
    pool.tick(10);
    EXPECT_DOUBLE_EQ(g_coreOptions.currentDownRate, 5.0);
    EXPECT_DOUBLE_EQ(g_coreOptions.averageDownRate, 5.0);
    g_coreOptions.averageDownRate = 8;
    pool.tick(10);
    EXPECT_DOUBLE_EQ(g_coreOptions.averageDownRate, 8.0);
    EXPECT_FALSE(pool.run(10));  // the pool never reports work
}

TEST(DLPoolTick, ChecksTheDiskAtOnceAndThenEveryMinute) {
    struct Case {
        uint64_t reserve;
        const char* verdict;
    };
    const Case cases[] = {{0, "diskOk"}, {UINT64_MAX, "diskFull"}};
    for (const Case& c : cases) {
        TestPool pool;
        pool.options.reserve = c.reserve;
        pool.add("a", 1, State::Queued);
        // Counts the verdicts of the expected kind in the log, where every pass also leaves a
        // "tick" line.
        auto checks = [&] {
            int n = 0;
            for (const std::string& l : pool.log) n += l == std::string("a ") + c.verdict;
            return n;
        };
        // The first pass checks the disk whatever time it reports, and the minute is counted from
        // there: 59999 ms are not enough, and one more makes 60000.
        pool.tick(5);
        EXPECT_EQ(checks(), 1);
        pool.tick(59999);
        EXPECT_EQ(checks(), 1);
        pool.tick(1);
        EXPECT_EQ(checks(), 2);
    }
}

TEST(DLPoolTick, ALowDiskIsToldOnceUntilThereIsRoomAgain) {
    CaptureUI ui;
    TestPool pool;
    pool.options.reserve = UINT64_MAX;
    pool.add("a", 1, State::Queued);
    // Called directly instead of through tick, so the minute between checks plays no part here.
    pool.checkDiskSpace();
    pool.checkDiskSpace();
    EXPECT_EQ(ui.shown().find("Not enough free space in "), 0u) << ui.shown();
    EXPECT_NE(ui.shown().find("kept free): downloads wait.\n"), std::string::npos) << ui.shown();
    // The length with a single message. That message begins at position 0, so a search from
    // position 1 finds something only if it was printed a second time.
    size_t once = ui.shown().size();
    EXPECT_EQ(ui.shown().find("Not enough", 1), std::string::npos);
    // Room again, then low again: told again.
    pool.options.reserve = 0;
    pool.checkDiskSpace();
    // Finding room again prints nothing; it only makes the next shortage worth telling.
    EXPECT_EQ(ui.shown().size(), once);
    pool.options.reserve = UINT64_MAX;
    pool.checkDiskSpace();
    EXPECT_NE(ui.shown().find("Not enough", 1), std::string::npos);
}

TEST(DLPoolTick, SavesEveryRecordEveryFiveMinutes) {
    CaptureUI ui;
    // The "Saving downloads." text goes to the verbose output, which is captured only when this is
    // on.
    ui.setVerbose(true);
    TestPool pool;
    FakeDownload* a = pool.add("a", 1, State::Downloading);
    FakeDownload* b = pool.add("b", 1, State::ErrorLoading);
    FakeDownload* none = pool.add("c", 1, State::Queued);
    // Has no partial file and must be passed over, without keeping the others from being saved.
    none->hasPartial = false;
    // One millisecond short of five minutes; the next pass reaches 300000 ms and saves. Even a
    // download that failed to load gets its record written.
    pool.tick(299999);
    EXPECT_EQ(a->partial.saves, 0);
    pool.tick(1);
    EXPECT_EQ(a->partial.saves, 1);
    EXPECT_EQ(b->partial.saves, 1);
    EXPECT_NE(ui.verbose.find("Saving downloads.\n"), std::string::npos);
    // The time starts again from the save, so a second full five minutes are needed.
    pool.tick(299999);
    EXPECT_EQ(a->partial.saves, 1);
    pool.tick(1);
    EXPECT_EQ(a->partial.saves, 2);
    // The record reads the download's state, which the hash and completion
    // threads replace under the download's lock.
    EXPECT_EQ(a->partial.savesUnderLock, 2);
    EXPECT_EQ(b->partial.savesUnderLock, 2);
}

// ---- events and slot messages ----

// A connection the client pool knows; its queued packets can be read back.
class SlotPeer : public Peer {
public:
    SlotPeer() : Peer(0x0100007F, 4662, true) {}
    // Walks the send queue under its guard. Close packets and those with nothing after the header
    // carry no opcode and are left out. The cast to unsigned char keeps opcodes above 127 from
    // turning negative.
    std::vector<int> queuedOpcodes() {
        std::vector<int> out;
        LLsafe::Guard queue(sendQueue);
        for (LLNode* n = nullptr; void* p = queue.next(n);) {
            TCPPacket* packet = static_cast<TCPPacket*>(p);
            if (!packet->isClose() && packet->getSize() > TCPPacket::HEADER_SIZE)
                out.push_back(static_cast<unsigned char>(packet->data()[TCPPacket::HEADER_SIZE]));
        }
        return out;
    }
};

TEST(DLPoolEvents, PeerEventsReachEveryDownloadInListOrder) {
    TestPool pool;
    pool.add("a", 1, State::Queued);
    pool.add("b", 1, State::Paused);
    Peer* peer = reinterpret_cast<Peer*>(0x10);  // only passed on
    pool.newPeer(peer);
    pool.peerGone(peer);
    pool.connectFailed(0x04030201, 4662);
    pool.callbackFailed(7, 42);
    // Without a peer there is no user to remember a rank for, but the downloads are still told.
    pool.queueRank(nullptr, 12);
    EXPECT_EQ(pool.log, (Log{"a newPeer", "b newPeer", "a peerGone", "b peerGone",
                             "a connectFailed 67305985:4662", "b connectFailed 67305985:4662",
                             "a callbackFailed 7/42", "b callbackFailed 7/42",
                             "a placeInQueue 12", "b placeInQueue 12"}));
}

TEST(DLPoolEvents, NoSlotStopsAtTheFirstDownloadThatHandlesIt) {
    struct Case {
        std::vector<bool> handles;
        Log expected;
    };
    // In the first case b handles the event, so c is never asked although it would have handled it
    // too.
    const Case cases[] = {
        {{false, true, true}, {"a queued", "b queued"}},
        {{false, false, false}, {"a queued", "b queued", "c queued"}},
        {{true, true, true}, {"a queued"}},
    };
    for (const Case& c : cases) {
        TestPool pool;
        char name = 'a';
        for (bool h : c.handles) pool.add(std::string(1, name++), 1, State::Downloading)->handlesQueued = h;
        pool.noSlot(nullptr);
        EXPECT_EQ(pool.log, c.expected);
    }
}

TEST(DLPoolEvents, QueueRankIsRememberedForTheUser) {
    TestPool pool;
    SlotPeer peer;
    pool.queueRank(&peer, 33);
    // Besides passing the rank to the downloads, the pool hands it to the source list, once per
    // message.
    EXPECT_EQ(pool.sources.ranks, std::vector<int>{33});
}

TEST(DLPoolEvents, SourcesGoOnlyToTheDownloadOfTheirFile) {
    TestPool pool;
    FakeDownload* a = pool.add("ab", 1, State::Queued);
    FakeDownload* c = pool.add("cd", 1, State::Queued);
    // The file is found by its hash, and a hash that no download has is dropped without a word.
    pool.addSource(c->hash, nullptr, nullptr);
    pool.addSourceUrl(a->hash, "bcp://1.2.3.4:4662");
    UniqueID other;
    pool.addSource(other, nullptr, nullptr);
    pool.addSourceUrl(other, "http://x/");
    EXPECT_EQ(pool.log, (Log{"cd addSource", "ab addSourceUrl bcp://1.2.3.4:4662"}));
    // The lookup takes a reference for the time of the call; a count of 1 shows it was given back.
    EXPECT_EQ(a->refCount(), 1);
    EXPECT_EQ(c->refCount(), 1);
}

struct SlotCase {
    const char* what;
    // Whether the client pool still knows the connection when the message arrives.
    bool registered;
    std::vector<bool> takes;
    Log calls;
    bool cancelled;
};

TEST(DLPoolEvents, AGrantedSlotGoesToTheFirstTakerOrIsCancelled) {
    const SlotCase cases[] = {
        {"the second download takes it", true, {false, true, true}, {"a openSlot", "b openSlot"}, false},
        {"nobody takes it", true, {false, false}, {"a openSlot", "b openSlot"}, true},
        {"no download at all", true, {}, {}, true},
        {"a connection that left the client pool", false, {true}, {}, false},
    };
    for (const SlotCase& c : cases) {
        SCOPED_TRACE(c.what);
        TestPool pool;
        char name = 'a';
        for (bool t : c.takes) pool.add(std::string(1, name++), 1, State::Downloading)->takesSlot = t;
        SlotPeer peer;
        // A connection that isn't registered may already be gone, so the pool must not touch it:
        // no download is asked and, as the count below shows, not even its reference is dropped.
        if (c.registered) g_clientPool.addPeer(&peer);
        peer.addRef("slot open");  // the reference the pool drops
        pool.openSlot(&peer);
        EXPECT_EQ(pool.log, c.calls);
        EXPECT_EQ(peer.getRefCount(), c.registered ? 0 : 1);
        // A slot nobody wants is given back by a cancel packet, and the connection is also taken
        // out of the source list.
        EXPECT_EQ(peer.queuedOpcodes(), c.cancelled ? std::vector<int>{ICLT_CANCEL_TRANSFER} : std::vector<int>{});
        EXPECT_EQ(pool.sources.removed.size(), c.cancelled ? 1u : 0u);
    }
}

// ---- ending and shutting down ----

TEST(DLPoolEnd, RemovesReleasesAndReranks) {
    // Messages left by earlier tests would spoil the count of pending ones below.
    drainMessages();
    FakeTransferUI ui;
    DownloadEvents* previous = g_downloadEvents;
    // The global points to a local object, so it must be set back before the test ends. The inner
    // block makes sure the pool is destroyed while this one is still in place.
    g_downloadEvents = &ui;
    {
        TestPool pool;
        FakeDownload* a = pool.add("a", 1, State::Done);
        pool.add("b", 1, State::Queued);
        pool.endDownload(a);
        EXPECT_EQ(pool.order(), std::vector<std::string>{"b"});
        EXPECT_EQ(pool.deleted, 1);
        // Only addresses are compared. The download was destroyed when the pool dropped its last
        // reference, so neither the test nor the second endDownload may look inside it.
        EXPECT_EQ(ui.removed, std::vector<Download*>{a});
        // The flag 0 lets uploads of that file go on again.
        EXPECT_EQ(pool.uploads.calls, Log{"a 0"});
        EXPECT_EQ(g_messageQ.pending(), 1);
        EXPECT_EQ(pool.partners.calls, 1);

        // A second end (or a download never listed) changes nothing.
        pool.endDownload(a);
        pool.endDownload(nullptr);
        FakeDownload stray("s", nullptr);
        pool.endDownload(&stray);
        // Neither the repeated end, nor null, nor the download that was never listed has released,
        // announced or posted anything more.
        EXPECT_EQ(pool.deleted, 1);
        EXPECT_EQ(ui.removed.size(), 1u);
        EXPECT_EQ(g_messageQ.pending(), 1);
    }
    g_downloadEvents = previous;
    drainMessages();
}

// An end message names its download by the serial it got on joining the pool,
// never by address: an end that arrives after the download has gone ends
// nothing, whatever took its place.
TEST(DLPoolEnd, AnEndMessageNamesItsDownloadBySerial) {
    drainMessages();
    CaptureUI ui;
    TestPool pool;
    std::unique_ptr<FileMeta> first(fileRecord("one.bin", 1000, '1'));
    std::unique_ptr<FileMeta> second(fileRecord("two.bin", 1000, '2'));
    pool.startDownload(first.get());
    pool.startDownload(second.get());
    ASSERT_EQ(pool.made.size(), 2u);
    Download* one = pool.made[0];
    Download* two = pool.made[1];
    // A serial of 0 would be hard to tell from no serial at all, since a null token has to find
    // nothing.
    EXPECT_NE(one->getSerial(), 0u);
    EXPECT_NE(one->getSerial(), two->getSerial());
    // Taken while the download is still there, as for a message that is posted now and handled
    // later.
    void* token = one->messageToken();
    ASSERT_EQ(pool.fromMessageToken(token), one);
    pool.endDownload(pool.fromMessageToken(token));
    EXPECT_EQ(pool.deleted, 1);
    // The token outlives its download and now leads nowhere, so a late end message can't hit
    // another one; the second download is still found by its own.
    EXPECT_EQ(pool.fromMessageToken(token), nullptr);
    EXPECT_EQ(pool.fromMessageToken(two->messageToken()), two);
    EXPECT_EQ(pool.fromMessageToken(nullptr), nullptr);
    drainMessages();
}

TEST(DLPoolEnd, ShutdownSavesAndReleasesEveryDownload) {
    TestPool pool;
    pool.add("a", 1, State::Queued);
    FakeDownload* b = pool.add("b", 1, State::Paused);
    b->addRef();  // another holder keeps it alive
    pool.shutdown();
    EXPECT_EQ(pool.log, (Log{"a save", "b save"}));
    EXPECT_EQ(pool.getDownloadList()->count(), 0);
    // The pool drops one reference per download. That was the last one for a, while b stays until
    // the other holder releases it below.
    EXPECT_EQ(pool.deleted, 1);
    b->release();
    EXPECT_EQ(pool.deleted, 2);
}

TEST(DLPoolEnd, SharedEntriesAreRegisteredAgain) {
    TestPool pool;
    FakeDownload* a = pool.add("a", 1, State::Queued);
    // Has no partial file to register and must be skipped.
    pool.add("b", 1, State::Queued)->hasPartial = false;
    pool.updateSharedEntries();
    EXPECT_EQ(a->partial.updates, 1);
}

TEST(DLPoolEnd, DumpListsIndexNameAndPriority) {
    CaptureUI ui;
    TestPool pool;
    pool.add("a", 1, State::Queued);
    pool.add("b", 3, State::Highest);
    pool.dump();
    EXPECT_EQ(ui.printed, "\nDLPool:");
    // The rows follow the list as it stands: b has the higher priority but comes second, because
    // dump doesn't sort.
    EXPECT_EQ(ui.lines, "0) a 1\n1) b 3\n");
}

// ---- records and the temp directory ----

class TempDir {
public:
    TempDir() {
        // mkdtemp writes the final name into this array, so it can't be a constant string.
        char pattern[] = "/tmp/dlpool_test_XXXXXX";
        const char* made = mkdtemp(pattern);
        path = made ? made : "";
    }
    // Removes the whole tree, including the directories the pool made and the files it moved or
    // renamed.
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The ASSERT macros return from the function they stand in, which is why this one returns nothing.
// A failure ends the writing and marks the test as failed, but the caller goes on.
void writeBytes(const std::string& path, const std::string& bytes) {
    zq_safe_file out(path.c_str(), ZQ_WRITE | ZQ_TRUNCATE);
    ASSERT_NE(out.getFile(), nullptr);
    out.getFile()->write(bytes.data(), static_cast<int>(bytes.size()));
    ASSERT_TRUE(out.commit());
}

// A record as the partial file writes it: the version byte and the file record.
std::string recordBytes(int version, FileMeta& record) {
    zq_ram_file_class out(nullptr, 0, 256);
    out.write_8(static_cast<uint8_t>(version));
    EXPECT_TRUE(record.toDisk(&out));
    std::string bytes(out.buffer(), static_cast<size_t>(out.size()));
    // The bytes were copied into the string above, so the memory file's buffer can go; it has to
    // be freed with zq_free.
    zq_free(out.buffer());
    return bytes;
}

void writeRecord(const std::string& path, int version, const char* name, uint32_t size, unsigned char first) {
    std::unique_ptr<FileMeta> record(fileRecord(name, size, first));
    writeBytes(path, recordBytes(version, *record));
}

TEST(DLPoolRecords, ReadsWhatWasWrittenAndFailsCleanlyOnEveryCut) {
    std::unique_ptr<FileMeta> record(fileRecord("movie.avi", 20000000, 'm'));
    std::string whole = recordBytes(DLPool::DIRECTORY_RECORD, *record);
    // Runs from no bytes at all up to and including the full length. Each shorter piece must give
    // -1, so a record cut anywhere can't pass for a complete one.
    for (size_t cut = 0; cut <= whole.size(); cut++) {
        std::string bytes = whole.substr(0, cut);
        // Reads straight from the string's memory, so the string has to live as long as the file
        // object.
        zq_ram_file_class in(bytes.data(), static_cast<int>(bytes.size()), 0);
        FileMeta read;
        int version = DLPool::readRecord(&in, read);
        if (cut == whole.size()) {
            EXPECT_EQ(version, DLPool::DIRECTORY_RECORD);
            EXPECT_STREQ(read.getName(), "movie.avi");
            EXPECT_EQ(read.getSize(), 20000000u);
            EXPECT_TRUE(read.getFileHash() == record->getFileHash());
        } else {
            EXPECT_EQ(version, -1) << "cut at " << cut;
        }
    }
}

TEST(DLPoolRecords, LeadingNumber) {
    struct Case {
        const char* name;
        int number;
    };
    // 2147483647 is the largest int; one more gives 0, like a name without leading digits. A
    // result of 0 therefore means no usable number, which is why directory records numbered 0 are
    // skipped on loading.
    const Case cases[] = {{"12.part.met", 12}, {"7", 7}, {"0.met", 0},    {"x1.met", 0},
                          {"", 0},             {"2147483647.met", 2147483647}, {"2147483648.met", 0},
                          {"99999999999999999999.met", 0}, {nullptr, 0}};
    for (const Case& c : cases) EXPECT_EQ(DLPool::leadingNumber(c.name), c.number) << (c.name ? c.name : "null");
}

TEST(DLPoolLoad, AnUnlistableDirectoryIsReported) {
    CaptureUI ui;
    TestPool pool;
    TempDir dir;
    pool.loadDownloads((dir / "missing").c_str());
    EXPECT_EQ(ui.lines, "Couldn't load partials: " + (dir / "missing") + "\n");
    // The downloads are ranked even if the directory couldn't be read, so the partner manager is
    // told once that there is none.
    EXPECT_EQ(pool.partners.calls, 1);
    EXPECT_EQ(pool.made.size(), 0u);
}

TEST(DLPoolLoad, ResumesSingleFileRecordsWithTheirDataName) {
    CaptureUI ui;
    TestPool pool;
    TempDir dir;
    writeRecord(dir / "5.part.met", DLPool::SINGLE_FILE_RECORD, "song.mp3", 1000, 's');
    pool.loadDownloads(dir.path.c_str());
    ASSERT_EQ(pool.made.size(), 1u);
    FakeDownload* d = pool.made[0];
    EXPECT_EQ(d->number, 0);
    // The data name is the record's file name without its last ending: "5.part.met" belongs to
    // "5.part". Single-file records are loaded with number 0, not with the 5.
    EXPECT_EQ(d->tempName, "5.part");
    EXPECT_EQ(d->name, "song.mp3");
    EXPECT_EQ(d->recordPath, dir / "5.part.met");
    EXPECT_EQ(pool.getDownloadList()->count(), 1);
    EXPECT_EQ(pool.partners.calls, 1);
}

TEST(DLPoolLoad, AFlatDirectoryRecordMovesIntoADirectoryOfItsOwnAndIsResumed) {
    CaptureUI ui;
    TestPool pool;
    TempDir dir;
    ASSERT_TRUE(zq_mkdir((dir / "a").c_str()));  // the plain name is taken
    // Two full parts of 9728000 bytes and 5 bytes more make three parts, which are the three files
    // written next.
    writeRecord(dir / "3.part.met", DLPool::DIRECTORY_RECORD, "a", 2 * 9728000 + 5, 'a');
    writeBytes(dir / "3.1.part", "one");
    writeBytes(dir / "3.2.part", "two");
    writeBytes(dir / "3.3.part", "three");
    // Its number is 4, so it belongs to another download and must stay when those numbered 3 move.
    writeBytes(dir / "4.1.part", "other download");
    pool.loadDownloads(dir.path.c_str());

    // The directory is named after the record; as "a" exists already, the next name tried is "a1".
    EXPECT_TRUE(exists(dir / "a1/3.part.met"));
    EXPECT_FALSE(exists(dir / "3.part.met"));
    for (const char* part : {"3.1.part", "3.2.part", "3.3.part"}) {
        EXPECT_TRUE(exists(dir / "a1" + "/" + part)) << part;
        EXPECT_FALSE(exists(dir / part)) << part;
    }
    EXPECT_TRUE(exists(dir / "4.1.part"));
    ASSERT_EQ(pool.made.size(), 1u);
    // The number comes from the leading digits of "3.part.met", and the path is the one after the
    // move.
    EXPECT_EQ(pool.made[0]->number, 3);
    EXPECT_EQ(pool.made[0]->recordPath, dir / "a1/3.part.met");
}

TEST(DLPoolLoad, ARecordNameCannotLeaveTheTempDirectory) {
    CaptureUI ui;
    TestPool pool;
    TempDir dir;
    // The pool gets a directory one level down, so a name with ".." would come out in dir, where
    // the test can see it.
    ASSERT_TRUE(zq_mkdir((dir / "temp").c_str()));
    std::string temp = dir / "temp";
    writeRecord(temp + "/2.part.met", DLPool::DIRECTORY_RECORD, "../escaped", 100, 'e');
    writeRecord(temp + "/3.part.met", DLPool::DIRECTORY_RECORD, "..", 100, 'f');
    pool.loadDownloads(temp.c_str());
    EXPECT_FALSE(exists(dir / "escaped"));
    // The leading "../" is dropped from the first name, and ".." alone becomes two underscores.
    // Both downloads are still resumed, under the changed names.
    EXPECT_TRUE(exists(temp + "/escaped/2.part.met"));
    EXPECT_TRUE(exists(temp + "/__/3.part.met"));
    EXPECT_EQ(pool.made.size(), 2u);
}

TEST(DLPoolLoad, AFlatRecordWithNoFreeDirectoryNameStaysWhereItIs) {
    CaptureUI ui;
    TestPool pool;
    TempDir dir;
    // Every name the move may try is taken (by plain files, so no directory can be made).
    for (int i = 0; i <= DLPool::MAX_DIRECTORY_TRIES; i++) {
        // The first round takes the plain name "a", the later ones "a1", "a2" and so on up to the
        // last number the pool may try.
        std::FILE* f = std::fopen((dir / ("a" + (i ? std::to_string(i) : std::string()))).c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    writeRecord(dir / "3.part.met", DLPool::DIRECTORY_RECORD, "a", 100, 'a');
    writeBytes(dir / "3.1.part", "data");
    pool.loadDownloads(dir.path.c_str());
    EXPECT_TRUE(exists(dir / "3.part.met"));
    EXPECT_TRUE(exists(dir / "3.1.part"));
    // Without a directory of its own the download isn't resumed, but its record and data are
    // untouched for a later start.
    EXPECT_EQ(pool.made.size(), 0u);
}

TEST(DLPoolLoad, APartThatCannotFollowItsRecordIsReportedAndNothingMoves) {
    // The temp directory lies so deep that the record's new name still fits
    // within the longest path but a part's longer one does not.
    CaptureUI ui;
    TestPool pool;
    TempDir dir;
    const std::string name(100, 'n');
    std::string temp = dir.path;
    // new record: temp/name/3.met; new part: temp/name/3.1.part; the limit
    // counts the terminating zero.
    const size_t limit = PATH_MAX - 1, depthWanted = limit - name.size() - 1 - 7;
    while (temp.size() + 201 < depthWanted) {
        // Each round adds 201 characters, a slash and 200 letters. The last directory below makes
        // up the exact difference, which keeps each single name short enough for the file system.
        temp += "/" + std::string(200, 'd');
        ASSERT_TRUE(zq_mkdir(temp.c_str())) << temp.size();
    }
    temp += "/" + std::string(depthWanted - temp.size() - 1, 'e');
    ASSERT_TRUE(zq_mkdir(temp.c_str()));
    // With a PATH_MAX of 4096 the limit is 4095 and temp is 3987 long. The new record path takes
    // 3987 + 1 + 100 + 6 = 4094 and fits, while the part needs three characters more, 4097, and
    // doesn't.
    ASSERT_LE(temp.size() + 1 + name.size() + 6, limit);
    ASSERT_GT(temp.size() + 1 + name.size() + 9, limit);
    // The size calls for several parts, so the pool has to move part files along with the record.
    writeRecord(temp + "/3.met", DLPool::DIRECTORY_RECORD, name.c_str(), 2 * 9728000 + 5, 'a');
    writeBytes(temp + "/3.1.part", "one");
    pool.loadDownloads(temp.c_str());
    // (A line this long is cut by the console's line length.)
    EXPECT_NE(ui.lines.find("Couldn't move " + temp + "/3.1.part to " + temp.substr(0, 40)), std::string::npos)
        << ui.lines;
    // Everything where it was, nothing resumed with a part missing.
    EXPECT_TRUE(exists(temp + "/3.met"));
    EXPECT_TRUE(exists(temp + "/3.1.part"));
    // The directory made for the move has to be gone again, or the next start would find its name
    // taken.
    EXPECT_FALSE(exists(temp + "/" + name));
    EXPECT_EQ(pool.made.size(), 0u);
}

struct SkipCase {
    const char* what;
    const char* file;   // relative to the temp directory
    std::string bytes;  // empty: a record of the given version
    // A value below 0 means that bytes is written as it stands; any other value makes a complete
    // record of that version.
    int version;
};

TEST(DLPoolLoad, RecordsThatCannotBeResumedAreSkippedAndNamed) {
    std::unique_ptr<FileMeta> record(fileRecord("x", 100, 'x'));
    // A complete record from which the damaged ones are made: one loses its last three bytes,
    // another gets a different first byte.
    std::string good = recordBytes(DLPool::SINGLE_FILE_RECORD, *record);
    const SkipCase cases[] = {
        {"an empty file", "1.part.met", std::string("\0", 0), -1},
        {"only the version byte", "1.part.met", std::string("\xE0", 1), -1},
        {"a record cut short", "1.part.met", good.substr(0, good.size() - 3), -1},
        {"an unknown version", "1.part.met", "\x07" + good.substr(1), -1},
        {"not a .met file", "1.part.met.bak", "", DLPool::SINGLE_FILE_RECORD},
        {"a single-file record in a sub-directory", "sub/1.part.met", "", DLPool::SINGLE_FILE_RECORD},
        {"a directory record with no number", "sub/x.part.met", "", DLPool::DIRECTORY_RECORD},
        {"a directory record numbered 0", "sub/0.part.met", "", DLPool::DIRECTORY_RECORD},
        {"a flat directory record with no number", "x.part.met", "", DLPool::DIRECTORY_RECORD},
    };
    for (const SkipCase& c : cases) {
        SCOPED_TRACE(c.what);
        CaptureUI ui;
        TestPool pool;
        TempDir dir;
        ASSERT_TRUE(zq_mkdir((dir / "sub").c_str()));
        if (c.version < 0) writeBytes(dir / c.file, c.bytes);
        else writeRecord(dir / c.file, c.version, "x", 100, 'x');
        pool.loadDownloads(dir.path.c_str());
        EXPECT_EQ(pool.made.size(), 0u);
        // A download record that can't be read (or is empty) is kept aside under
        // a new name, named with it in one line; other files say nothing and stay.
        // An empty record is one by its name: it names no data either.
        bool empty = c.version < 0 && c.bytes.empty();
        // Cases that write a complete record leave bytes empty and have a version, so they don't
        // count as ours here. The record starting with 0x07 isn't ours either, and has to stay
        // where it is.
        bool ours = empty || (c.bytes.size() > 0 && (c.bytes[0] == '\xE0' || c.bytes[0] == '\xE1'));
        if (ours) {
            std::string kind = empty ? "empty download record" : "damaged download record";
            // Only the beginning and the end of the message are compared; whatever stands between
            // them is left open.
            EXPECT_EQ(ui.lines.rfind("ERROR: " + (dir / c.file) + " can't be read whole; kept aside as " +
                                         (dir / c.file) + ".damaged; " + kind,
                                     0),
                      0u)
                << ui.lines;
            EXPECT_NE(ui.lines.find("; its data is left in the temp directory\n"), std::string::npos);
            EXPECT_FALSE(exists(dir / c.file));
            EXPECT_TRUE(exists(dir / c.file + ".damaged"));
        } else {
            EXPECT_EQ(ui.lines, "");
            EXPECT_TRUE(exists(dir / c.file));  // nothing was moved
        }
    }
}

TEST(DLPoolLoad, TheSameFileTwiceIsResumedOnce) {
    CaptureUI ui;
    TestPool pool;
    TempDir dir;
    writeRecord(dir / "1.part.met", DLPool::SINGLE_FILE_RECORD, "twice", 100, 't');
    // Same first byte, so the same hash as the first record. The second one read is refused like
    // any duplicate, before a download is made; which of the two files that is isn't checked.
    writeRecord(dir / "2.part.met", DLPool::SINGLE_FILE_RECORD, "twice", 100, 't');
    pool.loadDownloads(dir.path.c_str());
    EXPECT_EQ(pool.made.size(), 1u);
    EXPECT_EQ(ui.lines, "You are already downloading twice.\n");
}

}  // namespace
