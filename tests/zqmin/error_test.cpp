/*
 * Exercises how errors, warnings and printed text travel from a call site to a handler, and what
 * the default handlers do with them. Naming a location yields an object that is then called with a
 * format and its arguments; the location stays behind for its thread, while the text goes to the
 * current handler. The handlers and the debug output are replaceable globals, so each test that
 * swaps one must put it back, or later tests would no longer see errors thrown. The last tests
 * cover the error object and the stored program arguments.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "file_test_support.h"
#include "zqmin/error/zq_error.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/memory/zq_memory.h"

namespace {

using zqtest::error_of;

// Sends the library's direct output to a memory file while it lives.
class CapturedOutput {
public:
    // The old output is saved before the pointer is replaced, so captures may nest as long as they
    // end in reverse order.
    CapturedOutput() : file(nullptr, 0, 64), saved(zq_debug_output) { zq_debug_output = &file; }
    ~CapturedOutput() {
        // Restoring comes before the free, so no later print can reach the released buffer.
        zq_debug_output = saved;
        zq_free(file.buffer());
    }
    // The buffer is null until something is written, and a string must not be built from null. The
    // length comes from the file's size, so no terminator is needed.
    std::string text() { return std::string(file.buffer() ? file.buffer() : "", file.size()); }
    zq_ram_file_class file;
    zq_file* saved;
};

std::string last_handled;
void keep_error(const char* text) { last_handled = text; }
int keep_warning(const char* text) {
    last_handled = std::string("warning:") + text;
    return 0;
}
std::string last_printed;
void keep_print(const zq_str& text) { last_printed = text.c_str(); }

TEST(ErrorReport, DefaultHandlerThrowsTheMessage) {
    // The first call records the place and the second formats and reports, here by throwing;
    // error_of hands back the thrown text.
    std::string message = error_of([] { zq_error_at("some/file.cpp", 12)("bad %s %d", "value", 3); });
    EXPECT_EQ(message, "bad value 3");
    const char* file;
    int line;
    zq_get_error_location(file, line);
    EXPECT_STREQ(file, "some/file.cpp");
    EXPECT_EQ(line, 12);

    // A null file leaves the previous location in place.
    error_of([] { zq_error_at(nullptr, 99)("again"); });
    zq_get_error_location(file, line);
    EXPECT_STREQ(file, "some/file.cpp");
    // The line is ignored along with the null file: 99 does not replace 12.
    EXPECT_EQ(line, 12);
}

TEST(ErrorReport, LocationIsPerThread) {
    // Without the second call no error is raised; only the location is set.
    zq_error_at("main.cpp", 1);
    const char* file = "unset";
    int line = -1;
    std::thread([&] { zq_get_error_location(file, line); }).join();
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(line, 0);
    std::thread([&] {
        zq_error_at("worker.cpp", 5);
        zq_get_error_location(file, line);
    }).join();
    EXPECT_STREQ(file, "worker.cpp");
    zq_get_error_location(file, line);
    EXPECT_STREQ(file, "main.cpp");
}

TEST(ErrorReport, LongMessagesAreCutTo499Characters) {
    zq_set_error_handler(keep_error);
    std::string long_text(600, 'm');
    zq_error_at("x.cpp", 1)("%s", long_text.c_str());
    EXPECT_EQ(last_handled, std::string(499, 'm'));
    // Exactly 499 characters is the longest text that passes whole.
    zq_error_at("x.cpp", 1)("%s", std::string(499, 'k').c_str());
    EXPECT_EQ(last_handled, std::string(499, 'k'));
    zq_set_error_handler(zq_throw_error);
}

TEST(ErrorReport, LibrarySitesCarryTheirFixedLocations) {
    struct Case {
        void (*operation)();
        const char* message;
        const char* file;
        int line;
    };
    // Each case pins text, path and line together, so changing any of them in the library fails
    // here. The zqmemicmp case has length 0: a null pointer is an error even when there is nothing
    // to compare.
    const Case cases[] = {
        {[] { zqmemcmp(nullptr, "a", 1); }, "zqmemcmp null pointers passed", "../../zqmin/memory/memory.cpp", 28},
        {[] { zqmemicmp("a", nullptr, 0); }, "zqmemicmp null pointers passed", "../../zqmin/memory/memory.cpp", 49},
        {[] {
             zq_ram_file_class empty(nullptr, 0, 0);
             empty.read_8();
         },
         "read_8 error", "../../zqmin/file/file.cpp", 25},
        {[] {
             char bytes[2] = {'\xFF', '\xFF'};
             zq_ram_file_class in(bytes, 2, 0);
             zq_str text;
             zq_read_string(text, &in);
         },
         "read string error", "../../zqmin/string/string.cpp", 54},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of(c.operation), c.message);
        const char* file;
        int line;
        // The location must be fetched before the next case runs, since its error overwrites it.
        zq_get_error_location(file, line);
        EXPECT_STREQ(file, c.file);
        EXPECT_EQ(line, c.line);
    }
}

TEST(ErrorReport, HandlerThatReturnsLetsTheCallerGoOn) {
    zq_set_error_handler(keep_error);
    // Two null pointers still count as an error, though the result afterwards is 0, the same as
    // for equal data.
    EXPECT_EQ(zqmemcmp(nullptr, nullptr, 4), 0);
    EXPECT_EQ(last_handled, "zqmemcmp null pointers passed");
    zq_ram_file_class empty(nullptr, 0, 0);
    EXPECT_EQ(empty.read_32(), 0u);
    EXPECT_EQ(last_handled, "read_32 error");
    zq_set_error_handler(zq_throw_error);
}

TEST(Warnings, FormatWithAndWithoutLocation) {
    std::string with_location, without_location;
    // A null file keeps the thread's earlier location, so only a fresh thread is sure to have
    // none. It is joined before the second capture begins, which keeps the two swaps of the global
    // output apart.
    std::thread([&] {
        CapturedOutput out;
        zq_warning_at(nullptr, 0)("no place %d", 1);
        without_location = out.text();
    }).join();
    EXPECT_EQ(without_location, "Warning no place 1\n");

    CapturedOutput out;
    zq_warning_at("../../zqmin/net/sock.cpp", 77)("slow %s", "peer");
    EXPECT_EQ(out.text(), "Warning (../../zqmin/net/sock.cpp:77) : slow peer\n");
}

TEST(Warnings, ReplaceableHandler) {
    EXPECT_EQ(zq_get_warning_handler(), zq_print_warning);
    zq_set_warning_handler(keep_warning);
    zq_warning_at("w.cpp", 3)("careful");
    // The handler gets the bare text although a location was given; the place seen in the previous
    // test is added by zq_print_warning.
    EXPECT_EQ(last_handled, "warning:careful");
    EXPECT_EQ(zq_get_warning_handler(), keep_warning);
    zq_set_warning_handler(zq_print_warning);
}

TEST(Printing, PrintGoesToTheHandlerWithoutLimit) {
    zq_set_print_handler(keep_print);
    // This is far beyond the 499 characters at which error texts are cut.
    std::string long_text(3000, 'p');
    zq_print("%s:%d", long_text.c_str(), 5);
    EXPECT_EQ(last_printed, long_text + ":5");
    zq_set_print_handler(zq_print_handler);

    CapturedOutput out;
    zq_print("to %s\n", "console");
    EXPECT_EQ(out.text(), "to console\n");
}

TEST(Printing, DebugPrintCountsBytes) {
    {
        CapturedOutput out;
        EXPECT_EQ(zq_debug_print("Waiting %d\n", 2), 10);
        EXPECT_EQ(out.text(), "Waiting 2\n");
    }
    zq_file* saved = zq_debug_output;
    zq_debug_output = nullptr;
    // With no output set, the text is dropped and the count is 0 bytes rather than the length of
    // the text.
    EXPECT_EQ(zq_debug_print("dropped"), 0);
    zq_debug_output = saved;
}

TEST(ErrorObject, CopiesItsText) {
    zq_err first(zq_str("boom"));
    zq_err second(first);
    EXPECT_STREQ(second.message(), "boom");
    // Different addresses show that the copy holds its own text and does not depend on the first
    // object's lifetime.
    EXPECT_NE(second.message(), first.message());
    EXPECT_EQ(error_of([] { zq_throw_error("thrown"); }), "thrown");
}

TEST(Arguments, ProgramNameFirst) {
    char program[] = "tarnwick";
    char first[] = "w2";
    char second[] = "!";
    char* values[] = {program, first, second};
    zq_set_arguments(3, values);
    std::vector<zq_str> arguments;
    // The old entry must vanish: the call replaces the vector's contents, giving 3 entries and not
    // 4.
    arguments.push_back(zq_str("stale"));
    zq_get_arguments(arguments);
    ASSERT_EQ(arguments.size(), 3u);
    EXPECT_STREQ(arguments[0].c_str(), "tarnwick");
    EXPECT_STREQ(arguments[2].c_str(), "!");
    EXPECT_GT(zq_get_process_id(), 0);
}

}  // namespace
