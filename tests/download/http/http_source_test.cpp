// The web-server source without a network: the response head reader on tables of
// heads, the source kinds made from texts, and one source driven over a socket
// pair whose other end the test plays (request form, head across reads, body
// written at the position, range given back on pause, waits after "503").
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "download/DownloadInterface.h"
#include "tests/core/capture_ui.h"
#include "download/http/HttpProtocol.h"
#include "zqmin/net/HttpResponseHead.h"
#include "download/http/HttpSocketConnectThread.h"
#include "download/http/HttpSource.h"
#include "download/sources/SourceScheme.h"
#include "zqmin/net/zq_socket.h"

namespace {

// A head may end its lines with CRLF or a bare newline, and headLength includes the blank line, so
// it is the offset of the first body byte. For the first case that is 22 bytes of status line, 20
// of Content-Length and 2 for the blank line: 44. A text that is merely cut short is INCOMPLETE,
// to be parsed again with more data, while a malformed status line is BAD.
TEST(HttpResponseHeadTest, ReadsTheHeadAndTheFieldsItActsOn) {
    const struct {
        const char* text;
        HttpResponseHead::Result result;
        int code;
        size_t headLength;
    } cases[] = {
        {"HTTP/1.1 206 Partial\r\nContent-Length: 10\r\n\r\nbody", HttpResponseHead::COMPLETE, 206, 44},
        {"HTTP/1.0 200 OK\n\nxyz", HttpResponseHead::COMPLETE, 200, 17},
        {"HTTP/1.1 206\r\n\r\n", HttpResponseHead::COMPLETE, 206, 16},
        {"HTTP/1.1 206 Partial\r\nContent-Length: 10\r\n", HttpResponseHead::INCOMPLETE, 0, 0},
        {"HTT", HttpResponseHead::INCOMPLETE, 0, 0},
        {"", HttpResponseHead::INCOMPLETE, 0, 0},
        {"FOO/1.1 200 OK\r\n\r\n", HttpResponseHead::BAD, 0, 0},
        {"HTTP/1.1 2x6 OK\r\n\r\n", HttpResponseHead::BAD, 0, 0},
        {"HTTP/1.1 20\r\n\r\n", HttpResponseHead::BAD, 0, 0},
        {"HTTP/1.1 2000 OK\r\n\r\n", HttpResponseHead::BAD, 0, 0},
    };
    for (const auto& c : cases) {
        HttpResponseHead head;
        EXPECT_EQ(head.parse(c.text, std::strlen(c.text)), c.result) << c.text;
        // Code and head length are checked for complete heads alone.
        if (c.result != HttpResponseHead::COMPLETE) continue;
        EXPECT_EQ(head.code, c.code) << c.text;
        EXPECT_EQ(head.headLength, c.headLength) << c.text;
    }
}

// 4294967295 is the largest length that fits in 32 bits; one more makes the field invalid instead
// of wrapping to 0. Two differing lengths cancel each other, and a good value doesn't rescue an
// earlier bad one. The last byte of a Content-Range is inclusive, so 0-99/100 fits while 0-100/100
// names a byte past the end.
TEST(HttpResponseHeadTest, LengthsAndRangesAreCheckedBeforeUse) {
    const struct {
        const char* headers;
        bool lengthValid;
        uint32_t length;
        bool rangeValid;
    } cases[] = {
        {"Content-Length: 1000\r\nContent-Range: bytes 1000-1999/5000\r\n", true, 1000, true},
        {"content-length:1000\r\ncontent-range: bytes 0-0/*\r\n", true, 1000, true},
        {"Content-Length: 4294967295\r\n", true, 4294967295u, false},
        {"Content-Length: 4294967296\r\n", false, 0, false},
        {"Content-Length: 99999999999999999999999\r\n", false, 0, false},
        {"Content-Length: -5\r\n", false, 0, false},
        {"Content-Length: 12abc\r\n", false, 0, false},
        {"Content-Length: 10\r\nContent-Length: 11\r\n", false, 0, false},
        {"Content-Length: x\r\nContent-Length: 11\r\n", false, 0, false},
        {"Content-Range: bytes 20-10/100\r\n", false, 0, false},
        {"Content-Range: bytes 0-99/100\r\n", false, 0, true},
        {"Content-Range: bytes 0-100/100\r\n", false, 0, false},
        {"Content-Range: items 0-1/2\r\n", false, 0, false},
    };
    for (const auto& c : cases) {
        std::string text = std::string("HTTP/1.1 206 Partial\r\n") + c.headers + "\r\n";
        HttpResponseHead head;
        ASSERT_EQ(head.parse(text.data(), text.size()), HttpResponseHead::COMPLETE) << c.headers;
        EXPECT_EQ(head.contentLengthValid, c.lengthValid) << c.headers;
        // The number has no checked meaning when the flag is false.
        if (c.lengthValid) {
            EXPECT_EQ(head.contentLength, c.length) << c.headers;
        }
        EXPECT_EQ(head.contentRangeValid, c.rangeValid) << c.headers;
    }

    // Covers a value in capitals, blanks around a location that have to be trimmed, and a transfer
    // encoding that marks the body as not plain.
    const char* text =
        "HTTP/1.1 302 Found\r\nConnection: CLOSE\r\nLocation:   /new/place  \r\nTransfer-Encoding: chunked\r\n\r\n";
    HttpResponseHead head;
    ASSERT_EQ(head.parse(text, std::strlen(text)), HttpResponseHead::COMPLETE);
    EXPECT_TRUE(head.close);
    EXPECT_EQ(head.location, "/new/place");
    EXPECT_TRUE(head.encodedBody);
}

TEST(HttpSourceKindsTest, OnlyHttpAddressesMakeSources) {
    // Hands out no ranges and ignores all reports, which is enough for making sources without
    // fetching.
    class Nothing : public DownloadInterface {
    public:
        void addSourceUrl(const char*) override {}
        const char* getName() override { return nullptr; }
        uint32_t getSize() override { return 0; }
        uint32_t getCrumbCount() override { return 0; }
        void changeWeight(const unsigned char*, int) override {}
        void changeCrumbs(const unsigned char*, const unsigned char*, int) override {}
        void refreshCrumb(uint32_t) override {}
        bool pickRange(const unsigned char*, uint32_t&, uint32_t&) override { return false; }
        bool pickChunkRange(uint32_t&, uint32_t&) override { return false; }
        void writeData(const void*, uint32_t, uint32_t) override {}
    } download;
    HttpProtocol protocol;
    // The scheme must match exactly from the first character: capitals, a leading blank or a
    // missing slash lead to a null result, not an exception.
    const char* refused[] = {nullptr, "", "https://h/x", "HTTP://h/x", " http://h/x", "http:/h/x", "bcp://1.2.3.4:5"};
    for (const char* text : refused) EXPECT_EQ(protocol.createSource(&download, text), nullptr) << (text ? text : "null");
    std::unique_ptr<OtherSourceInterface> made(protocol.createSource(&download, "http://example.org:8080/dir/a.bin"));
    ASSERT_NE(made, nullptr);
    EXPECT_STREQ(made->getUserName(), "http://example.org:8080/dir/a.bin");
    EXPECT_STREQ(made->getFileName(), "a.bin");
    EXPECT_EQ(made->getStatus(), 0);
    // Starting works once from idle; a second call while the source is already started is refused.
    EXPECT_TRUE(made->tryConnect());
    EXPECT_FALSE(made->tryConnect());

    // Runs a constructor and returns the text it threw, or "nothing" if it didn't throw, so a
    // missing exception shows up as a readable mismatch.
    auto text = [](auto make) {
        try {
            make();
        } catch (const char* thrown) {
            return std::string(thrown);
        }
        return std::string("nothing");
    };
    EXPECT_EQ(text([&] { HttpSource s(nullptr, "http://h/x"); }), "dli or URL not defined");
    EXPECT_EQ(text([&] { HttpSource s(&download, nullptr); }), "dli or URL not defined");
    EXPECT_EQ(text([] { HttpSocketConnectThread t(nullptr); }), "couldn't make httpsocketconnecthread: source is null");

    const struct {
        const char* scheme;
        const char* text;
        int skip;
    } schemes[] = {{"bcp", "bcp://1.2.3.4:4662", 5}, {"bcp", "bcpx://a", 0}, {"bcp", "bc", 0}, {"http", "http:", 6},
                   {"bcp", nullptr, 0}};
    // Zero stands for no match, which covers a longer scheme name, a text cut short and a null
    // text.
    for (const auto& c : schemes) EXPECT_EQ(matchSourceScheme(c.scheme, c.text), c.skip) << c.scheme;
}

// A download of 2,000,000 bytes that hands out the ranges the test queues and
// records everything its source does to it.
class TestDownload : public DownloadInterface {
public:
    // Half-open ranges, taken from the front. A range the source gives back is not queued again,
    // so a test has to list one entry for each pick it expects.
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    // Keeps weight changes, refreshes and writes in the order they happened, which lets tests
    // check sequence as well as content.
    std::vector<std::string> log;
    std::string written;
    uint32_t size = 2000000;

