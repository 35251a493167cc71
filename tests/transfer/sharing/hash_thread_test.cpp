// The hash thread driven step by step on the test's own thread: resumed
// downloads first, then the shared files, known files reused many per step
// (long names and files of the same content included), renamed files keeping
// their entry, files that can't be hashed failing alone, the end of a run
// saving "known.met" and "share.dat"; and, with the steps on another thread,
// a rescan asked for while a large file is hashed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/hash/FileHasher.h"
#include "common/meta/OneByteTags.h"

#include "common/meta/MetaTag.h"
#include "common/records/FileList.h"
#include "common/records/FileMeta.h"
#include "core/MessageQ.h"
#include "tests/core/capture_ui.h"
#include "tests/transfer/sharing/share_test_support.h"
#include "tests/zqmin/file_test_support.h"
#include "transfer/HashThread.h"
#include "transfer/ShareList.h"
#include "transfer/TransferOptions.h"
#include "transfer/TransferUI.h"
#include "zqmin/fs/zq_fs.h"

using namespace zqtest;

namespace {

// Collects what the hash thread posts to the core thread.
class Posted : public MessageHandler {
public:
    Posted() {
        for (int type : {MSG_SHARED_ADD, MSG_PUBLISH, MSG_RERANK, MSG_SHARED_LOADED}) g_messageQ.setHandler(this, type);
    }
    ~Posted() {
        drain();
        for (int type : {MSG_SHARED_ADD, MSG_PUBLISH, MSG_RERANK, MSG_SHARED_LOADED})
            g_messageQ.setHandler(nullptr, type);
        for (FileMeta* r : shared) delete r;
    }
    void handle(Message* m) override {
        if (m->type == MSG_SHARED_ADD) shared.push_back(static_cast<FileMeta*>(m->data));
        if (m->type == MSG_PUBLISH) publishes++;
        if (m->type == MSG_SHARED_LOADED) {
            // Told only once every record posted before it is in the list.
            loadedAfter.push_back(shared.size());
            static_cast<HashThread*>(m->data)->announceLoaded();
        }
    }
    void drain() {
        while (g_messageQ.run(0)) {
        }
    }
    std::vector<std::string> names() {
        drain();
        std::vector<std::string> out;
        for (FileMeta* r : shared) out.push_back(r->getName());
        return out;
    }
    std::vector<FileMeta*> shared;
    // The number of records shared when each run's end was told.
    std::vector<size_t> loadedAfter;
    int publishes = 0;
};

class StatusUI : public TransferUI {
public:
    StatusUI() : previous(g_transferUI) { g_transferUI = this; }
    ~StatusUI() { g_transferUI = previous; }
    void hashStatus(const char* text) override { statuses.push_back(text); }
    void hashingDone() override { done++; }
    std::vector<std::string> statuses;
    int done = 0;
    TransferUI* previous;
};

// Never starts a thread: the test runs the steps itself.
class SteppedHashThread : public HashThread {
public:
    void start() override {}
    // Runs steps until the directory work is done (or the budget runs out).
    void runToEnd() {
        for (int i = 0; i < 200 && !isDone(); i++) runOnce();
    }
    void holdResumed(PartialFile* file) override { events.push_back("hold " + nameOf(file)); }
    bool verifyResumed(PartialFile* file) override {
        events.push_back("verify " + nameOf(file));
        return nameOf(file) != "bad";
    }
    void finishResumed(PartialFile* file, bool verified) override {
        events.push_back(std::string(verified ? "done " : "failed ") + nameOf(file));
    }
    void dropResumed(PartialFile* file) override { events.push_back("drop " + nameOf(file)); }
    bool keepRunning() override { return mayRun; }
    void sharesChanged() override { events.push_back("shares changed"); }

