// The server console commands against the program's gateway with a pool of
// sockets-free sessions: what each prints, posts and changes, with the edge
// cases of their arguments.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/meta/OneByteTags.h"
#include "core/CoreOptions.h"
#include "core/MessageQ.h"
#include "net/IPUtil.h"
#include "server/ServerCommands.h"
#include "server/ServerGateway.h"
#include "server/ServerPool.h"
#include "server/ServerSettings.h"
#include "tests/core/capture_ui.h"
#include "tests/ui/console/console_servant.h"
#include "tests/server/server_side_fakes.h"

namespace {

// The handlers are plain functions that reach the gateway, the settings and the options through
// globals, so the fixture gives the global gateway a fresh pool for one test and puts the changed
// globals back afterwards. Posted messages end up in the catcher, printed text in the capturing
// UI.
class ServerCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(g_servant, consoleServant());
        g_serverGateway.setPool(new ServerPool(g_serverSettings, queue, dialer, nullptr, &g_serverGateway));
        savedId = g_coreOptions.getOwnId();
        savedAuto = g_serverSettings.autoConnect;
        savedRemove = g_serverSettings.servRemove;
        savedRecon = g_serverSettings.recon;
    }
    // The catcher is drained first so that messages posted by this test are not left for the next
    // one. The sessions the dialer recorded are deleted here, and the vector is emptied so that it
    // holds no dangling pointers.
    void TearDown() override {
        catcher.drain();
        for (PacketSession* s : dialer.sessions) delete s;
        dialer.sessions.clear();
        g_serverGateway.setPool(nullptr);
        g_serverGateway.reset();
        g_coreOptions.setOwnId(savedId);
        g_serverSettings.autoConnect = savedAuto;
        g_serverSettings.servRemove = savedRemove;
        g_serverSettings.recon = savedRecon;
    }
    // Runs a command line as the interpreter does: the handler gets its own copy.
    std::string run(void (*handler)(char*), const char* text) {
        // Clearing first makes the returned text the output of this one command, so the tests can
        // compare it whole.
        ui.clear();
        std::string copy(text);
        // The handler takes a writable char pointer, and the range copies the characters without
        // their terminator, so the zero is appended by hand.
        std::vector<char> line(copy.begin(), copy.end());
        line.push_back('\0');
        handler(line.data());
        // A list fetch prints from a thread of its own: its lines are read once it is done.
        g_serverGateway.getListFetch().waitIdle();
        return ui.lines;
    }
    ServerPool& pool() { return *g_serverGateway.getPool(); }
    // The index counts from zero while the commands count from one: entry(1) is the server that
    // "spass 2" names.
    ServerMeta* entry(int index) {
        return static_cast<ServerMeta*>(static_cast<Meta*>(pool().getServerList().getList()->get(index)));
    }
    // Dialing leaves a new session at the back of the dialer's vector. Setting it on the pool and
    // then reporting the login makes the pool count as connected.
    PacketSession* logIn(const char* dotted) {
        ServerMeta record;
        record.setAddress(dotted, 4661);
        dialer.dial(&record, pool());
        PacketSession* session = dialer.sessions.back();
        pool().setSession(session);
        pool().loggedIn(session);
        return session;
    }

    CaptureUI ui;
    MessageQ queue;
    RecordingTransfers transfers;
    PacketDialer dialer{g_serverGateway, transfers};
    Catcher catcher{{MSG_SERVER_CONNECT, MSG_SERVER_DISCONNECT, MSG_SEARCH, MSG_SEARCH_EXTEND,
                     MSG_SERVER_LIST_FILE}};
    uint32_t savedId = 0;
    // TearDown writes these back even when the assertion at the top of SetUp fails, because gtest
    // still calls it then; the initial values are what the settings get in that case.
    int savedAuto = 0, savedRemove = 1, savedRecon = 1;
};

TEST_F(ServerCommandsTest, AddServerTakesADottedAddressAndAPort) {
    struct {
        const char* line;
        const char* shown;
        int port;  // 0: nothing added
    } cases[] = {
        {"n 10.0.0.1", "10.0.0.1 added\n\n", 4661},
        {"n 10.0.0.2 4242", "10.0.0.2 added\n\n", 4242},
        {"n server.example", "Invalid arguments\n", 0},
        {"n", "Invalid arguments\n", 0},
        {"n 10.0.0.3 0", "Invalid arguments\n", 0},
        {"n 10.0.0.4 70000", "Invalid arguments\n", 0},
        // Dotted addresses are read strictly: never cut to the low byte
        // (383 would be 127), nothing may follow.
        {"n 383.0.0.1", "Invalid arguments\n", 0},
        {"n 127.0.0.300", "Invalid arguments\n", 0},
        {"n 127.0.0.1.example.test", "Invalid arguments\n", 0},
        {"n 127.1", "Invalid arguments\n", 0},
    };
    int listed = 0;
    for (auto& c : cases) {
        EXPECT_EQ(run(cmdAddServer, c.line), c.shown) << c.line;
        if (c.port == 0) continue;
        // This stops the test on a mismatch, since entry(listed - 1) would otherwise read past the
        // end of the list.
        ASSERT_EQ(pool().getServerList().count(), ++listed);
        EXPECT_EQ(entry(listed - 1)->port, static_cast<uint32_t>(c.port));
    }
    // Refused lines skip the count check in the loop, so this total is what shows that those after
    // the second server added nothing either.
    EXPECT_EQ(pool().getServerList().count(), 2);
}