    void addSourceUrl(const char*) override {}
    const char* getName() override { return "file"; }
    uint32_t getSize() override { return size; }
    // Rounds up, so a shorter last crumb is counted too.
    uint32_t getCrumbCount() override { return (size + HttpSource::CRUMB_SIZE - 1) / HttpSource::CRUMB_SIZE; }
    void changeWeight(const unsigned char*, int delta) override { log.push_back("weight " + std::to_string(delta)); }
    void changeCrumbs(const unsigned char*, const unsigned char*, int) override {}
    void refreshCrumb(uint32_t crumb) override { log.push_back("refresh " + std::to_string(crumb)); }
    bool pickRange(const unsigned char*, uint32_t& s, uint32_t& e) override { return pickChunkRange(s, e); }
    bool pickChunkRange(uint32_t& start, uint32_t& end) override {
        // False tells the source that nothing is left to fetch; start and end are left untouched.
        if (ranges.empty()) return false;
        start = ranges.front().first;
        end = ranges.front().second;
        ranges.erase(ranges.begin());
        return true;
    }
    void writeData(const void* buffer, uint32_t start, uint32_t end) override {
        log.push_back("write " + std::to_string(start) + "-" + std::to_string(end));
        written.append(static_cast<const char*>(buffer), end - start);
    }
};

// A source whose connection is one end of a socket pair; the test is the server.
class PairedSource : public HttpSource {
public:
    // Everything but the connecting is the real HttpSource, so its states and timers are what the
    // tests observe.
    PairedSource(DownloadInterface* d, const char* text) : HttpSource(d, text) {}
    ~PairedSource() override {
        if (server >= 0) ::close(server);
    }
    // The test's end of the newest connection, or -1 before the first one.
    int server = -1;

protected:
    // Completes the attempt at once on the calling thread, so reaching a connected state depends
    // on ticks alone and not on thread timing.
    void startConnectThread() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // A source that reconnects comes through here again. Closing the old end first avoids
        // leaking it and keeps server pointing at the current connection.
        if (server >= 0) ::close(server);
        server = fds[1];
        // The source's end goes to the attempt wrapped in a socket object; the test keeps and
        // closes fds[1] alone.
        getConnectAttempt()->finish(new zq_tcpip_sock(fds[0], zq_tcpip_sock::STREAM));
    }
};

