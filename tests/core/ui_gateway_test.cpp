#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/output/UIGateway.h"

namespace {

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
