// The transfer side's self test driven with the real download pool, downloads,
// file sources, client pool and connect pool. Every outgoing connection goes
// through a SOCKS5 proxy setting that points at a listener of the test on
// 127.0.0.1, which hangs up at once: the source's attempts to reach the test
// address never leave the machine.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/hash/FileHasher.h"
#include "common/records/FileList.h"
#include "common/records/FileMeta.h"
#include "core/CoreOptions.h"
#include "core/MessageQ.h"
#include "download/peer/ClientPool.h"
#include "download/sources/CoreSourceContext.h"
#include "download/DLPool.h"
#include "download/DLProgress.h"
#include "download/DownloadPlaces.h"
#include "download/Download.h"
#include "download/sources/FileSource.h"
#include "download/partial/PartialFile.h"
#include "download/peer/Peer.h"
#include "net/ConnectPool.h"
#include "net/IPUtil.h"
#include "net/ProtocolHolder.h"
#include "net/STSocketPool.h"
#include "tests/core/capture_ui.h"
#include "transfer/TransferGateway.h"
#include "transfer/TransferOptions.h"
#include "transfer/TransferTest.h"
#include "ui/tests/TestMaster.h"
#include "zqmin/proxy/zq_proxy_settings.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Stands in for a SOCKS5 proxy on 127.0.0.1: takes each connection, keeps the
// first bytes the client sent and hangs up.
class LocalProxy {
public:
    LocalProxy() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 16) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~LocalProxy() {
        if (fd >= 0) ::close(fd);
    }
    // Serves the connections that arrive within ms.
    void serve(int ms) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return;
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        pollfd q{c, POLLIN, 0};
        char buffer[64];
        ssize_t n = ::poll(&q, 1, 2000) > 0 ? ::recv(c, buffer, sizeof buffer, 0) : 0;
        greetings.emplace_back(buffer, n > 0 ? static_cast<size_t>(n) : 0);
        ::close(c);
    }
    int fd = -1;
    int port = 0;
    std::vector<std::string> greetings;
};

// Keeps the addresses of the failed outgoing attempts.
class FailedAttempts : public MessageHandler {
public:
    FailedAttempts() { g_messageQ.setHandler(this, MSG_CONNECT_FAILED); }
    ~FailedAttempts() { g_messageQ.setHandler(nullptr, MSG_CONNECT_FAILED); }
    void handle(Message* m) override {
        std::unique_ptr<PeerAddress> a(static_cast<PeerAddress*>(m->data));
        seen.push_back(*a);
    }
    std::vector<PeerAddress> seen;
};

std::vector<Download*> listedDownloads() {
    std::vector<Download*> out;
    LLsafe::Guard list(g_dlPool.getDownloadList());
    for (LLNode* n = nullptr; void* d = list.next(n);) out.push_back(static_cast<Download*>(d));
    return out;
}

std::vector<fs::path> recordsUnder(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.path().string().size() > 9 && entry.path().string().ends_with(".part.met")) out.push_back(entry.path());
    return out;
}

class TransferSelfTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/st-selftest-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base = pattern;
        fs::create_directories(base / "temp");
        fs::create_directories(base / "incoming");
        ASSERT_TRUE(options.setTempDir((base / "temp").c_str()));
        options.setIncomingDir((base / "incoming").c_str());
        previousOptions = g_dlPool.getTransferOptions();
        g_dlPool.setTransferOptions(&options);

        g_coreOptions.newIdentity();
        g_coreOptions.setOwnId(0x0100007F);  // 127.0.0.1
        g_coreOptions.setOwnPort(4662);
        g_coreOptions.setServerIp(0);
        g_coreOptions.setMaxConnections(45);
        g_coreOptions.setPartStyle(false);

        ASSERT_GT(proxy.port, 0);
        zq_proxy_settings settings;
        settings.set(ZQ_PROXY_SOCKS5, "127.0.0.1", proxy.port, nullptr, nullptr);
        g_protocolHolder.install(&settings);
        sockets = std::make_unique<STSocketPool>();
        connector = std::make_unique<ConnectPool>(sockets.get());
        g_clientPool.setPools(sockets.get(), connector.get());
    }

    void TearDown() override {
        settle();
        for (Download* d : listedDownloads()) {
            if (PartialFile* partial = d->getPartialFile()) partial->cancel();
            g_dlPool.endDownload(d);
        }
        drainMessages();
        g_clientPool.setPools(nullptr, nullptr);
        connector.reset();
        sockets.reset();
        g_protocolHolder.install(nullptr);
        g_dlPool.setTransferOptions(previousOptions);
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }

    // Lets every connect attempt end (the proxy hangs up on each), applies the
    // socket pool's queues and hands the queued messages to their handlers.
    void settle() {
        auto end = Clock::now() + std::chrono::seconds(20);
        while (connector && connector->runningThreads() > 0 && Clock::now() < end) proxy.serve(20);
        if (sockets) sockets->processQueues();
        drainMessages();
        // Records are written and a cancelled download's files deleted on the
        // record thread: what the temp folder holds is told once it is done.
        g_dlPool.getRecordSaver().waitUntilIdle();
    }
    void drainMessages() {
        while (g_messageQ.pending() > 0) g_messageQ.run(0);
    }

    CaptureUI ui;
    FailedAttempts failures;
    LocalProxy proxy;
    TransferOptions options;
    DownloadPlaces* previousOptions = nullptr;
    fs::path base;
    std::unique_ptr<STSocketPool> sockets;
    std::unique_ptr<ConnectPool> connector;
};

// The context of a client pool that takes everyone for reachable, the own user
// included.
class EveryoneReachable : public CoreSourceContext {
public:
    explicit EveryoneReachable(Download* d) : CoreSourceContext(d, nullptr) {}
    ConnectResult connectToUser(UserMeta*, Peer** out) override {
        if (out) *out = nullptr;
        return CONNECT_STARTED;
    }
};

class SelfReachableTest : public TransferTest {
public:
    ~SelfReachableTest() override {
        for (EveryoneReachable* c : contexts) delete c;
    }

protected:
    FileSourceInterface* newSource(UserMeta* user, Download* d) override {
        contexts.push_back(new EveryoneReachable(d));
        return new FileSource(user, d, nullptr, contexts.back());
    }

private:
    std::vector<EveryoneReachable*> contexts;
};

}  // namespace

// A run passes, prints its titles, tries the test address only through the
// proxy, and leaves a 100-byte "test.file" with a random hash in the pool; a
// second run leaves a second one with another hash.
TEST_F(TransferSelfTest, RunPassesAndLeavesTheTestDownload) {
    auto start = Clock::now();
    TransferTest test;
    EXPECT_TRUE(test.run());
    // The source's waits are stepped through by ticks, never slept: each is
    // hours long, so even a loaded machine ends well inside this bound.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(TransferTest::GONE_TICK_MS / 100));
    EXPECT_EQ(ui.lines, " TransferTest test:\n TransferTest::testFileSource()\nDownloading: test.file\n\ttest1\n\ttest2\n");

    std::vector<Download*> listed = listedDownloads();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_STREQ(listed[0]->getName(), "test.file");
    EXPECT_EQ(listed[0]->getSize(), 100u);
    EXPECT_FALSE(listed[0]->getFileHash().isZero());
    EXPECT_TRUE(listed[0]->getSources()->count() == 0);
    // The record is written by the pool's record thread.
    ASSERT_NE(listed[0]->getPartialFile(), nullptr);
    listed[0]->getPartialFile()->waitForRecordJobs();
    EXPECT_EQ(recordsUnder(base / "temp").size(), 1u);
    // The lock was given back.
    ASSERT_TRUE(listed[0]->lock(1));
    listed[0]->unlock();

    settle();
    ASSERT_FALSE(proxy.greetings.empty());
    for (const std::string& greeting : proxy.greetings) {
        ASSERT_FALSE(greeting.empty());
        EXPECT_EQ(greeting[0], '\x05');
    }
    ASSERT_FALSE(failures.seen.empty());
    for (const PeerAddress& a : failures.seen) {
        EXPECT_EQ(a.ip, parseIP("192.168.0.34"));
        EXPECT_EQ(a.port, 4662);
    }

    ui.clear();
    EXPECT_TRUE(test.run());
    listed = listedDownloads();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_STREQ(listed[1]->getName(), "test.file");
    EXPECT_NE(listed[0]->getFileHash(), listed[1]->getFileHash());
}

