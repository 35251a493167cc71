// The order in which a download's data, its record and its finished file reach
// the disk: a record only after the data it claims and the names that hold it;
// the finished file synced before it takes its name in incoming, that name
// synced before the record goes; the join deleting a part only once the joined
// file holds it on disk; a copy across file systems under a temporary name until
// it is whole and synced. And the record thread: saves off the caller's thread,
// a waiting save replaced by a newer one, a cancel that leaves no record behind
// a save under way, a partial file kept alive by its queued save.
//
// The syncs, renames and deletes of this test program pass through the
// recorder below (it stands in front of the C library's functions of those
// names), which notes them while a test records and can hold syncs back.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "tests/core/capture_ui.h"
#include "download/partial/CompPartialFile.h"
#include "download/partial/RecordSaver.h"
#include "download/partial/TempName.h"
#include "tests/download/partial_file_support.h"

using namespace pftest;

namespace {

// What the recorder saw: "fsync <path>", "rename <from> <to>", "unlink <path>",
// "rmdir <path>", "copy <path written>", paths below the test's root only.
struct Recorder {
    std::mutex mutex;
    std::string root;
    std::vector<std::string> events;
    std::atomic<bool> holdSyncs{false};
    std::atomic<int> heldSyncs{0};

    void note(const std::string& event, const std::string& path) {
        std::lock_guard<std::mutex> guard(mutex);
        if (!root.empty() && path.compare(0, root.size(), root) == 0) events.push_back(event);
    }
};

Recorder recorder;

std::string pathOf(int fd) {
    char link[64], out[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, out, sizeof out - 1);
    return n > 0 ? std::string(out, size_t(n)) : std::string();
}

template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

int syncOf(int fd, const char* name) {
    static auto realFsync = next<int (*)(int)>("fsync");
    static auto realFdatasync = next<int (*)(int)>("fdatasync");
    std::string path = pathOf(fd);
    bool mine = !recorder.root.empty() && path.compare(0, recorder.root.size(), recorder.root) == 0;
    // Held back for a test that wants a save to stay under way (bounded).
    for (int i = 0; mine && recorder.holdSyncs.load() && i < 10000; i++) {
        if (i == 0) recorder.heldSyncs++;
        usleep(1000);
    }
    int result = std::string(name) == "fsync" ? realFsync(fd) : realFdatasync(fd);
    if (result == 0) recorder.note("fsync " + path, path);
    return result;
}

}  // namespace

extern "C" {

int fsync(int fd) { return syncOf(fd, "fsync"); }

int fdatasync(int fd) { return syncOf(fd, "fdatasync"); }

int rename(const char* from, const char* to) noexcept {
    static auto real = next<int (*)(const char*, const char*)>("rename");
    int result = real(from, to);
    if (result == 0) recorder.note(std::string("rename ") + from + " " + to, to);
    return result;
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) noexcept {
    static auto real = next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    int result = real(fromDir, from, toDir, to, flags);
    if (result == 0) recorder.note(std::string("rename ") + from + " " + to, to);
    return result;
}

int unlink(const char* path) noexcept {
    static auto real = next<int (*)(const char*)>("unlink");
    int result = real(path);
    if (result == 0) recorder.note(std::string("unlink ") + path, path);
    return result;
}

int rmdir(const char* path) noexcept {
    static auto real = next<int (*)(const char*)>("rmdir");
    int result = real(path);
    if (result == 0) recorder.note(std::string("rmdir ") + path, path);
    return result;
}

ssize_t copy_file_range(int in, off64_t* inAt, int out, off64_t* outAt, size_t length, unsigned int flags) {
    static auto real = next<ssize_t (*)(int, off64_t*, int, off64_t*, size_t, unsigned int)>("copy_file_range");
    ssize_t result = real(in, inAt, out, outAt, length, flags);
    if (result > 0) {
        std::string path = pathOf(out);
        recorder.note("copy " + path, path);
    }
    return result;
}

}  // extern "C"