TEST_F(ServerCommandsTest, ServerViewListsEachEntryWithItsAddress) {
    EXPECT_EQ(run(cmdViewServers, "vm"), "None.\n");
    run(cmdAddServer, "n 10.0.0.1 4661");
    run(cmdAddServer, "n 10.0.0.2 4700");
    entry(0)->setSpecialTag(ST_NAME, "First");
    entry(1)->setSpecialTag(ST_NAME, "Second");
    std::string shown = run(cmdViewServers, "vm");
    EXPECT_NE(shown.find("(1) First\t"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\t10.0.0.1 : 4661\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("(2) Second\t"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\t10.0.0.2 : 4700\n"), std::string::npos) << shown;
}

TEST_F(ServerCommandsTest, RemoveAndPasswordCountFromOne) {
    run(cmdAddServer, "n 10.0.0.1");
    run(cmdAddServer, "n 10.0.0.2");
    // With two servers listed, the bad forms are a missing number, zero, one past the end and a
    // word.
    for (const char* bad : {"b", "b 0", "b 3", "b x"}) EXPECT_EQ(run(cmdRemoveServer, bad), "Invalid server number\n\n") << bad;
    // A valid number without a password gets the same message as a bad number.
    for (const char* bad : {"spass 1", "spass 0 secret", "spass 9 secret", "spass"})
        EXPECT_EQ(run(cmdServerPassword, bad), "Invalid server number\n\n") << bad;
    EXPECT_EQ(run(cmdServerPassword, "spass 2 secret"), "Password set.\n\n");
    char text[64] = "";
    entry(1)->getTagText("password", text, sizeof text);
    EXPECT_STREQ(text, "secret");
    // Removing number 1 moves the second server up to index 0, which is why the address left there
    // must be 10.0.0.2.
    EXPECT_EQ(run(cmdRemoveServer, "b 1"), "Server Removed.\n\n");
    ASSERT_EQ(pool().getServerList().count(), 1);
    zq_str dotted;
    ipToString(entry(0)->ip, dotted);
    EXPECT_STREQ(dotted.c_str(), "10.0.0.2");
}

TEST_F(ServerCommandsTest, ConnectPostsTheBestOrTheNumberedServer) {
    run(cmdAddServer, "n 10.0.0.1");
    run(cmdAddServer, "n 10.0.0.2 4700");
    EXPECT_EQ(run(cmdConnect, "c"), "");
    EXPECT_EQ(run(cmdConnect, "c 2"), "");
    // A number past the end of the list is dropped in silence: it prints nothing and posts
    // nothing, unlike zero or a word, which are reported.
    EXPECT_EQ(run(cmdConnect, "c 99"), "");
    EXPECT_EQ(run(cmdConnect, "c 0"), "Invalid server number\n\n");
    EXPECT_EQ(run(cmdConnect, "c none"), "Invalid server number\n\n");
    run(cmdDisconnect, "x");
    catcher.drain();
    // Two connects and one disconnect arrive, but just the connects add to the catcher's data. The
    // numbered one carries the address as a decimal integer, a colon and the port.
    EXPECT_EQ(catcher.seen, (std::vector<int>{MSG_SERVER_CONNECT, MSG_SERVER_CONNECT, MSG_SERVER_DISCONNECT}));
    EXPECT_EQ(catcher.data, (std::vector<std::string>{"best", std::to_string(parseIP("10.0.0.2")) + ":4700"}));
}

TEST_F(ServerCommandsTest, SearchBuildsTheCurrentSearch) {
    EXPECT_EQ(run(cmdSearch, "s"), "No search string.\n\n");
    // A word with a leading dash is taken as the file type and not as a search term, so this line
    // still has nothing to search for.
    EXPECT_EQ(run(cmdSearch, "s -Audio"), "No search string.\n\n");
    // The expected text depends on whether the global gateway already holds a search, so the test
    // does not rely on which tests ran before it. An extend message may be posted here, hence the
    // drain and the clearing of the data below.
    EXPECT_EQ(run(cmdExtendSearch, "xs"), g_serverGateway.getCurrentSearch() ? "" : "No search to extend.\n");
    catcher.drain();
    catcher.data.clear();
    EXPECT_EQ(run(cmdSearch, "s Hello World -Audio"), "");
    // At most four words are used: "five" must be absent from the posted search.
    EXPECT_EQ(run(cmdSearch, "s one two three four five"), "");
    EXPECT_EQ(run(cmdExtendSearch, "xs"), "");
    catcher.drain();
    ASSERT_EQ(catcher.data.size(), 3u);
    EXPECT_NE(catcher.data[0].find("hello world"), std::string::npos) << catcher.data[0];
    EXPECT_NE(catcher.data[0].find("=Audio"), std::string::npos) << catcher.data[0];
    EXPECT_NE(catcher.data[1].find("one two three four"), std::string::npos) << catcher.data[1];
    EXPECT_EQ(catcher.data[1].find("five"), std::string::npos) << catcher.data[1];
    // Extending posts the current search again, which is the latest one, so its text equals that
    // of the second search.
    EXPECT_EQ(catcher.data[2], catcher.data[1]);
}

TEST_F(ServerCommandsTest, ServerInfoShowsTheIdKindAndTheCounts) {
    g_coreOptions.setOwnId(16777215u);
    EXPECT_EQ(run(cmdServerInfo, "g"), "ClientID: 16777215 (open)\nNot connected to a server.\n");
    g_coreOptions.setOwnId(1000);
    logIn("127.0.0.1");
    // Users come first and files second, as the printed counts below confirm.
    g_serverGateway.serverStatus(5, 9);
    EXPECT_EQ(run(cmdServerInfo, "g"),
              "ClientID: 1000 (firewalled)\nConnected to: 127.0.0.1\n   Users: 5    Files: 9\n");
}

// Just the first character of the argument decides: "-off" and "-x" switch off like a bare dash,
// while "on", "yes" or no argument switch on. After the first row for a switch, each row reverses
// the value the row before it left, so a handler that did nothing would fail.
TEST_F(ServerCommandsTest, SwitchesAreOffOnlyWithADash) {
    struct {
        void (*handler)(char*);
        const char* line;
        // A pointer to member lets one loop check three different settings.
        int ServerSettings::*field;
        int value;
    } cases[] = {
        {cmdAutoConnect, "auto", &ServerSettings::autoConnect, 1},
        {cmdAutoConnect, "auto -", &ServerSettings::autoConnect, 0},
        {cmdAutoConnect, "auto on", &ServerSettings::autoConnect, 1},
        {cmdAutoConnect, "auto -off", &ServerSettings::autoConnect, 0},
        {cmdAutoReconnect, "recon -", &ServerSettings::recon, 0},
        {cmdAutoReconnect, "recon", &ServerSettings::recon, 1},
        {cmdAutoServerRemove, "asr -x", &ServerSettings::servRemove, 0},
        {cmdAutoServerRemove, "asr yes", &ServerSettings::servRemove, 1},
    };
    for (auto& c : cases) {
        EXPECT_EQ(run(c.handler, c.line), "") << c.line;
        EXPECT_EQ(g_serverSettings.*(c.field), c.value) << c.line;
    }
}

TEST_F(ServerCommandsTest, StopConnectingDropsTheCandidates) {
    run(cmdAddServer, "n 10.0.0.1");
    run(cmdAddServer, "n 10.0.0.2");
    pool().connect(nullptr);
    EXPECT_TRUE(pool().isTrying());
    // Two servers are listed and one candidate remains, as the other has been taken for the
    // attempt under way. Stopping must end that attempt as well as empty the candidates.
    EXPECT_EQ(pool().candidateCount(), 1);
    run(cmdStopConnecting, "sc");
    EXPECT_FALSE(pool().isTrying());
    EXPECT_EQ(pool().candidateCount(), 0);
}

TEST_F(ServerCommandsTest, FailedServerListFetchMergesNothingNotEvenAnOldFile) {
    // The planted file sits where a fetch keeps its download. If a failed fetch went on to read
    // it, old content would be merged as if it had just arrived.
    std::string stale = std::string(g_coreOptions.getBaseDir()) + "/tempServer.met";
    FILE* f = fopen(stale.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("left from an earlier fetch", f);
    fclose(f);
    // Nobody listens on port 1; the other two are no http:// address.
    for (const char* line : {"glist http://127.0.0.1:1/list.met", "glist ftp://127.0.0.1/list.met", "glist"}) {
        // The fetch runs on a thread of its own and reports when it is done.
        run(cmdGetServerList, line);
        EXPECT_EQ(ui.lines, "Problem getting list.\n") << line;
        catcher.drain();
        // No data in the catcher means that no list file message was posted, so nothing can reach
        // the server list.
        EXPECT_TRUE(catcher.data.empty()) << line;
    }
    // The planted file must be gone after the failures, so a later fetch cannot pick it up.
    EXPECT_NE(access(stale.c_str(), F_OK), 0);
}

}  // namespace