    static std::string nameOf(PartialFile* file) { return *reinterpret_cast<std::string*>(file); }
    std::vector<std::string> events;
    bool mayRun = true;
};

PartialFile* fakeFile(std::string& name) { return reinterpret_cast<PartialFile*>(&name); }

// Known entry index, as a record of its own.
std::unique_ptr<FileMeta> knownAt(KnownFiles& known, int index) { return std::unique_ptr<FileMeta>(known.copyAt(index)); }

// Changes known entry index (and any other of its content).
void changeKnown(KnownFiles& known, int index, const std::function<void(FileMeta&)>& change) {
    std::unique_ptr<FileMeta> entry = knownAt(known, index);
    ASSERT_NE(entry, nullptr);
    known.changeEach(entry->getFileHash(), change);
}

void writeSized(const std::string& path, size_t size, char fill) { write_file(path, std::string(size, fill)); }

class HashThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        shared = dir.path("shared");
        zq_mkdir(shared.c_str());
        shares.addDirectory(shared.c_str(), false);
        thread.setTargets(&known, &shares, dir.path("known.met").c_str(), dir.path("share.dat").c_str());
    }
    void TearDown() override {
        // The end of a run names the thread: it is told while the thread exists.
        posted.drain();
        known.clear();
    }

    void hash(const std::vector<std::string>& directories) {
        LL* list = new LL();
        for (const std::string& d : directories) list->append(new zq_str(d.c_str()));
        thread.startHashing(list);
        thread.runToEnd();
    }

    scratch_dir dir;
    std::string shared;
    CaptureUI ui;
    StatusUI status;
    Posted posted;
    KnownFiles known;
    ShareList shares;
    SteppedHashThread thread;
};

}  // namespace

TEST_F(HashThreadTest, EmptyListEndsAtOnceAndSavesBothFiles) {
    hash({});
    EXPECT_TRUE(thread.isDone());
    // The end is told on the core thread, after the records posted before it.
    EXPECT_EQ(ui.lines, "Loading shared files...\n");
    posted.drain();
    EXPECT_EQ(status.statuses, std::vector<std::string>{"None."});
    EXPECT_EQ(status.done, 1);
    EXPECT_EQ(ui.lines, "Loading shared files...\nDone loading shared files.\n");
    EXPECT_TRUE(exists(dir.path("known.met")));
    EXPECT_TRUE(exists(dir.path("share.dat")));
    posted.drain();
    EXPECT_EQ(posted.publishes, 1);
}

TEST_F(HashThreadTest, FilesAreHashedOnceAndSubdirectoriesSkipped) {
    writeSized(shared + "/a.txt", 100, 'a');
    writeSized(shared + "/b.bin", 600000, 'b');
    zq_mkdir((shared + "/sub").c_str());
    writeSized(shared + "/sub/inner.txt", 10, 'i');
    hash({shared});
    std::vector<std::string> names = posted.names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.bin"}));
    EXPECT_EQ(known.count(), 2);
    for (FileMeta* r : posted.shared) EXPECT_EQ(std::string(r->getPath()), shared + "/" + r->getName());
    FileList saved;
    ASSERT_TRUE(saved.load(dir.path("known.met").c_str()));
    EXPECT_EQ(saved.count(), 2);
    for (FileMeta* r : posted.shared) EXPECT_NE(saved.findByHash(r->getFileHash()), nullptr);
    saved.deleteAll();

    // A second run reuses the known entries: nothing is hashed again.
    status.statuses.clear();
    hash({shared});
    EXPECT_EQ(posted.names().size(), 4u);
    EXPECT_EQ(status.statuses, std::vector<std::string>{"None."});
    EXPECT_EQ(known.count(), 2);
    // Each run's end came once all its records were shared.
    EXPECT_EQ(posted.loadedAfter, (std::vector<size_t>{2, 4}));
}

