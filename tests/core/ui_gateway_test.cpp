/*
 * Tests what UIGateway lets through to the terminal and to its log file. The terminal test
 * captures stdout around a single call. The log tests write through the gateway in LogFixture,
 * which logs to a temporary file of its own, and then read that file, and the full log kept beside
 * it, back as lines. Numbered log lines let the cap test prove that nothing is lost when one log
 * gives way to the next.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "common/output/UIGateway.h"

namespace {

// Takes the call to test as a function pointer, which a lambda without captures converts to. The
// flush pushes text still held in the stdio buffer into the capture before it is read.
std::string printedBy(void (*print)(UIGateway&, const char*), const char* text) {
    UIGateway ui;
    testing::internal::CaptureStdout();
    print(ui, text);
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(UIGateway, ControlCharactersFromOutsideNeverReachTheTerminal) {
    struct Case { const char* text; const char* shown; };
    // On the terminal, tabs and line breaks stay, and other control characters turn into one
    // question mark each; the two-byte UTF-8 form of a control also gives just one. Some literals
    // are split in two because a hex escape would otherwise swallow the digit or letter after it,
    // as in \x9b followed by 2.
    const Case cases[] = {
        {"plain name.mp3", "plain name.mp3"},
        {"tab\tand\r\nbreaks", "tab\tand\r\nbreaks"},
        {"\x1b[2Jcleared", "?[2Jcleared"},
        {"bell\a del\x7f", "bell? del?"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},   // UTF-8 passes untouched
        {"csi\x9b" "2J nel\x85", "csi?2J nel?"},          // 8-bit controls
        {"csi\xc2\x9b" "2J nel\xc2\x85", "csi?2J nel?"},  // the same as UTF-8
        {"\xff\xfe" "bom", "??bom"},                     // not UTF-8 at all
    };
    for (const Case& c : cases) {
        EXPECT_EQ(printedBy([](UIGateway& ui, const char* t) { ui.print("%s", t); }, c.text), c.shown);
        EXPECT_EQ(printedBy([](UIGateway& ui, const char* t) { ui.printLine("%s", t); }, c.text),
                  std::string(c.shown) + "\n");
    }
}

namespace {

// A gateway logging to a private file, and what that file (or the full log
// kept beside it) then holds.
struct LogFixture {
    using Lines = std::vector<std::string>;
    std::string path;
    UIGateway ui;
    // mkstemp creates the file to reserve a unique name. It is removed again so that the gateway
    // starts without an existing log.
    LogFixture() {
        char name[] = "/tmp/tarnwick_log_XXXXXX";
        int fd = mkstemp(name);
        if (fd >= 0) close(fd);
        path = name;
        std::remove(path.c_str());
        ui.setLogFile(path.c_str());
    }
    ~LogFixture() {
        std::remove(path.c_str());
        std::remove(kept().c_str());
    }
    std::string kept() const { return UIGateway::keptLogName(path.c_str()).c_str(); }
    std::string keptName() const { return kept().substr(kept().rfind('/') + 1); }
    std::string text() const { return text(path); }
    // A file that doesn't exist reads as empty text, so a test sees a missing log as one without
    // lines.
    std::string text(const std::string& file) const {
        std::string out;
        if (FILE* f = fopen(file.c_str(), "rb")) {
            char buffer[4096];
            size_t n;
            while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
            fclose(f);
        }
        return out;
    }
    Lines lines() const { return lines(path); }
    Lines lines(const std::string& file) const {
        std::vector<std::string> out;
        std::string all = text(file);
        // A final newline adds no empty line, and a last line without one is still returned:
        // "a\nb" and "a\nb\n" both give two lines.
        for (size_t at = 0; at < all.size();) {
            size_t end = all.find('\n', at);
            if (end == std::string::npos) end = all.size();
            out.push_back(all.substr(at, end - at));
            at = end + 1;
        }
        return out;
    }
};

// The message part of a log line, after "[ <date> ]: ".
std::string message(const std::string& line) {
    // The first match is the one in the real header, so the same marks forged inside a message
    // stay part of the message. The 4 is the length of the searched text.
    size_t at = line.find(" ]: ");
    return at == std::string::npos ? "" : line.substr(at + 4);
}

}  // namespace

TEST(UIGatewayLog, TextFromOutsideStaysOneLineWithoutControls) {
    struct Case { const char* text; const char* logged; };
    // The log is stricter than the terminal: tabs and line breaks are replaced too, one mark per
    // character, so \r\n becomes two.
    const Case cases[] = {
        {"plain dir", "plain dir"},
        {"a\nb", "a?b"},
        {"x\rFORGED\r\n[ Thu Dec 10 03:15:08 2026 ]: forged", "x?FORGED??[ Thu Dec 10 03:15:08 2026 ]: forged"},
        {"tab\tbell\a esc\x1b[2J del\x7f", "tab?bell? esc?[2J del?"},
        {"nel\xc2\x85 csi\x9b", "nel? csi?"},
        {"caf\xc3\xa9 \xff", "caf\xc3\xa9 ?"},
    };
    LogFixture log;
    for (const Case& c : cases) log.ui.log("Sending Shared File List (%s): peer", c.text);
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); ++i) {
        // With 0 as its last argument rfind looks at the start only, which makes this a test for
        // the beginning of the line.
        EXPECT_EQ(lines[i].rfind("[ ", 0), 0u) << lines[i];
        EXPECT_EQ(message(lines[i]), std::string("Sending Shared File List (") + cases[i].logged + "): peer");
    }
}

TEST(UIGatewayLog, AtItsCapTheFullLogIsKeptAsideAndTheNewestLinesAreWritten) {
    struct Case { int64_t cap; int lines; };
    // A numbered line takes at least 39 bytes even without its date, so 5000 of them exceed 195000
    // bytes and fill the larger cap more than once.
    const Case cases[] = {{4096, 1000}, {100000, 5000}};
    for (const Case& c : cases) {
        LogFixture log;
        log.ui.setLogCap(c.cap);
        for (int i = 0; i < c.lines; ++i) log.ui.log("line %d with some text to fill the file", i);
        log.ui.log("Start Download: %s", "the owner's own");
        log.ui.logRaw("raw\n", 4);
        LogFixture::Lines kept = log.lines(log.kept());
        std::vector<std::string> lines = log.lines();
        // Both within the cap, the kept one nearly full.
        EXPECT_LE(static_cast<int64_t>(log.text().size()), c.cap);
        EXPECT_LE(static_cast<int64_t>(log.text(log.kept()).size()), c.cap);
        // The full log may fall short of the cap by the room held back for its last line, and by
        // one line that no longer fitted; 100 bytes allow for that line.
        EXPECT_GT(static_cast<int64_t>(log.text(log.kept()).size()), c.cap - UIGateway::LOG_LAST_LINE_ROOM - 100);
        // The new log says where the lines before are, and ends with the newest.
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(message(lines[0]), "log.txt reached its limit of " + std::to_string(c.cap) +
                                         " bytes: the lines before are in " + log.keptName());
        EXPECT_EQ(message(lines[lines.size() - 2]), "Start Download: the owner's own");
        EXPECT_EQ(lines.back(), "raw");
        // No line is lost between the two: the kept log ends where the new one goes on.
        ASSERT_FALSE(kept.empty());
        // Skips the five characters of "line "; stoi then stops at the blank after the number.
        int lastKept = std::stoi(message(kept.back()).substr(5));
        // The notice, the download line and the raw line make three. With more than three,
        // lines[1] is a numbered line and must follow the last kept one. With exactly three, the
        // change came after the last numbered line.
        if (lines.size() > 3) {
            EXPECT_EQ(std::stoi(message(lines[1]).substr(5)), lastKept + 1);
        } else {
            EXPECT_EQ(lastKept, c.lines - 1);
        }
    }
}

TEST(UIGatewayLog, AFullLogThatCantBeMovedAsideMakesWayForTheNewest) {
    LogFixture log;
    log.ui.setLogCap(4096);
    // Something that can't be replaced stands where the full log would go.
    ASSERT_EQ(mkdir(log.kept().c_str(), 0700), 0);
    // A file inside keeps the directory from being removed or replaced by a rename.
    std::string inside = log.kept() + "/x";
    if (FILE* f = fopen(inside.c_str(), "w")) fclose(f);
    for (int i = 0; i < 200; ++i) log.ui.log("line %d with some text to fill the file", i);
    log.ui.log("Start Download: %s", "the owner's own");
    std::vector<std::string> lines = log.lines();
    ASSERT_GE(lines.size(), 2u);
    // Only the beginning is compared; the text after the parenthesis is left open.
    EXPECT_EQ(message(lines[0]).rfind("log.txt reached its limit of 4096 bytes: the lines before are gone (", 0), 0u)
        << lines[0];
    EXPECT_EQ(message(lines.back()), "Start Download: the owner's own");
    EXPECT_LE(log.text().size(), 4096u);
    // The file must go first, since rmdir takes only an empty directory, and the fixture's own
    // cleanup couldn't remove a full one either.
    std::remove(inside.c_str());
    rmdir(log.kept().c_str());
}

TEST(UIGatewayLog, RepeatableLinesAreBoundedAndCounted) {
    LogFixture log;
    const int asked = 1000;
    for (int i = 0; i < asked; ++i) log.ui.logRepeatable("Sending Shared Directory List: %s", "peer\r\nforged");
    log.ui.log("Start Download: %s", "other events are not held back");
    log.ui.logRepeatCounts();
    std::vector<std::string> lines = log.lines();
    // The two extra lines are the other event and the count. The sum holds only if all 1000 calls
    // fall within one interval.
    ASSERT_EQ(lines.size(), size_t(LogRepeatBound::LINES_PER_INTERVAL) + 2);
    for (int i = 0; i < LogRepeatBound::LINES_PER_INTERVAL; ++i)
        EXPECT_EQ(message(lines[size_t(i)]), "Sending Shared Directory List: peer??forged");
    EXPECT_EQ(message(lines[size_t(LogRepeatBound::LINES_PER_INTERVAL)]), "Start Download: other events are not held back");
    // The count quotes the format with its %s, not the filled-in text, so lines are grouped by
    // format and no outside text gets into the count.
    EXPECT_EQ(message(lines.back()), std::to_string(asked - LogRepeatBound::LINES_PER_INTERVAL) +
                                         " more lines like \"Sending Shared Directory List: %s\" left out of the last " +
                                         std::to_string(LogRepeatBound::INTERVAL_MS / 1000) + " s");
}