namespace {

// Where the first event that is the text (or, ending in '*', begins with the
// rest) stands; events.size() when none.
bool is(const std::string& event, const std::string& text) {
    if (!text.empty() && text.back() == '*') return event.compare(0, text.size() - 1, text, 0, text.size() - 1) == 0;
    return event == text;
}

size_t firstAt(const std::vector<std::string>& events, const std::string& text) {
    for (size_t i = 0; i < events.size(); i++)
        if (is(events[i], text)) return i;
    return events.size();
}

size_t lastAt(const std::vector<std::string>& events, const std::string& text) {
    for (size_t i = events.size(); i > 0; i--)
        if (is(events[i - 1], text)) return i - 1;
    return events.size();
}

std::string dirOf(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

// A context whose records go through a record thread of its own.
class SaverContext : public TestContext {
public:
    using TestContext::TestContext;
    RecordSaver* recordSaver() override { return saver ? &thread : nullptr; }
    bool saver = true;
    RecordSaver thread;
};

class RecordOrderTest : public ::testing::Test {
protected:
    RecordOrderTest() : context(root.path) {
        context.saver = false;
        char real[4096];
        recorder.root = realpath(root.path.c_str(), real) ? real : root.path;
        context.temp = recorder.root + "/temp";
        context.incoming = recorder.root + "/incoming";
    }
    ~RecordOrderTest() override {
        stop();
        context.thread.waitUntilIdle();
    }

    std::vector<std::string> stop() {
        std::lock_guard<std::mutex> guard(recorder.mutex);
        std::vector<std::string> seen;
        seen.swap(recorder.events);
        recorder.root.clear();
        return seen;
    }
    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> guard(recorder.mutex);
        std::vector<std::string> seen;
        seen.swap(recorder.events);
        return seen;
    }

    PartialFile* create(bool parts, const Bytes& bytes, const char* name) {
        FileMeta* record = recordOf(root.path, name, bytes, true);
        PartialFile* file = createInLayout(parts, context, record);
        delete record;
        return file;
    }

    TempRoot root;
    CaptureUI ui;
    SaverContext context;
};

}  // namespace

TEST_F(RecordOrderTest, ARecordFollowsTheDataItClaimsAndTheNamesThatHoldIt) {
    Bytes bytes = makeBytes(PART_SIZE + 1000, 71);
    for (bool parts : {true, false}) {
        PartialFile* file = create(parts, bytes, parts ? "p.bin" : "o.bin");
        taken();
        writeRange(*file, bytes, 0, 5000);
        writeRange(*file, bytes, PART_SIZE, PART_SIZE + 1000);
        file->saveMet(nullptr);
        std::vector<std::string> seen = taken();
        std::string met = file->metPath().c_str();
        size_t commit = firstAt(seen, "rename " + met + ".tmp-*");
        ASSERT_LT(commit, seen.size()) << parts;
        // Every data file written, then its directory (a new download's in
        // temp too), then the record.
        std::vector<std::string> data, names;
        if (parts) data = {dirOf(met) + "/1.1.part", dirOf(met) + "/1.2.part"}, names = {dirOf(met), context.temp};
        else data = {file->getFileMeta()->getPath()}, names = {context.temp};
        for (const std::string& path : data) EXPECT_LT(firstAt(seen, "fsync " + path), commit) << path;
        for (const std::string& path : names) EXPECT_LT(firstAt(seen, "fsync " + path), commit) << path;
        EXPECT_LT(firstAt(seen, "fsync " + met + ".tmp-*"), commit);
        EXPECT_GT(lastAt(seen, "fsync " + dirOf(met)), commit);
        // Nothing new to claim: the next save syncs no data.
        file->saveMet(nullptr);
        seen = taken();
        for (const std::string& path : data) EXPECT_EQ(firstAt(seen, "fsync " + path), seen.size()) << path;
        file->cancel();
        file->release();
    }
}

TEST_F(RecordOrderTest, TheFinishedFileIsOnDiskBeforeItsNameAndItsNameBeforeTheRecordGoes) {
    Bytes bytes = makeBytes(2 * PART_SIZE + 777, 73);
    for (bool parts : {true, false}) {
        std::string name = parts ? "p.bin" : "o.bin";
        PartialFile* file = create(parts, bytes, name.c_str());
        EXPECT_FALSE(writeAll(*file, bytes));
        file->saveMet(nullptr);
        std::string met = file->metPath().c_str();
        std::string data = parts ? dirOf(met) + "/1.1.part" : file->getFileMeta()->getPath();
        taken();
        file->setState(PFS_COMPLETING);
        ASSERT_TRUE(file->complete());
        EXPECT_EQ(readFile(context.incoming + "/" + name), bytes);
        std::vector<std::string> seen = taken();
        size_t moved = firstAt(seen, "rename " + data + " " + context.incoming + "/" + name);
        ASSERT_LT(moved, seen.size());
        EXPECT_LT(lastAt(seen, "fsync " + data), moved);
        size_t named = firstAt(seen, "fsync " + context.incoming);
        EXPECT_GT(named, moved);
        EXPECT_GT(firstAt(seen, "unlink " + met), named);
        EXPECT_LT(firstAt(seen, "unlink " + met), seen.size());
        // The end of the download is on disk too.
        EXPECT_GT(lastAt(seen, "fsync " + context.temp), firstAt(seen, "unlink " + met));
        if (parts) {
            // The join: each part deleted only after the joined file that holds
            // it was synced; the last append before that sync.
            for (int k = 2; k <= 3; k++) {
                size_t gone = firstAt(seen, "unlink " + dirOf(met) + "/1." + std::to_string(k) + ".part");
                ASSERT_LT(gone, seen.size()) << k;
                EXPECT_LT(firstAt(seen, "fsync " + data), gone) << k;
            }
            EXPECT_LT(lastAt(seen, "copy " + data), firstAt(seen, "fsync " + data));
            EXPECT_GT(firstAt(seen, "rmdir " + dirOf(met)), named);
        }
        file->release();
    }
}

