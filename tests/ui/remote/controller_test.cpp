/*
 * Exercises the remote controller protocol in memory, with no socket: request bodies are built
 * byte by byte and handed straight to a controller. Results come back by three ways: events left
 * in the controller's send queue, output recorded by the console, and messages posted to the
 * global queue. The fixture's tests log in first and often discard the welcome events with
 * takeEvents() so that later counts start from nothing. Posted messages wait until sink.drain()
 * runs, so checks on the sink follow it. The remaining tests cover the wire helpers, the ids and
 * the login gate without the fixture.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/digest/UniqueID.h"
#include "net/CoreThread.h"
#include "core/Servant.h"
#include "ui/remote/AdminSettings.h"
#include "ui/remote/ControllerOpcodes.h"
#include "ui/remote/ControllerWire.h"
#include "ui/remote/TarnTCPUI.h"
#include "ui/remote/UIStatusTask.h"
#include "controller_test_support.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/memory/zq_memory.h"

using namespace ControllerOpcodes;

namespace {

// Builds a request body low byte first; the calls return the object itself so they can be chained.
// For example, u16(0x1235) appends 35 12. Nothing is checked, which lets a test write a length by
// hand with u16() and follow it with fewer bytes through raw().
struct Bytes {
    std::vector<uint8_t> b;
    Bytes& u8(uint8_t v) { b.push_back(v); return *this; }
    Bytes& u16(uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
    Bytes& u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
    Bytes& raw(const std::string& s) { b.insert(b.end(), s.begin(), s.end()); return *this; }
    // The length prefix has 16 bits, so the text must stay below 65536 bytes for the prefix to
    // match it.
    Bytes& str(const std::string& s) { return u16(static_cast<uint16_t>(s.size())).raw(s); }
    Bytes& zeros(size_t n) { b.insert(b.end(), n, 0); return *this; }
};

// A reader over a private copy of the body, as the framing hands it over.
struct Body {
    explicit Body(const Bytes& bytes) : copy(bytes.b), file(copy.data(), static_cast<int>(copy.size()), 0) {}
    // Must stay declared before file: members are initialised in this order, and file is built on
    // this vector's storage.
    std::vector<uint8_t> copy;
    zq_ram_file_class file;
};

// Reads a text event: a two-byte length, low byte first, then the text. The length is capped by
// the bytes present, so a wrong length makes a comparison fail instead of reading past the body,
// and a body without room for a length gives "<short>".
std::string textOf(const Event& e) {
    if (e.body.size() < 2) return "<short>";
    size_t n = e.body[0] | e.body[1] << 8;
    return std::string(e.body.begin() + 2, e.body.begin() + 2 + std::min(n, e.body.size() - 2));
}

// Gives each test a new interface with nobody attached, in front of a recording console.
// Controllers that are local to a test body are destroyed before TearDown() and before these
// members, so they can still reach ui while they detach.
class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedUI = g_uiGateway;
        // As in the running client: everything prints through the controller
        // interface, which passes it on to the console.
        g_uiGateway = &ui;
        g_adminSettings.setLogin("boss", "pw");
    }
    void TearDown() override {
        // The settings object is global, so the login set above must not stay behind for tests
        // outside this fixture.
        g_adminSettings.setLogin(nullptr, nullptr);
        g_uiGateway = savedUI;
    }
    // Goes to handleLogin() directly, not through handlePacket(), where a login packet on an
    // attached controller is simply tolerated. Returns whether the controller was accepted.
    bool login(ProbeController& c, const std::string& name, const std::string& password) {
        Body body(Bytes().str(name).str(password));
        return c.handleLogin(GUI_LOGIN, &body.file);
    }

    void switchStreams(ProbeController& c);

    UIGateway* savedUI = nullptr;
    RecordingConsole console;
    // Declared after console because it is built with pointers to it. The console serves as three
    // of the interfaces; the null leaves no ServerUI behind the controller, so search results have
    // nowhere else to go when none is attached.
    TarnTCPUI ui{&console, &console, &console, nullptr, false};
    MessageSink sink;
};

// Sends the bad logins through one interface and the good ones through another, so that the
// penalty earned by the failures does not block the logins that have to succeed.
TEST_F(ControllerTest, LoginRefusalsAndTheOneAttachedController) {
    // A login body is two length-prefixed texts. The "pw\0" case is sent as three bytes, so a
    // comparison that stopped at the NUL would wrongly accept it. The cut password announces ten
    // bytes and brings two; such malformed bodies are refused without a printed line, unlike wrong
    // credentials.
    struct Case {
        const char* what;
        int opcode;
        Bytes body;
        const char* printed;   // null: closed without a word
    } cases[] = {
        {"not a login", GUI_COMMAND, Bytes().str("vo"), nullptr},
        {"wrong password", GUI_LOGIN, Bytes().str("boss").str("px"), "Invalid name and pass"},
        {"wrong name", GUI_LOGIN, Bytes().str("bos").str("pw"), "Invalid name and pass"},
        {"password with a NUL after it", GUI_LOGIN, Bytes().str("boss").str(std::string("pw\0", 3)),
         "Invalid name and pass"},
        {"empty", GUI_LOGIN, Bytes().str("").str(""), "Invalid name and pass"},
        {"password cut short", GUI_LOGIN, Bytes().str("boss").u16(10).raw("pw"), nullptr},
        {"no password", GUI_LOGIN, Bytes().str("boss"), nullptr},
        {"name length 0xFFFF", GUI_LOGIN, Bytes().u16(0xFFFF).zeros(70000), nullptr},
    };
    // Refusals in quick succession are told once: the first one. They come
    // through a door of their own: after the first wrong login their address
    // waits, so even the right login is refused there, unchecked.
    TarnTCPUI refusing{&console, &console, &console, nullptr, false};
    // Turns true at the first case that should print, which is the wrong password. From then on
    // the wrong names and the empty login must be silent too, although the table lists a text for
    // them.
    bool told = false;
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        console.lines.clear();
        ProbeController controller(&refusing);
        Body body(c.body);
        EXPECT_FALSE(controller.handleLogin(c.opcode, &body.file));
        EXPECT_FALSE(refusing.hasController());
        EXPECT_TRUE(controller.takeEvents().empty());
        if (c.printed && !told) EXPECT_EQ(console.lines, std::vector<std::string>{c.printed});
        else EXPECT_TRUE(console.lines.empty());
        told = told || c.printed;
    }
    {
        ProbeController waiting(&refusing);
        EXPECT_FALSE(login(waiting, "boss", "pw"));
        EXPECT_FALSE(refusing.hasController());
    }

    // The check after the second login compares the whole list, so it also proves that the
    // accepted login printed nothing.
    console.lines.clear();
    ProbeController first(&ui);
    ASSERT_TRUE(login(first, "boss", "pw"));
    EXPECT_TRUE(ui.hasController());
    std::vector<Event> welcome = first.takeEvents();
    ASSERT_FALSE(welcome.empty());
    EXPECT_EQ(welcome[0].opcode, GUI_OPTIONS);
    // Starts at 1 because the options come first. With no upload slots the loop has nothing to
    // check, and the welcome is the options alone.
    for (size_t i = 1; i < welcome.size(); ++i) EXPECT_EQ(welcome[i].opcode, GUI_UPLOAD_SLOT);

    {
        ProbeController second(&ui);
        EXPECT_FALSE(login(second, "boss", "pw"));
        EXPECT_EQ(console.lines, std::vector<std::string>{"Another Control attempt"});
        // The refusal was printed while the first was attached, so it saw it too.
        std::vector<Event> seen = first.takeEvents();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].opcode, GUI_PRINT);
        EXPECT_EQ(textOf(seen[0]), "Another Control attempt");
    }
    // The refused one going away leaves the attached one attached.
    EXPECT_TRUE(ui.hasController());
}

// The first status text is sent while a controller is attached and must be missing from the
// console's list at the end; only the one sent after the inner block has deleted the controller
// may be there.
TEST_F(ControllerTest, ControllerLeavingDetachesIt) {
    {
        ProbeController c(&ui);
        ASSERT_TRUE(login(c, "boss", "pw"));
        ui.hashStatus("to the controller");
    }
    EXPECT_FALSE(ui.hasController());
    // The console gets the events again.
    ui.hashStatus("to the console");
    ui.uploadSlotChanged(nullptr);
    EXPECT_EQ(console.hashTexts, std::vector<std::string>{"to the console"});
    EXPECT_EQ(console.slotChanges, 1);
    ProbeController again(&ui);
    EXPECT_TRUE(login(again, "boss", "pw"));
}

TEST_F(ControllerTest, AControllerThatLeftDoesNotKeepTheNextOneOutUntilItIsDeleted) {
    // Its close and the next login are read in one pass; it is deleted only
    // at the end of that pass.
    ProbeController gone(&ui);
    ASSERT_TRUE(login(gone, "boss", "pw"));
    // The object stays alive to the end of the test, so a place that was freed only by the
    // destructor would make the next login fail. The third login shows that the place is taken
    // again, not left open.
    gone.closeNow();
    ProbeController next(&ui);
    EXPECT_TRUE(login(next, "boss", "pw"));
    EXPECT_TRUE(ui.hasController());
    ProbeController third(&ui);
    EXPECT_FALSE(login(third, "boss", "pw"));
}

// Makes similar calls without and then with a controller. Without one, the console receives
// everything. With one, a full line goes to both, verbose and flushed text only to the console,
// and partial text, hash status and the change notices only to the controller.
TEST_F(ControllerTest, PrintingGoesToTheControllerAndTheConsoleAsTheRulesSay) {
    ui.printLine("before %d", 1);
    ui.print("part");
    ui.hashStatus("hashing a");
    ui.friendsChanged();
    ui.uploadSlotChanged(nullptr);
    EXPECT_EQ(console.lines, std::vector<std::string>{"before 1"});
    EXPECT_EQ(console.parts, std::vector<std::string>{"part"});
    EXPECT_EQ(console.hashTexts, std::vector<std::string>{"hashing a"});
    EXPECT_EQ(console.friendChanges, 1);
    EXPECT_EQ(console.slotChanges, 1);

    ProbeController c(&ui);
    ASSERT_TRUE(login(c, "boss", "pw"));
    c.takeEvents();
    ui.printLine("line %s", "two");
    ui.print("no break");
    ui.verbosePrint("verbose %d", 3);
    ui.printFlush("flushed");
    ui.hashStatus("hashing b");
    ui.friendsChanged();
    ui.uploadSlotRemoved(nullptr);
    std::vector<Event> events = c.takeEvents();
    // Seven calls give five events, because verbosePrint() and printFlush() send none.
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0].opcode, GUI_PRINT);
    EXPECT_EQ(textOf(events[0]), "line two");
    EXPECT_EQ(events[1].opcode, GUI_PRINT_PART);
    EXPECT_EQ(textOf(events[1]), "no break");
    EXPECT_EQ(events[2].opcode, GUI_HASH_STATUS);
    EXPECT_EQ(textOf(events[2]), "hashing b");
    EXPECT_EQ(events[3].opcode, GUI_FRIENDS_CHANGED);
    EXPECT_TRUE(events[3].body.empty());
    EXPECT_EQ(events[4].opcode, GUI_UPLOAD_SLOT_REMOVED);
    // A removed slot is reported by four bytes alone, and a null slot still produces the event.
    EXPECT_EQ(events[4].body.size(), 4u);
    // The line reaches the console too; the rest only where the rules send it.
    EXPECT_EQ(console.lines, (std::vector<std::string>{"before 1", "line two"}));
    EXPECT_EQ(console.parts, std::vector<std::string>{"part"});
    EXPECT_EQ(console.verboseLines, std::vector<std::string>{"verbose 3"});
    EXPECT_EQ(console.flushed, std::vector<std::string>{"flushed"});
    EXPECT_EQ(console.hashTexts, std::vector<std::string>{"hashing a"});
    EXPECT_EQ(console.friendChanges, 1);
    EXPECT_EQ(console.slotRemovals, 0);
}

// The text of 5000 characters has to exceed both limits. The recorder formats into a buffer that
// keeps at most 4095 characters, so if a limit is raised above that, the buffer must grow with it
// or the console checks will measure the recorder's cut.
TEST_F(ControllerTest, LongTextsAreCutNotOverrun) {
    ProbeController c(&ui);
    ASSERT_TRUE(login(c, "boss", "pw"));
    c.takeEvents();
    std::string big(5000, 'x');
    ui.printLine("%s", big.c_str());
    ui.printFlush("%s", big.c_str());
    std::vector<Event> events = c.takeEvents();
    // One event for two calls: flushed text does not go to the controller.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(textOf(events[0]).size(), static_cast<size_t>(TcpipUI::PRINT_LIMIT));
    ASSERT_EQ(console.lines.size(), 1u);
    EXPECT_EQ(console.lines[0].size(), static_cast<size_t>(TcpipUI::PRINT_LIMIT));
    ASSERT_EQ(console.flushed.size(), 1u);
    EXPECT_EQ(console.flushed[0].size(), static_cast<size_t>(TcpipUI::FLUSH_LIMIT));
}

TEST_F(ControllerTest, VerboseFlagIsSetOnBoth) {
    ui.setVerbose(true);
    EXPECT_TRUE(ui.isVerbose());
    EXPECT_TRUE(console.verboseSet);
    ui.setVerbose(false);
    EXPECT_FALSE(console.verboseSet);
}

TEST_F(ControllerTest, RequestsWithBodiesTooShortEndTheConnection) {
    ProbeController c(&ui);
    ASSERT_TRUE(login(c, "boss", "pw"));
    c.takeEvents();
    // The field keeps is what handlePacket() must return; false ends the connection. Pairs of rows
    // sit on either side of a boundary: a download result needs 16 bytes, so 15 fail, and a
    // download priority needs one byte more, so 17 pass and 16 fail. Bodies that are long enough
    // but make no sense, and unknown opcodes, are tolerated.
    struct Case {
        const char* what;
        int opcode;
        Bytes body;
        bool keeps;
    } cases[] = {
        {"command", GUI_COMMAND, Bytes().str("vo"), true},
        {"command cut short", GUI_COMMAND, Bytes().u16(9).raw("vo"), false},
        {"command without length", GUI_COMMAND, Bytes().u8(1), false},
        {"download result", GUI_DOWNLOAD_RESULT, Bytes().zeros(16), true},
        {"download result cut short", GUI_DOWNLOAD_RESULT, Bytes().zeros(15), false},
        {"pause", GUI_PAUSE_DOWNLOAD, Bytes().zeros(16), true},
        {"pause cut short", GUI_PAUSE_DOWNLOAD, Bytes(), false},
        {"priority", GUI_SET_DOWNLOAD_PRIORITY, Bytes().zeros(17), true},
        {"priority missing", GUI_SET_DOWNLOAD_PRIORITY, Bytes().zeros(16), false},
        {"file priority missing", GUI_SET_FILE_PRIORITY, Bytes().zeros(16), false},
        {"part map cut short", GUI_GET_PART_MAP, Bytes().zeros(8), false},
        {"count", GUI_IGNORED_216, Bytes().u16(3), true},
        {"count cut short", GUI_IGNORED_216, Bytes().u8(3), false},
        {"connect", GUI_CONNECT_SERVER, Bytes().u32(0x0100007F).u16(4661), true},
        {"connect cut short", GUI_CONNECT_SERVER, Bytes().u32(0x0100007F), false},
        {"add server cut short", GUI_ADD_SERVER, Bytes().u16(1), false},
        {"preference missing", GUI_SET_SERVER_PREF, Bytes().u32(1).u16(2), false},
        {"a search that does not read still keeps the connection", GUI_SEARCH, Bytes().u8(99), true},
        {"a file record that does not read", GUI_DOWNLOAD_FILE, Bytes().u8(1), true},
        {"ignored", GUI_IGNORED_212, Bytes(), true},
        {"unknown", 150, Bytes().raw("abc"), true},
        {"a login after the login", GUI_LOGIN, Bytes().str("boss").str("pw"), true},
    };
    // One controller serves all the rows, so a refused request must leave it able to handle the
    // next.
    for (Case& k : cases) {
        SCOPED_TRACE(k.what);
        Body body(k.body);
        EXPECT_EQ(c.handlePacket(k.opcode, &body.file), k.keeps);
        // Whether accepted or refused, no request may move the reader beyond the end of its body.
        EXPECT_LE(body.file.tell(), static_cast<int64_t>(body.copy.size()));
    }
    sink.drain();
    // Only the complete command is posted; the two malformed ones leave no trace, not even a
    // partial text.
    EXPECT_EQ(sink.commands, std::vector<std::string>{"vo"});
}

TEST_F(ControllerTest, RequestsPostTheirMessages) {
    ProbeController c(&ui);
    ASSERT_TRUE(login(c, "boss", "pw"));
    Search* search = c.getSearch();
    // Taken before any request, so the checks below measure only the references that queued
    // messages add.
    int references = search->refCount();
    // A minimal search: one node of kind 1 followed by its text. It has to be sent before the
    // extend requests, which post nothing while there is no search.
    Bytes tree = Bytes().u8(1).str("wren");
    for (int opcode : {GUI_SEARCH, GUI_SEARCH_ALT}) {
        Body body(tree);
        EXPECT_TRUE(c.handlePacket(opcode, &body.file));
    }
    for (int opcode : {GUI_EXTEND_SEARCH, GUI_EXTEND_SEARCH_ALT, GUI_MORE_RESULTS, GUI_DISCONNECT}) {
        // The braces matter: with round brackets this would declare a function named body instead
        // of an object.
        Body body{Bytes()};
        EXPECT_TRUE(c.handlePacket(opcode, &body.file));
    }
    // Each posted search holds a reference until its message is handled.
    EXPECT_EQ(search->refCount(), references + 4);
    EXPECT_FALSE(search->isEmpty());
    // Not listed (no server pool here): the best servers in turn.
    Body connect(Bytes().u32(0x0100007F).u16(4661));
    EXPECT_TRUE(c.handlePacket(GUI_CONNECT_SERVER, &connect.file));
    // Handling the messages in the sink releases those references, which brings the count back to
    // where it began.
    sink.drain();
    EXPECT_EQ(search->refCount(), references);
    EXPECT_EQ(sink.types, (std::vector<int>{MSG_SEARCH, MSG_SEARCH_ALT, MSG_SEARCH_EXTEND, MSG_SEARCH_EXTEND_ALT,
                                            MSG_SEARCH_MORE, MSG_SERVER_DISCONNECT, MSG_SERVER_CONNECT}));
}

TEST_F(ControllerTest, SearchesThatDoNotReadPostNothing) {
    ProbeController c(&ui);
    ASSERT_TRUE(login(c, "boss", "pw"));
    // Nothing read yet: there is nothing to extend either.
    for (int opcode : {GUI_EXTEND_SEARCH, GUI_EXTEND_SEARCH_ALT}) {
        Body body{Bytes()};
        EXPECT_TRUE(c.handlePacket(opcode, &body.file));
    }
    // An unknown node kind, a text longer than its body, an empty body, and
    // compound nodes nested far beyond what the reader takes.
    Bytes deep;
    // Gives 200000 zero bytes that open one node inside another and never reach a leaf. A reader
    // that recursed without a depth limit could exhaust the stack here.
    for (int i = 0; i < 100000; ++i) deep.u8(0).u8(0);
    const Bytes bad[] = {Bytes().u8(99), Bytes().u8(1).u16(50).raw("short"), Bytes(), deep};
    for (int opcode : {GUI_SEARCH, GUI_SEARCH_ALT})
        for (const Bytes& tree : bad) {
            Body body(tree);
            EXPECT_TRUE(c.handlePacket(opcode, &body.file));
        }
    // Asked again after the failed reads, to show that none of them left a half-built search that
    // could be extended.
    for (int opcode : {GUI_EXTEND_SEARCH, GUI_EXTEND_SEARCH_ALT}) {
        Body body{Bytes()};
        EXPECT_TRUE(c.handlePacket(opcode, &body.file));
    }
    sink.drain();
    EXPECT_TRUE(sink.types.empty());

    // A search that does not read leaves the last good one, still queued, whole.
    Body good(Bytes().u8(1).str("wren"));
    EXPECT_TRUE(c.handlePacket(GUI_SEARCH, &good.file));
    Body unreadable(Bytes().u8(99));
    EXPECT_TRUE(c.handlePacket(GUI_SEARCH, &unreadable.file));
    EXPECT_FALSE(c.getSearch()->isEmpty());
    sink.drain();
    // Exactly one message: the good search was posted once and the unreadable one added nothing.
    EXPECT_EQ(sink.types, std::vector<int>{MSG_SEARCH});
}

// A client asks for a download by hash alone, and the interface looks it up in the results it
// kept. The test hands the list and its record over to ui and deletes neither.
TEST_F(ControllerTest, DownloadResultFindsOnlyKeptResults) {
    ProbeController c(&ui);
    ASSERT_TRUE(login(c, "boss", "pw"));
    c.takeEvents();
    FileList* results = new FileList();
    FileMeta* record = new FileMeta();
    UniqueID hash;
    hash.randomize();
    record->setFileHash(hash);
    results->add(record);
    ui.searchResults(results, true);
    std::vector<Event> events = c.takeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].opcode, GUI_SEARCH_RESULTS);
    // The last byte of the body reflects the true passed to searchResults().
    EXPECT_EQ(events[0].body.back(), 1);
    ASSERT_EQ(ui.findResult(hash), record);

    Bytes request;
    // The request is the 16 raw hash bytes without a length prefix.
    request.b.assign(hash.bytes(), hash.bytes() + 16);
    Body body(request);
    EXPECT_TRUE(c.handlePacket(GUI_DOWNLOAD_RESULT, &body.file));
    sink.drain();
    EXPECT_EQ(sink.types, std::vector<int>{MSG_DOWNLOAD_START});

    // A new result list replaces the old one.
    ui.searchResults(new FileList(), false);
    EXPECT_EQ(ui.findResult(hash), nullptr);
    Body again(request);
    EXPECT_TRUE(c.handlePacket(GUI_DOWNLOAD_RESULT, &again.file));
    sink.drain();
    // The sink's list is not cleared between drains, so a size of 1 means that the second request
    // posted nothing. It still returned true: an unknown hash does not end the connection.
    EXPECT_EQ(sink.types.size(), 1u);
}

TEST_F(ControllerTest, SingleResultsAreSentAndKeptOnlyWithAController) {
    UniqueID first, second;
    first.randomize();
    second.randomize();
    FileMeta* dropped = new FileMeta();
    dropped->setFileHash(first);
    // The interface takes the record over in both cases, so dropped must not be touched after this
    // line.
    ui.searchResult(dropped);   // no controller, no console ServerUI: deleted
    EXPECT_EQ(ui.findResult(first), nullptr);

    ProbeController c(&ui);
    ASSERT_TRUE(login(c, "boss", "pw"));
    c.takeEvents();
    FileMeta* kept = new FileMeta();
    kept->setFileHash(second);
    ui.searchResult(kept);
    std::vector<Event> events = c.takeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].opcode, GUI_SEARCH_RESULT);
    // Must stop the test when it fails, because the comparison below reads 16 bytes. The event
    // begins with the hash.
    ASSERT_GE(events[0].body.size(), 16u);
    EXPECT_EQ(memcmp(events[0].body.data(), second.bytes(), 16), 0);
    EXPECT_EQ(ui.findResult(second), kept);
}

TEST_F(ControllerTest, StreamsSwitchTheStatusTask) {
    {
        // Lives in an inner block so that it is deleted, and its status task given up, before the
        // core thread runs below.
        ProbeController c(&ui);
        switchStreams(c);
    }
    // The task's removal is applied before the next walk, which leaves the core
    // thread's list as it was for the tests that follow.
    g_coreThread.runOnce();
}

// Kept apart from the test body because a failed ASSERT returns from the function it stands in.
// Here it ends only this function, and the caller still deletes the controller and runs the core
// thread. ASSERT also requires the return type to be void.
void ControllerTest::switchStreams(ProbeController& c) {
    ASSERT_TRUE(login(c, "boss", "pw"));
    c.takeEvents();
    UIStatusTask* task = c.getStatusTask();
    EXPECT_FALSE(task->isListed());
    auto request = [&](int opcode) {
        Body body{Bytes()};
        EXPECT_TRUE(c.handlePacket(opcode, &body.file));
    };
    request(GUI_UPLOAD_STATUS_ON);
    EXPECT_TRUE(task->isListed());
    EXPECT_EQ(task->getOwner(), &c);
    request(GUI_DOWNLOAD_STATUS_ON);
    // Both streams share one task, so stopping one of them must not clear its owner while the
    // other is on.
    request(GUI_DOWNLOAD_STATUS_OFF);
    // The upload stream still runs.
    EXPECT_EQ(task->getOwner(), &c);
    c.sendStatus();
    std::vector<Event> events = c.takeEvents();
    // Only the upload stream is on, so one status round gives a single event.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].opcode, GUI_UPLOAD_STATUS);
    request(GUI_UPLOAD_STATUS_OFF);
    // With both streams off the owner is cleared at once, without waiting for the core thread.
    EXPECT_EQ(task->getOwner(), nullptr);
    // Off and on again at once: still listed, pushing again.
    request(GUI_UPLOAD_STATUS_ON);
    EXPECT_TRUE(task->isListed());
    EXPECT_EQ(task->getOwner(), &c);
    // The core thread takes the task on and runs it.
    g_coreThread.runOnce();
}

// Packs a date as years since 2000, month and day: Aug 14 2003 is 3 * 65536 + 8 * 256 + 14 =
// 198670. Whatever cannot be read, null included, gives 0.
TEST(ControllerWireTest, BuildDates) {
    // Some rows guard against shortcuts. Year 67536 is 2000 + 65536, whose offset would vanish
    // from the upper 16 bits and pass for the year 2000. "anF" occurs inside "JanFeb", so a plain
    // substring search for months would accept it. The doubled space before 4 is how __DATE__ pads
    // a single digit.
    struct Case {
        const char* text;
        uint32_t value;
    } cases[] = {
        {"Aug 14 2003", 198670},      {"Jan 1 2000", 0x101},        {"Dec 31 2099", (99u << 16) | (12 << 8) | 31},
        {"August 14 2003", 198670},   {"Aug  4 2003", 0x30804},     {"Aug 14 1999", 0},
        {"Aug 0 2003", 0},            {"Aug 32 2003", 0},           {"Foo 14 2003", 0},
        {"Au 14 2003", 0},            {"", 0},                       {"Aug 14", 0},
        {"Aug 14 67536", 0},          {"anF 14 2003", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(GUIController::buildDateValue(c.text), c.value) << c.text;
    EXPECT_EQ(GUIController::buildDateValue(nullptr), 0u);
}

// Neighbouring crumbs of equal weight become one run, and a crumb covers 486400 bytes. In the case
// with three runs, two crumbs end at 972800 and the third at 1459200; the last two would reach
// 2432000 but are cut at the file size of 2000000. Weight -1 is written in 16 bits and reads back
// as 0xFFFF.
TEST(ControllerWireTest, PartMapRuns) {
    struct Case {
        const char* what;
        std::vector<int> weights;
        uint32_t size;
        std::vector<uint32_t> runs;   // start, end, weight per run
    } cases[] = {
        {"one crumb of weight 2", {2}, 1000, {0, 1000, 2}},
        {"all equal", {0, 0, 0}, 1000000, {0, 1000000, 0}},
        {"three runs", {1, 1, 2, -1, -1}, 2000000, {0, 972800, 1, 972800, 1459200, 2, 1459200, 2000000, 0xFFFF}},
        {"no crumbs", {}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts without storage, so the buffer is allocated as runs are written. The test frees
        // it itself at the end of each round, after the runs have been read back.
        zq_ram_file_class out(nullptr, 0, 64);
        uint32_t n = GUIController::writePartMapRuns(&out, c.weights, c.size);
        EXPECT_EQ(n * 3, c.runs.size());
        out.seek(0);
        std::vector<uint32_t> got;
        for (uint32_t i = 0; i < n; ++i) {
            // A run takes ten bytes: start and end with four each, weight with two.
            got.push_back(out.read_32());
            got.push_back(out.read_32());
            got.push_back(out.read_16());
        }
        EXPECT_EQ(got, c.runs);
        zq_free(out.buffer());
    }
}

// A failed read must change neither its output nor the position. The first body has three bytes: a
// length of 5 and one letter. The text fails, then the four-byte number fails, and the two-byte
// read still finds the 5 at the start.
TEST(ControllerWireTest, ReadersTakeNothingTheBodyLacks) {
    Bytes bytes = Bytes().u16(5).raw("a");
    Body body(bytes);
    zq_str text("kept");
    EXPECT_FALSE(ControllerWire::readString(&body.file, text));
    EXPECT_STREQ(text.c_str(), "kept");
    EXPECT_EQ(body.file.tell(), 0);
    uint32_t u32 = 7;
    EXPECT_FALSE(ControllerWire::readU32(&body.file, u32));
    EXPECT_EQ(u32, 7u);
    uint16_t u16 = 0;
    EXPECT_TRUE(ControllerWire::readU16(&body.file, u16));
    EXPECT_EQ(u16, 5);

    Body nul(Bytes().str(std::string("a\0b", 3)).str("whole"));
    bool whole = true;
    // The text ends at the NUL and whole reports the loss, but all three bytes are consumed.
    // Otherwise the next read would start in the middle of this text and not find "whole".
    EXPECT_TRUE(ControllerWire::readString(&nul.file, text, &whole));
    EXPECT_FALSE(whole);
    EXPECT_STREQ(text.c_str(), "a");
    EXPECT_TRUE(ControllerWire::readString(&nul.file, text, &whole));
    EXPECT_TRUE(whole);

    // The body really holds the 65535 bytes announced, so the refusal here is about the length
    // itself, not about missing data.
    Body bad(Bytes().u16(0xFFFF).zeros(0x10000));
    EXPECT_FALSE(ControllerWire::readString(&bad.file, text));
}

TEST(ControllerWireTest, EventsAreFramedWithTheirLength) {
    TCPPacket* packet = ControllerWire::textEvent(GUI_PRINT, "hello");
    const uint8_t* d = reinterpret_cast<const uint8_t*>(packet->data());
    // Five bytes of frame, one of opcode, two of text length and five of text make 13. The length
    // in the frame leaves out the frame itself, hence 8 below.
    ASSERT_EQ(packet->getSize(), 5 + 1 + 2 + 5);
    EXPECT_EQ(d[0], 0xE3);
    EXPECT_EQ(d[1] | d[2] << 8, 8);
    EXPECT_EQ(d[5], GUI_PRINT);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d + 8), 5), "hello");
    delete packet;
    packet = ControllerWire::textEvent(GUI_SERVER_DISCONNECTED, nullptr);
    // A null text gives an event with no body at all, not one with an empty text, which would add
    // two length bytes.
    EXPECT_EQ(packet->getSize(), 6);
    delete packet;
}

TEST(ControllerIdsTest, StableUniqueAndForgotten) {
    ControllerIds ids;
    int a = 0, b = 0;
    uint32_t ia = ids.idOf(&a), ib = ids.idOf(&b);
    EXPECT_NE(ia, 0u);
    EXPECT_NE(ia, ib);
    EXPECT_EQ(ids.idOf(&a), ia);
    ids.forget(&a);
    EXPECT_EQ(ids.count(), 1u);
    // A forgotten object gets a new number when it is seen again, so an old number held by a
    // client cannot come to mean something else.
    EXPECT_NE(ids.idOf(&a), ia);
}

}  // namespace

// Constructing a controller is enough to enter it at the gate, and deleting it takes it out again.
// The gate judges by order of arrival and by whether an address is already known, and it paces
// each kind of complaint separately.
TEST(LoginGateTest, FewWaitAtATimeAndComplaintsArePaced) {
    RecordingConsole console;
    TarnTCPUI ui{&console, &console, &console, nullptr, false};
    LoginGate& gate = ui.getLoginGate();
    std::vector<std::unique_ptr<ProbeController>> waiting;
    for (int i = 0; i < LoginGate::MAX_PENDING + 3; ++i) waiting.push_back(std::make_unique<ProbeController>(&ui));
    // Three more than the limit have arrived and all still exist, so those told to close no longer
    // count as pending.
    EXPECT_EQ(gate.pendingCount(), LoginGate::MAX_PENDING);
    // The ones that waited longest were told to leave; the newest stay.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(waiting[i]->isClosing()) << i;
    for (size_t i = 3; i < waiting.size(); ++i) EXPECT_FALSE(waiting[i]->isClosing()) << i;
    waiting.back().reset();
    EXPECT_EQ(gate.pendingCount(), LoginGate::MAX_PENDING - 1);

    // One from an address that logged in rightly before outlasts newer
    // strangers: they make room among themselves.
    ProbeController* owner = waiting[3].get();
    gate.left(owner);
    gate.arrived(owner, true);
    std::vector<std::unique_ptr<ProbeController>> strangers;
    // Twice the limit, so the strangers must displace not only the earlier arrivals but also one
    // another.
    for (int i = 0; i < 2 * LoginGate::MAX_PENDING; ++i) strangers.push_back(std::make_unique<ProbeController>(&ui));
    EXPECT_EQ(gate.pendingCount(), LoginGate::MAX_PENDING);
    EXPECT_FALSE(owner->isClosing());
    EXPECT_TRUE(strangers.front()->isClosing());
    EXPECT_FALSE(strangers.back()->isClosing());

    // The time is passed in, so nothing has to wait. After a complaint at 1000 the same kind is
    // refused one millisecond before the interval ends and allowed exactly when it ends; the other
    // kind is free at 1001.
    EXPECT_TRUE(gate.mayComplain(LoginGate::BAD_LOGIN, 1000));
    EXPECT_FALSE(gate.mayComplain(LoginGate::BAD_LOGIN, 1000 + LoginGate::COMPLAINT_INTERVAL_MS - 1));
    EXPECT_TRUE(gate.mayComplain(LoginGate::ANOTHER_CONTROLLER, 1001));
    EXPECT_TRUE(gate.mayComplain(LoginGate::BAD_LOGIN, 1000 + LoginGate::COMPLAINT_INTERVAL_MS));
}
