#pragma once
// Small pieces shared by the test tools: reading option values and noticing
// that the driving test has closed the tool's standard input.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace tool {

// The value after option argv[i] (i moves onto it); a missing value ends the
// tool with status 2.
inline const char* optionValue(int& i, int argc, char** argv) {
    if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value for %s\n", argv[i]);
        std::exit(2);
    }
    return argv[++i];
}

// True when standard input has reached its end; never waits.
inline bool stdinClosed() {
    pollfd p{0, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    char buffer[256];
    return ::read(0, buffer, sizeof buffer) <= 0;
}

}  // namespace tool