TEST_F(RecordOrderTest, AMoveAcrossFileSystemsIsWholeAndOnDiskBeforeItTakesItsName) {
    struct stat shm, disk;
    if (stat("/dev/shm", &shm) != 0 || stat(root.path.c_str(), &disk) != 0 || shm.st_dev == disk.st_dev)
        GTEST_SKIP() << "no second file system to move across";
    TempRoot other("/dev/shm");
    char real[4096];
    std::string target = realpath(other.path.c_str(), real) ? real : other.path;
    recorder.root = "/";
    std::string source = context.temp + "/from";
    writeFile(source, makeBytes(300000, 5));
    TempName names;
    zq_str out;
    ASSERT_TRUE(names.moveFile(source.c_str(), "x.bin", target.c_str(), out, nullptr, "0123abcd"));
    std::vector<std::string> seen = stop();
    EXPECT_EQ(std::string(out.c_str()), target + "/x.bin");
    EXPECT_EQ(readFile(target + "/x.bin"), makeBytes(300000, 5));
    std::string moving = target + "/.0123abcd." + std::to_string(getpid()) + ".moving";
    size_t renamed = firstAt(seen, "rename " + moving + " " + target + "/x.bin");
    ASSERT_LT(renamed, seen.size());
    EXPECT_LT(firstAt(seen, "fsync " + moving), renamed);
    size_t named = firstAt(seen, "fsync " + target);
    EXPECT_GT(named, renamed);
    EXPECT_GT(firstAt(seen, "unlink " + source), named);
    EXPECT_LT(firstAt(seen, "unlink " + source), seen.size());
}

TEST_F(RecordOrderTest, ACopyLeftBehindByAMoveIsRemovedOnlyWhenItsProcessIsGone) {
    std::string dir = context.incoming;
    // A process id that no process has (above the kernel's limit).
    writeFile(dir + "/.aa.4194305.moving", Bytes{1});
    writeFile(dir + "/.aa." + std::to_string(getppid()) + ".moving", Bytes{2});
    writeFile(dir + "/.bb.4194305.moving", Bytes{3});
    writeFile(dir + "/aa.4194305.moving", Bytes{4});
    TempName::removeLeftovers(dir.c_str(), "aa");
    EXPECT_FALSE(exists(dir + "/.aa.4194305.moving"));
    EXPECT_TRUE(exists(dir + "/.aa." + std::to_string(getppid()) + ".moving"));
    EXPECT_TRUE(exists(dir + "/.bb.4194305.moving"));
    EXPECT_TRUE(exists(dir + "/aa.4194305.moving"));
}

TEST_F(RecordOrderTest, SavesRunOnTheRecordThreadAndANewerOneReplacesOneThatWaits) {
    context.saver = true;
    Bytes bytes = makeBytes(PART_SIZE + 1000, 79);
    PartialFile* file = create(true, bytes, "r.bin");
    std::string met = file->metPath().c_str();
    taken();
    // The first save stays under way in its first sync while three more are
    // asked for: one of them is written after it, the last, with the data of
    // all three.
    recorder.holdSyncs = true;
    writeRange(*file, bytes, 0, 1000);
    file->saveMet(nullptr);
    for (int i = 0; i < 10000 && recorder.heldSyncs.load() == 0; i++) usleep(1000);
    ASSERT_GT(recorder.heldSyncs.load(), 0);
    writeRange(*file, bytes, 1000, 2000);
    file->saveMet(nullptr);
    writeRange(*file, bytes, PART_SIZE, PART_SIZE + 1000);
    file->saveMet(nullptr);
    file->saveMet(nullptr);
    recorder.holdSyncs = false;
    file->waitForRecordJobs();
    std::vector<std::string> seen = taken();
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [&](const std::string& e) { return is(e, "rename " + met + "*"); }),
              2);
    // The second record claims part 2's bytes: its file was synced before it.
    size_t second = lastAt(seen, "rename " + met + "*");
    EXPECT_LT(lastAt(seen, "fsync " + dirOf(met) + "/1.2.part"), second);
    FileMeta saved;
    ASSERT_EQ(readRecordFile(met, saved), PartialFile::DIRECTORY_VERSION);
    file->release();
}

TEST_F(RecordOrderTest, ACancelBehindASaveUnderWayLeavesNothingAndTheFileOutlivesItsDownload) {
    context.saver = true;
    Bytes bytes = makeBytes(1000, 83);
    PartialFile* file = create(true, bytes, "c.bin");
    std::string folder = dirOf(file->metPath().c_str());
    recorder.holdSyncs = true;
    writeRange(*file, bytes, 0, 500);
    file->saveMet(nullptr);
    for (int i = 0; i < 10000 && recorder.heldSyncs.load() == 0; i++) usleep(1000);
    file->cancel();
    file->leaveDownload();
    // The last reference the caller holds goes: the queued jobs hold theirs.
    file->release();
    recorder.holdSyncs = false;
    context.thread.waitUntilIdle();
    EXPECT_FALSE(exists(folder));
}