// Runs that cannot hold: each ends the test with failure at the check that
// fails, prints no later title, and never crashes.
TEST_F(TransferSelfTest, FailingChecksEndTheTest) {
    // The own user taken for a reachable source.
    {
        SelfReachableTest test;
        EXPECT_FALSE(test.run());
        EXPECT_EQ(ui.lines, " TransferTest test:\n TransferTest::testFileSource()\nDownloading: test.file\n\ttest1\n");
    }
    // No connect pool: the test user can't be dialled, so it never waits for a
    // connection.
    ui.clear();
    g_clientPool.setPools(sockets.get(), nullptr);
    {
        TransferTest test;
        EXPECT_FALSE(test.run());
        EXPECT_EQ(ui.lines, " TransferTest test:\n TransferTest::testFileSource()\nDownloading: test.file\n\ttest1\n\ttest2\n");
    }
    g_clientPool.setPools(sockets.get(), connector.get());
    EXPECT_EQ(listedDownloads().size(), 2u);
}

// Without a temp directory the pool can't make the download: the test fails
// after its title instead of working on a download that isn't there.
TEST_F(TransferSelfTest, MissingTempDirectoryFails) {
    ASSERT_TRUE(options.setTempDir((base / "gone").c_str()));
    fs::remove_all(base / "gone");
    TransferTest test;
    EXPECT_FALSE(test.run());
    EXPECT_EQ(ui.lines, " TransferTest test:\n TransferTest::testFileSource()\nDownloading: test.file\n"
                        "Couldn't create temp file. Check temp directory in options.\n");
    EXPECT_TRUE(listedDownloads().empty());
    EXPECT_TRUE(proxy.greetings.empty());
}

// The "test" command's set: the standard tests then the transfer test; a
// failing transfer test ends the run with the failure line instead of "go.".
TEST_F(TransferSelfTest, MasterRunsTheTransferTestLast) {
    {
        TestMaster master;
        master.addStandardTests();
        master.addTest(new TransferTest);
        EXPECT_TRUE(master.runAll());
    }
    EXPECT_NE(ui.lines.find(" UniqueID test:\n TransferTest test:\n"), std::string::npos);
    EXPECT_TRUE(ui.lines.ends_with("\ttest2\ngo.\n")) << ui.lines;

    ui.clear();
    {
        TestMaster master;
        master.addTest(new SelfReachableTest);
        EXPECT_FALSE(master.runAll());
    }
    EXPECT_TRUE(ui.lines.ends_with("\ttest1\nERRORS ::::--- FIX NOW\n")) << ui.lines;
}

