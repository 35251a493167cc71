// The stop signals: the first asks for a clean stop and wakes the console;
// a second one ends the program at once, with the status a shell gives a
// program ended by that second signal (128 + its number).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "core/ConsoleInput.h"

namespace {

void twoSignals(int first, int second) {
    ConsoleInput::installSignalHandlers();
    raise(first);
    if (!ConsoleInput::stopRequested()) std::exit(2);
    raise(second);
    std::exit(3);
}

}  // namespace

TEST(ConsoleInputDeathTest, ASecondStopSignalEndsWithItsOwnStatus) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        int first, second;
    };
    for (const Case& c : {Case{SIGTERM, SIGTERM}, Case{SIGINT, SIGTERM}, Case{SIGTERM, SIGINT}, Case{SIGINT, SIGINT}})
        EXPECT_EXIT(twoSignals(c.first, c.second), ::testing::ExitedWithCode(128 + c.second), "")
            << "signals " << c.first << " then " << c.second;
}
