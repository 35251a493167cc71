// The file saver: bytes handed over are written whole on its own thread, newer
// bytes of a file replace older ones still waiting, settle clears the way for a
// direct write, and a failed save is reported and counted.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/thread/FileSaver.h"
#include "tests/zqmin/file_test_support.h"
#include "zqmin/error/zq_error.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/fs/zq_fs.h"

using namespace zqtest;

namespace {

constexpr auto GENEROUS = std::chrono::seconds(60);

// Waits (generously) until the saver has nothing left to do.
bool settles(FileSaver& saver) {
    auto end = std::chrono::steady_clock::now() + GENEROUS;
    while (!saver.idle()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The reports a saver makes, from whichever thread.
class Reports {
public:
    FileSaver::Report as(const std::string& tag) {
        return [this, tag](const char* path, const char* reason) {
            std::lock_guard<std::mutex> guard(mutex);
            lines.push_back(tag + " " + path + ": " + reason);
        };
    }
    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> guard(mutex);
        return lines;
    }

private:
    std::mutex mutex;
    std::vector<std::string> lines;
};

// Holds the saver's thread inside the report of a failing save until released,
// so that what is handed over meanwhile waits.
class Gate {
public:
    FileSaver::Report report() {
        return [this](const char*, const char*) {
            entered.set_value();
            released.get_future().wait();
        };
    }
    void waitEntered() { ASSERT_EQ(entered.get_future().wait_for(GENEROUS), std::future_status::ready); }
    void release() { released.set_value(); }

private:
    std::promise<void> entered;
    std::promise<void> released;
};

// A saver whose thread the test holds in the report of a failing save of
// held, so that what is handed over meanwhile waits.
class HeldSaverTest : public ::testing::Test {
protected:
    void hold(const std::string& path) {
        held = path;
        saver.save(held, "held", gate.report());
        gate.waitEntered();
    }

    scratch_dir dir;
    std::string held;
    Gate gate;
    Reports reports;
    FileSaver saver;
};

}  // namespace

TEST(FileSaverTest, BytesAreWrittenWholeAndNoTemporaryStays) {
    scratch_dir dir;
    write_file(dir.path("a.dat"), "old contents, longer than the new");
    FileSaver saver;
    Reports reports;
    saver.save(dir.path("a.dat"), "new", reports.as("a"));
    saver.save(dir.path("b.dat"), std::string("\0\1\2", 3), reports.as("b"));
    ASSERT_TRUE(settles(saver));
    EXPECT_EQ(read_file(dir.path("a.dat")), "new");
    EXPECT_EQ(read_file(dir.path("b.dat")), std::string("\0\1\2", 3));
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.dat", "b.dat"}));
    EXPECT_TRUE(reports.taken().empty());
}

TEST_F(HeldSaverTest, NewerBytesReplaceThoseStillWaiting) {
    std::string failing = dir.path("missing/x.dat");
    hold(dir.path("missing/held.dat"));
    // While the thread is held, each file gets two saves: only the second of
    // each is written (or reported).
    saver.save(dir.path("y.dat"), "first", reports.as("y1"));
    saver.save(failing, "first", reports.as("x1"));
    saver.save(dir.path("y.dat"), "second", reports.as("y2"));
    saver.save(failing, "second", reports.as("x2"));
    gate.release();
    ASSERT_TRUE(settles(saver));
    EXPECT_EQ(read_file(dir.path("y.dat")), "second");
    EXPECT_EQ(reports.taken(), (std::vector<std::string>{"x2 " + failing + ": No such file or directory"}));
}

TEST_F(HeldSaverTest, SettleDropsWaitingBytesAndWaitsForTheWriteUnderWay) {
    std::string path = dir.path("missing/q.dat");
    hold(path);
    saver.save(path, "waiting", reports.as("waiting"));
    saver.save(dir.path("other.dat"), "other", reports.as("other"));
    std::future<void> settled = std::async(std::launch::async, [&] { saver.settle(path); });
    // Not before the write under way has ended, however long that takes.
    EXPECT_EQ(settled.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    gate.release();
    ASSERT_EQ(settled.wait_for(GENEROUS), std::future_status::ready);
    ASSERT_TRUE(settles(saver));
    // The waiting save of that file is gone; another file's is not.
    EXPECT_TRUE(reports.taken().empty());
    EXPECT_EQ(read_file(dir.path("other.dat")), "other");
    // Settling a file nothing writes returns at once.
    saver.settle(dir.path("nothing.dat"));
}

TEST(FileSaverTest, AFailedSaveIsReportedCountedAndLeavesTheOldFile) {
    scratch_dir dir;
    Reports reports;
    unsigned before = zq_safe_file::failed_count();
    {
        FileSaver saver;
        saver.save(dir.path("no/such/dir/f.dat"), "bytes", reports.as("f"));
        ASSERT_TRUE(settles(saver));
    }
    EXPECT_EQ(reports.taken(),
              (std::vector<std::string>{"f " + dir.path("no/such/dir/f.dat") + ": No such file or directory"}));
    EXPECT_EQ(zq_safe_file::failed_count(), before + 1);

    // The same, written directly; a file in the way of the temporary name is
    // named, and the old file stays as it was.
    write_file(dir.path("g.dat"), "old");
    ASSERT_EQ(mkdir(zq_safe_file::temp_path_for(dir.path("g.dat").c_str()).c_str(), 0700), 0);
    EXPECT_FALSE(FileSaver::write(dir.path("g.dat"), "new", reports.as("g")));
    EXPECT_EQ(read_file(dir.path("g.dat")), "old");
    EXPECT_EQ(zq_safe_file::failed_count(), before + 2);
    ASSERT_EQ(reports.taken().size(), 2u);
    EXPECT_EQ(reports.taken()[1].rfind("g " + dir.path("g.dat") + ": " + zq_safe_file::temp_path_for(dir.path("g.dat").c_str()), 0), 0u)
        << reports.taken()[1];
    EXPECT_TRUE(FileSaver::write(dir.path("h.dat"), "", reports.as("h")));
    EXPECT_EQ(read_file(dir.path("h.dat")), "");
}

TEST(FileSaverTest, ASaverThatGoesHasWrittenWhatItWasGiven) {
    scratch_dir dir;
    {
        FileSaver saver;
        for (int i = 0; i < 20; i++) saver.save(dir.path("f" + std::to_string(i)), std::to_string(i), nullptr);
    }
    for (int i = 0; i < 20; i++) EXPECT_EQ(read_file(dir.path("f" + std::to_string(i))), std::to_string(i));
}

TEST(FileSaverTest, CaptureTakesTheBytesAndTellsAWriterThatFailed) {
    std::string bytes;
    EXPECT_TRUE(FileSaver::capture(
        [](zq_file* out) {
            out->write_32(0x01020304);
            return out->write("abc", 3) == 3;
        },
        bytes));
    EXPECT_EQ(bytes, std::string("\x04\x03\x02\x01" "abc", 7));
    struct Case {
        const char* name;
        bool answer;
        bool raise;
    } cases[] = {{"says it failed", false, false}, {"raises a library error", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(FileSaver::capture(
            [&](zq_file* out) {
                out->write("partial", 7);
                if (c.raise) throw zq_err("short write");
                return c.answer;
            },
            bytes));
    }
}

TEST_F(HeldSaverTest, WaitForReturnsOnceTheBytesHandedOverAreOnDisk) {
    std::string path = dir.path("w.dat");
    FileSaver unheld;
    unheld.save(path, "one", reports.as("w"));
    unheld.waitFor(path);
    EXPECT_EQ(read_file(path), "one");

    // Behind another file's write, it waits for that one and then its own.
    hold(dir.path("missing/held.dat"));
    saver.save(path, "two", reports.as("w"));
    std::future<void> waited = std::async(std::launch::async, [&] { saver.waitFor(path); });
    EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    gate.release();
    ASSERT_EQ(waited.wait_for(GENEROUS), std::future_status::ready);
    EXPECT_EQ(read_file(path), "two");
    EXPECT_TRUE(reports.taken().empty());
}

TEST(FileSaverTest, WithoutItsThreadTheWaiterAndTheEndWriteTheFiles) {
    // As when the system can make no more threads.
    class Unstarted : public FileSaver {
        void startWriter() override {}
    };
    scratch_dir dir;
    {
        Unstarted saver;
        saver.save(dir.path("a.dat"), "a", nullptr);
        saver.save(dir.path("b.dat"), "b", nullptr);
        EXPECT_FALSE(saver.idle());
        saver.waitFor(dir.path("a.dat"));
        EXPECT_EQ(read_file(dir.path("a.dat")), "a");
        EXPECT_FALSE(exists(dir.path("b.dat")));
    }
    EXPECT_EQ(read_file(dir.path("b.dat")), "b");
}