TEST_F(HashThreadTest, RenamedFileKeepsItsKnownEntry) {
    writeSized(shared + "/old.bin", 5000, 'x');
    hash({shared});
    ASSERT_EQ(known.count(), 1);
    changeKnown(known, 0, [](FileMeta& entry) { entry.setTag("Artist", "someone", MetaTag::TYPE_STRING); });
    uint32_t before = knownAt(known, 0)->getDate();
    ASSERT_EQ(rename((shared + "/old.bin").c_str(), (shared + "/new.bin").c_str()), 0);
    hash({shared});
    ASSERT_EQ(known.count(), 1);
    EXPECT_STREQ(knownAt(known, 0)->getName(), "new.bin");
    EXPECT_EQ(knownAt(known, 0)->getDate(), before);
    posted.drain();
    FileMeta* last = posted.shared.back();
    EXPECT_STREQ(last->getName(), "new.bin");
    char artist[64];
    last->getTagText("Artist", artist, sizeof artist);
    EXPECT_STREQ(artist, "someone");
}

TEST_F(HashThreadTest, FilesThatCantBeHashedFailAloneWithALine) {
    writeSized(shared + "/good.txt", 10, 'g');
    ASSERT_EQ(mkfifo((shared + "/pipe").c_str(), 0600), 0);
    // A sparse file of exactly 2^32 bytes: refused, never hashed.
    {
        FILE* f = fopen((shared + "/huge.bin").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fclose(f);
        ASSERT_EQ(truncate((shared + "/huge.bin").c_str(), 4294967296ll), 0);
    }
    hash({shared});
    EXPECT_TRUE(thread.isDone());
    EXPECT_EQ(posted.names(), std::vector<std::string>{"good.txt"});
    EXPECT_NE(ui.printed.find("ERROR: Couldn't hash pipe\n"), std::string::npos);
    EXPECT_NE(ui.printed.find("ERROR: Couldn't hash huge.bin\n"), std::string::npos);
    EXPECT_NE(ui.verbose.find("file too large"), std::string::npos);
    EXPECT_EQ(known.count(), 1);
}

TEST_F(HashThreadTest, MissingDirectoryIsReportedKeptAndSharedOnceBack) {
    std::string gone = dir.path("gone");
    shares.addDirectory(gone.c_str(), false);
    writeSized(shared + "/here.txt", 10, 'h');
    hash({gone, shared});
    std::string line = "Couldn't hash: " + gone +
                       " (No such file or directory): not there now; it stays shared, and its files are shared once "
                       "it is back\n";
    EXPECT_NE(ui.lines.find(line), std::string::npos) << ui.lines;
    EXPECT_EQ(posted.names(), std::vector<std::string>{"here.txt"});
    // Still shared, and still in "share.dat" after the run.
    EXPECT_EQ(shares.directoryCount(), 2);
    auto stored = [](const std::string& path) {
        return std::string(1, static_cast<char>(path.size())) + '\0' + path;
    };
    EXPECT_EQ(read_file(dir.path("share.dat")), stored(shared) + stored(gone));

    // Back at the next run: its files are shared, and nothing more is said.
    zq_mkdir(gone.c_str());
    writeSized(gone + "/back.txt", 20, 'b');
    ui.clear();
    hash({gone, shared});
    EXPECT_EQ(ui.lines.find("Couldn't hash"), std::string::npos) << ui.lines;
    std::vector<std::string> names = posted.names();
    EXPECT_NE(std::find(names.begin(), names.end(), "back.txt"), names.end());
}

TEST_F(HashThreadTest, ResumedDownloadsGoFirstAndFailuresAreReported) {
    std::string good = "good", bad = "bad";
    writeSized(shared + "/a.txt", 10, 'a');
    thread.queueCompleted(fakeFile(good));
    thread.queueCompleted(fakeFile(bad));
    hash({shared});
    std::vector<std::string> expected = {"hold good", "hold bad", "verify good", "done good", "verify bad",
                                         "failed bad"};
    EXPECT_EQ(thread.events, expected);
    EXPECT_EQ(posted.names(), std::vector<std::string>{"a.txt"});
}

TEST_F(HashThreadTest, QuittingAbandonsTheFileBeingHashed) {
    writeSized(shared + "/large.bin", 3 * 486400, 'l');
    thread.mayRun = false;
    LL* list = new LL();
    list->append(new zq_str(shared.c_str()));
    thread.startHashing(list);
    for (int i = 0; i < 5; i++) thread.runOnce();
    EXPECT_FALSE(thread.isDone());
    EXPECT_TRUE(posted.names().empty());
    EXPECT_EQ(known.count(), 0);
    EXPECT_EQ(ui.printed, "");
}

namespace {

// The files whose hashing was reported in the last run (none: only "None.").
std::vector<std::string> hashedNames(StatusUI& status) {
    std::vector<std::string> names;
    for (const std::string& s : status.statuses)
        if (s != "None.") names.push_back(s);
    status.statuses.clear();
    return names;
}

void setModified(const std::string& path, time_t when) {
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

}  // namespace

TEST_F(HashThreadTest, LongNamesAndDuplicateContentAreNotHashedAgain) {
    std::string longName = std::string(200, 'n') + ".txt";
    writeSized(shared + "/" + longName, 300, 'l');
    writeSized(shared + "/copy one.bin", 700000, 'd');
    writeSized(shared + "/copy two.bin", 700000, 'd');
    hash({shared});
    std::vector<std::string> first = hashedNames(status);
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (std::vector<std::string>{"copy one.bin", "copy two.bin", longName}));
    // One record per file: the copies share a hash but keep a record each.
    ASSERT_EQ(known.count(), 3);
    float sent = 2.5f;
    uint32_t priority = 3;
    for (int i = 0; i < known.count(); i++)
        changeKnown(known, i, [&](FileMeta& entry) {
            entry.setTag("# Sent", &sent, MetaTag::TYPE_FLOAT);
            entry.setSpecialTag(ST_PRIORITY, &priority);
        });
    posted.drain();
    size_t before = posted.shared.size();

    hash({shared});
    EXPECT_EQ(hashedNames(status), std::vector<std::string>{});
    std::string saved = read_file(dir.path("known.met"));
    hash({shared});
    EXPECT_EQ(hashedNames(status), std::vector<std::string>{});
    EXPECT_EQ(read_file(dir.path("known.met")), saved);
    EXPECT_EQ(known.count(), 3);

    posted.drain();
    ASSERT_EQ(posted.shared.size(), before + 6);
    for (size_t i = before; i < posted.shared.size(); i++) {
        FileMeta* r = posted.shared[i];
        // The long name is kept cut in its stem, with its extension.
        std::string kept = std::string(124, 'n') + ".txt";
        EXPECT_EQ(std::string(r->getPath()), shared + "/" + (r->getName() == kept ? longName : r->getName()));
        EXPECT_FLOAT_EQ(r->getFloat("# Sent"), 2.5f) << r->getName();
        EXPECT_EQ(r->getSpecialInt(ST_PRIORITY), 3u) << r->getName();
    }
}

TEST_F(HashThreadTest, NamesAlikeUpToTheStoredLengthAreToldApartByContent) {
    // Same size and time, names that differ only past what the Name tag keeps.
    std::string stem(130, 's');
    writeSized(shared + "/" + stem + "1", 1000, 'a');
    writeSized(shared + "/" + stem + "2", 1000, 'b');
    setModified(shared + "/" + stem + "1", 1000000000);
    setModified(shared + "/" + stem + "2", 1000000000);
    hash({shared});
    hash({shared});
    posted.drain();
    ASSERT_EQ(posted.shared.size(), 4u);
    for (FileMeta* r : posted.shared) {
        char fill = std::string(r->getPath()).back() == '1' ? 'a' : 'b';
        FileHashJob job;
        ASSERT_TRUE(job.open(r->getPath()));
        while (job.step() > 0) {
        }
        EXPECT_TRUE(job.fileHash == r->getFileHash()) << "the record of the file of '" << fill << "'";
    }
}

TEST_F(HashThreadTest, KnownFilesGoManyPerStep) {
    const int files = 150;
    for (int i = 0; i < files; i++) writeSized(shared + "/f" + std::to_string(i), 10 + i, 'k');
    hash({shared});
    ASSERT_EQ(known.count(), files);
    hashedNames(status);
    posted.drain();
    LL* list = new LL();
    list->append(new zq_str(shared.c_str()));
    thread.startHashing(list);
    int steps = 0;
    while (!thread.isDone() && steps < files) {
        thread.runOnce();
        steps++;
    }
    EXPECT_TRUE(thread.isDone());
    EXPECT_LT(steps, 10);
    EXPECT_EQ(hashedNames(status), std::vector<std::string>{});
    EXPECT_EQ(posted.names().size(), 2u * files);
}

namespace {

// Stops inside the first file it hashes until let go; its steps run on a
// thread of the test's own.
class HeldHashThread : public HashThread {
public:
    void start() override {}
    bool keepRunning() override {
        std::unique_lock<std::mutex> lock(mutex);
        inside = true;
        changed.notify_all();
        changed.wait(lock, [this] { return released; });
        return true;
    }
    bool waitInside() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [this] { return inside; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false;
    bool released = false;
};

}  // namespace

TEST_F(HashThreadTest, RescanDuringALargeFileIsRecordedWithoutWaiting) {
    std::string other = dir.path("other");
    zq_mkdir(other.c_str());
    writeSized(shared + "/large.bin", 3 * 486400, 'l');
    writeSized(other + "/small.txt", 10, 's');
    HeldHashThread held;
    held.setTargets(&known, &shares, dir.path("known.met").c_str(), dir.path("share.dat").c_str());
    LL* first = new LL();
    first->append(new zq_str(shared.c_str()));
    held.startHashing(first);
    std::thread worker([&held] {
        for (int i = 0; i < 400 && !held.isDone(); i++) held.runOnce();
    });
    EXPECT_TRUE(held.waitInside());

    // The caller stands for the core thread: it must not wait for the file.
    LL* second = new LL();
    second->append(new zq_str(other.c_str()));
    std::future<void> asked = std::async(std::launch::async, [&] { held.startHashing(second); });
    bool returned = asked.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    held.release();
    asked.wait();
    worker.join();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(held.isDone());
    // The large file was finished and is known, but only the new run's file is shared.
    EXPECT_EQ(known.count(), 2);
    EXPECT_EQ(posted.names(), std::vector<std::string>{"small.txt"});
}

TEST_F(HashThreadTest, TreesAreWalkedAfterTheResumedDownloadsThenTheListIsSetAgain) {
    for (const char* sub : {"/sub", "/sub/deep", "/sub/.hidden", "/.dot"}) zq_mkdir((shared + sub).c_str());
    hash({shared});
    std::string resumed = "resumed";
    thread.queueCompleted(fakeFile(resumed));
    thread.shareTree(shared.c_str());
    thread.events.clear();
    thread.runOnce();
    EXPECT_EQ(thread.events, (std::vector<std::string>{"verify resumed", "done resumed"}));
    thread.runOnce();
    EXPECT_EQ(thread.events, (std::vector<std::string>{"verify resumed", "done resumed", "shares changed"}));
    EXPECT_EQ(directoriesOf(shares), (std::vector<std::string>{shared, shared + "/sub", shared + "/sub/deep"}));

    // A quit abandons the walk: the list is not set again.
    thread.events.clear();
    thread.mayRun = false;
    thread.shareTree(shared.c_str());
    thread.runOnce();
    EXPECT_TRUE(thread.events.empty());
}

TEST_F(HashThreadTest, AFileOnItsWayIntoIncomingIsNotShared) {
    writeSized(shared + "/.0123456789abcdef0123456789abcdef.4242.moving", 100, 'm');
    writeSized(shared + "/.hidden", 100, 'h');
    writeSized(shared + "/done.bin", 100, 'd');
    hash({shared});
    std::vector<std::string> names = posted.names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".hidden", "done.bin"}));
}
