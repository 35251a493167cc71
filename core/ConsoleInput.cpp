#include "core/ConsoleInput.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

// Signal state: the handler may only touch these.
std::atomic<int> stopSignals{0};
int wakePipe[2] = {-1, -1};
// Set when the program was told to stop by other means than a signal (a
// controller's quit); it ends console reads the same way.
std::atomic<bool> stopAsked{false};

// Bytes read from standard input but not yet handed out. Only the main thread
// reads the console, so this needs no lock.
std::string pending;
bool inputEnded = false;

bool stopping() { return stopSignals.load() != 0 || stopAsked.load(); }

// The pipe is never drained: once stopping, every later wait returns at once.
void wakeWaiters() {
    if (wakePipe[1] >= 0) {
        char c = 1;
        ssize_t r = write(wakePipe[1], &c, 1);
        (void)r;
    }
}

void onStopSignal(int signal) {
    // A second signal ends the program at once, with the status a shell gives
    // a program that this signal ended.
    if (stopSignals.fetch_add(1) > 0) _exit(128 + signal);
    wakeWaiters();
}

// Waits for input; false once the program is stopping.
bool waitReadable(int timeoutMs) {
    for (;;) {
        if (stopping()) return false;
        pollfd fds[2] = {{0, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
        int n = poll(fds, wakePipe[0] >= 0 ? 2 : 1, timeoutMs);
        if (n < 0 && errno == EINTR) continue;
        if (stopping()) return false;
        return n != 0;
    }
}

// Reads more bytes into pending; false at end of input or once stopping.
bool fill() {
    if (inputEnded) return false;
    if (!waitReadable(-1)) return false;
    char buf[4096];
    ssize_t r;
    do {
        r = read(0, buf, sizeof buf);
    } while (r < 0 && errno == EINTR && !stopping());
    if (r <= 0) {
        inputEnded = true;
        return false;
    }
    pending.append(buf, static_cast<size_t>(r));
    return true;
}

}  // namespace

void ConsoleInput::installSignalHandlers() {
    if (wakePipe[0] < 0 && pipe(wakePipe) == 0) {
        for (int fd : wakePipe) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

bool ConsoleInput::stopRequested() { return stopping(); }

void ConsoleInput::requestStop() {
    stopAsked.store(true);
    wakeWaiters();
}

void ConsoleInput::sleepInterruptible(int milliseconds) {
    if (stopping()) return;
    if (wakePipe[0] < 0) {
        usleep(static_cast<useconds_t>(milliseconds) * 1000);
        return;
    }
    pollfd fd = {wakePipe[0], POLLIN, 0};
    while (poll(&fd, 1, milliseconds) < 0 && errno == EINTR && !stopping()) {
    }
}

namespace {

// One piece of at most size - 1 characters; ended tells whether the line break
// (or the end of input) came with it.
bool readPiece(char* buffer, int size, bool& ended) {
    ended = true;
    if (size < 1) return false;
    const size_t limit = static_cast<size_t>(size - 1);
    for (;;) {
        if (stopping()) return false;
        size_t nl = pending.find('\n');
        size_t take = std::string::npos;
        bool dropNewline = false;
        if (nl != std::string::npos && nl <= limit) {
            take = nl;
            dropNewline = true;
        } else if (pending.size() >= limit) {
            take = limit;
            // A newline right after a full piece ends that line, not the next one.
            dropNewline = pending.size() > limit && pending[limit] == '\n';
        }
        if (take != std::string::npos) {
            std::memcpy(buffer, pending.data(), take);
            buffer[take] = 0;
            if (take > 0 && buffer[take - 1] == '\r') buffer[take - 1] = 0;
            pending.erase(0, take + (dropNewline ? 1 : 0));
            ended = dropNewline;
            return true;
        }
        if (!fill()) {
            if (stopping() || pending.empty()) return false;
            // The last line had no line break.
            std::memcpy(buffer, pending.data(), pending.size());
            buffer[pending.size()] = 0;
            pending.clear();
            return true;
        }
    }
}

// Drops what is left of the current line, its line break included.
void skipRestOfLine() {
    for (;;) {
        size_t nl = pending.find('\n');
        if (nl != std::string::npos) {
            pending.erase(0, nl + 1);
            return;
        }
        pending.clear();
        if (!fill()) return;
    }
}

}  // namespace

bool ConsoleInput::readLine(char* buffer, int size) {
    bool ended;
    return readPiece(buffer, size, ended);
}

bool ConsoleInput::readWholeLine(char* buffer, int size) {
    bool ended;
    if (!readPiece(buffer, size, ended)) return false;
    if (!ended) skipRestOfLine();
    return true;
}

int ConsoleInput::readKey() {
    termios saved;
    bool tty = tcgetattr(0, &saved) == 0;
    if (tty) {
        termios raw = saved;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        tcsetattr(0, TCSANOW, &raw);
    }
    int key = -1;
    if (!pending.empty() || fill()) {
        key = static_cast<unsigned char>(pending[0]);
        pending.erase(0, 1);
    }
    if (tty) tcsetattr(0, TCSANOW, &saved);
    return key;
}

void ConsoleInput::clearInput() {
    // End of input stays ended: a closed input never delivers again.
    clearerr(stdin);
}