TEST(TransferTestRanges, OverlapMeansASharedByte) {
    struct Case {
        int32_t a0, a1, b0, b1;
        bool overlap;
    } cases[] = {
        {10, 20, 15, 25, true},  {10, 20, 5, 15, true},   {10, 20, 12, 18, true}, {10, 20, 5, 25, true},
        {10, 20, 10, 20, true},  {10, 20, 10, 30, true},  {10, 20, 0, 20, true},  {10, 20, 20, 30, false},
        {10, 20, 0, 10, false},  {10, 20, 30, 40, false}, {10, 10, 5, 15, false}, {0, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        TransferTest::Range a, b;
        a.start = c.a0;
        a.end = c.a1;
        b.start = c.b0;
        b.end = c.b1;
        EXPECT_EQ(TransferTest::overlaps(a, b), c.overlap) << c.a0 << "-" << c.a1 << " " << c.b0 << "-" << c.b1;
        EXPECT_EQ(TransferTest::overlaps(b, a), c.overlap) << c.b0 << "-" << c.b1 << " " << c.a0 << "-" << c.a1;
    }
}

// The crumb-choice test passes on the real crumb table and leaves no files.
TEST_F(TransferSelfTest, CrumbChoicePassesAndCleansUp) {
    TransferTest test;
    EXPECT_TRUE(test.testDLProgress());
    EXPECT_EQ(ui.lines.rfind(" TransferTest::testDLProgress()\n", 0), 0u);
    EXPECT_NE(ui.lines.find("Progress Array:\n"), std::string::npos);
    // The last table printed is the 9,728,030-byte one: 21 crumbs, crumb 10 verified.
    size_t from = ui.lines.rfind("Progress Array:\n");
    size_t to = ui.lines.find("Preferred Array:\n", from);
    ASSERT_NE(to, std::string::npos);
    std::string table = ui.lines.substr(from, to - from);
    EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 22);
    EXPECT_NE(table.find("\n10) -1"), std::string::npos);
    EXPECT_EQ(table.find("\n9) -1"), std::string::npos);
    settle();
    EXPECT_TRUE(recordsUnder(base / "temp").empty());
    EXPECT_TRUE(listedDownloads().empty());
}

TEST_F(TransferSelfTest, CrumbOrderComparison) {
    DLProgress progress;
    GapList gaps;
    gaps.addGap(0, 3 * DLProgress::CRUMB_SIZE);
    progress.init(&gaps, 3 * DLProgress::CRUMB_SIZE);
    std::vector<uint32_t> order = progress.order();
    EXPECT_TRUE(TransferTest::orderIs(progress, order));
    std::swap(order[0], order[2]);
    EXPECT_FALSE(TransferTest::orderIs(progress, order));
    EXPECT_FALSE(TransferTest::orderIs(progress, {0, 1}));
}

// Block reception: a shared file fed back to a download of its own arrives
// whole in the incoming directory.
TEST_F(TransferSelfTest, SharedFileFedBackArrivesWhole) {
    fs::path source = base / "shared.bin";
    std::string bytes(1000003, '\0');
    std::mt19937 random(7);
    for (char& c : bytes) c = static_cast<char>(random());
    std::ofstream(source, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

    FileHashJob job;
    ASSERT_TRUE(job.open(source.c_str()));
    int step;
    while ((step = job.step()) == 1) {
    }
    ASSERT_EQ(step, 0);
    FileMeta* record = new FileMeta(source.c_str(), job);
    FileList* shared = g_transferGateway.getSharedFiles();
    shared->add(record);

    TransferTest test;
    bool passed = test.testTransfer();
    shared->getList()->remove(record);
    delete record;
    EXPECT_TRUE(passed);
    EXPECT_EQ(ui.lines.rfind(" TransferTest::testTransfer()\n", 0), 0u);

    fs::path arrived = base / "incoming" / "shared.bin";
    ASSERT_TRUE(fs::exists(arrived)) << ui.lines;
    std::ifstream in(arrived, std::ios::binary);
    std::string copy((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(copy == bytes);
    settle();
    EXPECT_TRUE(recordsUnder(base / "temp").empty());
}

// The partner test makes its download in the pool and passes.
TEST_F(TransferSelfTest, PartnerTestLeavesItsDownload) {
    TransferTest test;
    EXPECT_TRUE(test.testPartners());
    std::vector<Download*> listed = listedDownloads();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_STREQ(listed[0]->getName(), "testP.file");
    EXPECT_EQ(listed[0]->getSize(), 4377800u);
}