std::string readRequest(int fd) {
    char buf[4096];
    // Doesn't block: if no request was sent, the caller gets an empty string and a failed
    // comparison instead of a hanging test.
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

void sendText(int fd, const std::string& text) {
    // The text has to fit into the socket's buffer. The source reads when it is ticked, on this
    // same thread, so a send that blocked would never be released.
    ASSERT_EQ(::send(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
}

// Ticks until the source reaches the state (or 200 ticks pass).
void tickTo(HttpSource& s, int state) {
    // Ticks of 1 ms add up to at most 200 ms, far below the busy and stall waits, so this helper
    // can't skip over one by accident. If the source is already in the state, no tick is made.
    for (int i = 0; i < 200 && s.getState() != state; i++) ASSERT_TRUE(s.tick(1));
    ASSERT_EQ(s.getState(), state);
}

// The queued range 1000-2000 excludes its end, while the HTTP Range header includes it, hence
// bytes=1000-1999.
TEST(HttpSourceTest, AsksForTheRangeAndTakesAHeadThatArrivesInPieces) {
    TestDownload download;
    download.ranges = {{1000, 2000}};
    PairedSource source(&download, "http://files.example:81/dir/a.bin");
    ASSERT_TRUE(source.tryConnect());
    tickTo(source, HttpSource::HEAD);
    EXPECT_EQ(readRequest(source.server),
              "GET /dir/a.bin HTTP/1.1\r\nHost: files.example\r\nConnection: Keep-Alive\r\nRange: bytes=1000-1999\r\n\r\n");
    EXPECT_EQ(source.getStatus(), 3);

    // Breaks off inside a field name, so the source has to keep the partial head and stay in HEAD
    // until the rest arrives.
    sendText(source.server, "HTTP/1.1 206 Partial Content\r\nContent-Le");
    source.tick(1);
    EXPECT_EQ(source.getState(), HttpSource::HEAD);
    std::string body(1000, 'x');
    // The bare newlines end the head, and the 300 bytes after them already belong to the body.
    // They must be written rather than dropped with the head, which puts the position at 1000 +
    // 300 = 1300.
    sendText(source.server, "ngth: 1000\n\n" + body.substr(0, 300));
    source.tick(1);
    EXPECT_EQ(source.getState(), HttpSource::BODY);
    EXPECT_EQ(source.getPosition(), 1300u);
    sendText(source.server, body.substr(300));
    tickTo(source, HttpSource::SEND);
    EXPECT_EQ(download.written, body);
    // The weight goes up once, before the first write. The two writes match the two arrivals, 300
    // bytes and then 700.
    EXPECT_EQ(download.log, (std::vector<std::string>{"weight 1", "write 1000-1300", "write 1300-2000"}));
    uint32_t starts[3], ends[3];
    source.getRequests(starts, ends);
    EXPECT_EQ(starts[0], 1000u);
    EXPECT_EQ(ends[0], 2000u);
    // An end of 0 marks an unused request slot.
    EXPECT_EQ(ends[1], 0u);

    // Nothing left to fetch: the source leaves, taking its availability along.
    EXPECT_FALSE(source.tick(1));
    // Undoes the "weight 1" from the start, so the download's availability count balances.
    EXPECT_EQ(download.log.back(), "weight -1");
}

TEST(HttpSourceTest, PauseGivesTheUnfinishedRangeBack) {
    TestDownload download;
    download.ranges = {{486000, 973000}};  // crumbs 0 to 2
    PairedSource source(&download, "http://h/f");
    source.tryConnect();
    tickTo(source, HttpSource::HEAD);
    // The request is out but no answer has come, so the whole range is returned. Byte 486000 still
    // lies in crumb 0 and byte 972999 in crumb 2, hence three refreshes. There is no "weight"
    // entry because no good head was seen.
    source.pause();
    EXPECT_EQ(source.getState(), HttpSource::IDLE);
    EXPECT_EQ(download.log, (std::vector<std::string>{"refresh 0", "refresh 1", "refresh 2"}));
    uint32_t starts[3], ends[3];
    source.getRequests(starts, ends);
    EXPECT_EQ(ends[0], 0u);
    // A paused source is idle again and can be restarted.
    EXPECT_TRUE(source.tryConnect());
}

TEST(HttpSourceTest, BusyServerIsWaitedForWithGrowingWaitsThenGivenUp) {
    TestDownload download;
    // A single range is enough for all the attempts: unlike a stall, a busy answer lets the source
    // keep its range while it waits.
    download.ranges = {{0, 100}};
    PairedSource source(&download, "http://h/f");
    source.tryConnect();
    for (int i = 0; i < HttpSource::MAX_BUSY; i++) {
        tickTo(source, HttpSource::HEAD);
        sendText(source.server, "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n");
        source.tick(1);
        ASSERT_EQ(source.getState(), HttpSource::BUSY_WAITING);
        EXPECT_EQ(source.getStatus(), 3);
        int target = source.getBusyTarget();
        // The wait has a varying part, so a span is checked. Its floor rises by 5 s per busy
        // answer: 60 s for the first, 65 s for the second.
        EXPECT_GE(target, 60000 + 5000 * i);
        EXPECT_LT(target, 119000 + 5000 * i);
        // Stops one millisecond short of the target to show that the wait ends exactly on it. From
        // START the source connects anew, and tickTo in the next round then works on a new socket
        // pair.
        source.tick(target - 1);
        EXPECT_EQ(source.getState(), HttpSource::BUSY_WAITING);
        source.tick(1);
        EXPECT_EQ(source.getState(), HttpSource::START);
    }
    tickTo(source, HttpSource::HEAD);
    // One busy answer beyond MAX_BUSY ends the source at once, without another wait.
    sendText(source.server, "HTTP/1.1 503 Busy\r\n\r\n");
    source.tick(1);
    EXPECT_EQ(source.getState(), HttpSource::FAILED);
    EXPECT_FALSE(source.tick(1));
    EXPECT_EQ(source.getStatus(), 6);
    // The range goes back once, at the final failure, and not during the waits before it.
    EXPECT_EQ(download.log, (std::vector<std::string>{"refresh 0"}));
}

// A server that stalls - silent, or sending too little to be worth its range -
// gives its range back and is asked again after a wait, with one line each time;
// one stall too many in a row ends it, with one last line.
TEST(HttpSourceTest, AStalledServerIsAskedAgainLaterThenGivenUp) {
    const struct {
        const char* name;
        int bytesPerSecond;
        const char* cause;
    } cases[] = {
        {"silent", 0, "no data for 30 s"},
        // The window counts the head's 24 bytes and the 30 dripped within it.
        {"dripping", 1, "too slow (54 bytes in 30 s)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureUI ui;
        TestDownload download;
        // Each stall returns the current range and a later attempt picks another, so MAX_STALLS
        // waits plus the final failure use up MAX_STALLS + 1 entries.
        download.ranges.assign(HttpSource::MAX_STALLS + 1, {0, 100000});
        PairedSource source(&download, "http://h/f");
        source.tryConnect();
        const std::string again =
            std::string("HTTP source http://h/f: ") + c.cause + "; asked again in 60 s\n";
        std::string lines;
        for (int stall = 0; stall <= HttpSource::MAX_STALLS; stall++) {
            tickTo(source, HttpSource::HEAD);
            // With a head the dripping case stalls in BODY; the silent case never leaves HEAD.
            // Both limits are reached through this one loop.
            if (c.bytesPerSecond) sendText(source.server, "HTTP/1.1 206 Partial\r\n\r\n");
            // Drops what earlier rounds logged, so the last entry checked below belongs to this
            // stall.
            download.log.clear();
            // Ticks of one second, each bringing the case's bytes, until it stalls.
            int ticks = 0;
            for (; ticks < 100 && (source.getState() == HttpSource::HEAD || source.getState() == HttpSource::BODY);
                 ticks++) {
                // Sent before the tick, so the source finds the byte within the second that the
                // tick accounts for.
                if (c.bytesPerSecond) sendText(source.server, std::string(c.bytesPerSecond, 'x'));
                source.tick(1000);
            }
            // The limits are 30 s and a tick is one second, so 32 allows a little slack for the
            // borders; the cap of 100 in the loop just keeps a source that never stalls from
            // hanging the test.
            EXPECT_LE(ticks, 32);
            // The last stall leads to FAILED instead of another wait, which is checked after the
            // loop.
            if (stall == HttpSource::MAX_STALLS) break;
            ASSERT_EQ(source.getState(), HttpSource::BUSY_WAITING);
            EXPECT_EQ(source.getStatus(), 3);
            // What came is kept; the rest of the range goes back.
            ASSERT_FALSE(download.log.empty());
            // The range 0-100000 lies wholly in crumb 0, so one refresh gives it back.
            EXPECT_EQ(download.log.back(), "refresh 0");
            lines += again;
            EXPECT_EQ(ui.lines, lines);
            // Checks both sides of the border: still waiting at STALL_WAIT - 1, starting again at
            // STALL_WAIT.
            source.tick(HttpSource::STALL_WAIT - 1);
            EXPECT_EQ(source.getState(), HttpSource::BUSY_WAITING);
            source.tick(1);
            EXPECT_EQ(source.getState(), HttpSource::START);
        }
        ASSERT_EQ(source.getState(), HttpSource::FAILED);
        EXPECT_FALSE(source.tick(1));
        EXPECT_EQ(source.getStatus(), 6);
        // The count in the message is MAX_STALLS + 1, since the stall that ends the source is
        // included.
        EXPECT_EQ(ui.lines, lines + "HTTP source http://h/f given up: " + c.cause + ", 4 times in a row\n");
    }
}

// A server that sends steadily enough keeps the source, however long the range
// takes; a range fetched whole ends a row of stalls.
TEST(HttpSourceTest, AServerThatSendsEnoughKeepsTheSource) {
    CaptureUI ui;
    TestDownload download;
    // The first range is lost to a deliberate stall, and the second is the long one fetched whole.
    download.ranges = {{0, 100000}, {0, 200000}, {0, 10}};
    PairedSource source(&download, "http://h/f");
    source.tryConnect();
    tickTo(source, HttpSource::HEAD);
    // A single long tick counts as that much silence, so there is no need for many small ones.
    source.tick(HttpSource::SILENCE_LIMIT + 1);
    ASSERT_EQ(source.getState(), HttpSource::BUSY_WAITING);
    EXPECT_EQ(source.getStallCount(), 1);
    source.tick(HttpSource::STALL_WAIT);
    tickTo(source, HttpSource::HEAD);
    sendText(source.server, "HTTP/1.1 206 Partial\r\n\r\n");
    // 1,100 bytes a second, for three windows of the rate.
    for (int second = 0; second < 3 * HttpSource::SLOW_WINDOW / 1000; second++) {
        sendText(source.server, std::string(1100, 'y'));
        source.tick(1000);
        ASSERT_EQ(source.getState(), HttpSource::BODY) << second;
    }
    // Steady data alone doesn't clear the stall count; it falls to 0 once the range is complete,
    // as checked below.
    EXPECT_EQ(source.getStallCount(), 1);
    // The 101,000 bytes still due, which complete the range exactly.
    sendText(source.server, std::string(200000 - 99000, 'y'));
    tickTo(source, HttpSource::SEND);
    EXPECT_EQ(source.getStallCount(), 0);
    EXPECT_EQ(ui.lines, "HTTP source http://h/f: no data for 30 s; asked again in 60 s\n");
}

// Every redirect counts against one bound, to a path on the same server too.
TEST(HttpSourceTest, RedirectsInACircleEndTheSource) {
    CaptureUI ui;
    TestDownload download;
    download.ranges = {{0, 100}};
    PairedSource source(&download, "http://h/f");
    source.tryConnect();
    tickTo(source, HttpSource::HEAD);
    for (int i = 0; i < HttpSource::MAX_REDIRECTS; i++) {
        // The empty body lets the source go straight back to SEND on the same connection. The lone
        // queued range must be kept through the redirects, since the download has no second one to
        // hand out.
        sendText(source.server, "HTTP/1.1 302 Found\r\nLocation: /f\r\nContent-Length: 0\r\n\r\n");
        source.tick(1);
        ASSERT_EQ(source.getState(), HttpSource::SEND);
        EXPECT_EQ(source.getRedirectCount(), i + 1);
        tickTo(source, HttpSource::HEAD);
    }
    // One redirect more than the bound, identical to the others, so the count alone makes it fail.
    sendText(source.server, "HTTP/1.1 302 Found\r\nLocation: /f\r\nContent-Length: 0\r\n\r\n");
    source.tick(1);
    EXPECT_EQ(source.getState(), HttpSource::FAILED);
    EXPECT_FALSE(source.tick(1));
    EXPECT_EQ(ui.lines, "HTTP source http://h/f given up: it redirected more than 10 times in a row\n");
}

TEST(HttpSourceTest, BytesBeyondTheRangeAreNotWritten) {
    TestDownload download;
    download.ranges = {{0, 10}, {10, 20}};
    PairedSource source(&download, "http://h/f");
    source.tryConnect();
    tickTo(source, HttpSource::HEAD);
    // Fifteen body bytes arrive for a range of ten, with no Content-Length to announce them. The
    // first ten are written and "EXTRA" is dropped, because it would otherwise land in bytes 10-15
    // of the file or be read as the start of the next head.
    sendText(source.server, "HTTP/1.1 206 Partial\r\n\r\n0123456789EXTRA");
    source.tick(1);
    EXPECT_EQ(download.written, "0123456789");
    // Out of step with the server: the next range goes on a new connection.
    EXPECT_EQ(source.getState(), HttpSource::START);
}

}  // namespace
