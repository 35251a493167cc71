#pragma once
// Shared pieces of the transport tests: a scripted socket for the packet readers
// and writers, a user interface that keeps what it prints, socket pairs wrapped as
// library sockets, and a small framed-packet builder independent of TCPPacket.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "common/output/UIGateway.h"
#include "net/ProtocolHolder.h"
#include "zqmin/net/zq_socket.h"

namespace nettest {

// A socket whose incoming bytes are pushed by the test; reads return what has
// arrived (0 when nothing has: "would block"), -1 once closed and drained. Writes
// are kept, at most writeCap bytes per call (0 = no cap).
class ScriptedSocket : public zq_socket {
public:
    std::string incoming;
    std::string written;
    bool peerClosed = false;
    bool failWrites = false;
    int writeCap = 0;
    int readCalls = 0;

    void arrive(const std::string& bytes) { incoming += bytes; }

    int read(void* buffer, int count) override {
        readCalls++;
        if (incoming.empty()) return peerClosed ? -1 : 0;
        int n = count < static_cast<int>(incoming.size()) ? count : static_cast<int>(incoming.size());
        if (n <= 0) return 0;
        incoming.copy(static_cast<char*>(buffer), static_cast<size_t>(n));
        incoming.erase(0, static_cast<size_t>(n));
        return n;
    }
    int write(const void* buffer, int count) override {
        if (failWrites) return -1;
        int n = writeCap > 0 && count > writeCap ? writeCap : count;
        written.append(static_cast<const char*>(buffer), static_cast<size_t>(n));
        return n;
    }
    bool accept(zq_socket** out) override {
        *out = nullptr;
        return false;
    }
    int read_from(void*, int, zq_address**) override { return 0; }
    int write_to(const void*, int, zq_address*) override { return -1; }
    int ready(int, int, zq_progress_listener*) override { return 0; }
    void add_to_set(zq_socket_set*, int) override {}
    void remove_from_set(zq_socket_set*) override {}
    int check_in_set(zq_socket_set*, int) override { return 0; }
    void update_in_set(zq_socket_set*, int) override {}
    bool close() override { return true; }
    void set_blocking(bool) override {}
    zq_address* local_address() override { return nullptr; }
    zq_address* peer_address() override { return nullptr; }
};

// A user interface that keeps every printed and verbose line, verbose on.
class CapturingUI : public UIGateway {
public:
    CapturingUI() { setVerbose(true); }
    void printLine(const char* format, ...) override {
        va_list args;
        va_start(args, format);
        keep(format, args, true);
        va_end(args);
    }
    void print(const char* format, ...) override {
        va_list args;
        va_start(args, format);
        keep(format, args, false);
        va_end(args);
    }
    void verbosePrint(const char* format, ...) override {
        va_list args;
        va_start(args, format);
        keep(format, args, false);
        va_end(args);
    }
    void log(const char* format, ...) override {
        va_list args;
        va_start(args, format);
        char buffer[1024];
        vsnprintf(buffer, sizeof buffer, format, args);
        va_end(args);
        std::lock_guard<std::mutex> guard(mutex);
        logged += buffer;
        logged += "\n";
    }
    std::string text() {
        std::lock_guard<std::mutex> guard(mutex);
        return out;
    }
    // The lines written to the log.
    std::string logText() {
        std::lock_guard<std::mutex> guard(mutex);
        return logged;
    }

private:
    void keep(const char* format, va_list args, bool line) {
        char buffer[1024];
        vsnprintf(buffer, sizeof buffer, format, args);
        std::lock_guard<std::mutex> guard(mutex);
        out += buffer;
        if (line) out += "\n";
    }
    std::mutex mutex;
    std::string out;
    std::string logged;
};

// Installs a capturing interface (and a protocol without proxy) for one test.
class UIScope {
public:
    UIScope() : previous(g_uiGateway) {
        g_uiGateway = &ui;
        g_protocolHolder.install(nullptr);
    }
    ~UIScope() { g_uiGateway = previous; }
    CapturingUI ui;

private:
    UIGateway* previous;
};

// A connected pair of stream sockets: ours wrapped as a library socket (non-blocking),
// the other end a plain descriptor for the test to drive.
struct StreamPair {
    zq_tcpip_sock* ours = nullptr;
    int theirs = -1;
    StreamPair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
        ours = new zq_tcpip_sock(fds[0], zq_tcpip_sock::STREAM);
        ours->set_blocking(false);
        theirs = fds[1];
    }
    ~StreamPair() {
        if (theirs >= 0) ::close(theirs);
    }
    // The test gives up ownership of "ours" (to a connection) with this.
    zq_tcpip_sock* release() {
        zq_tcpip_sock* s = ours;
        ours = nullptr;
        return s;
    }
};

// A framed packet built by hand: marker, u32 little-endian length counting the
// opcode, opcode, body.
inline std::string frame(uint8_t opcode, const std::string& body, uint8_t marker = 0xE3) {
    std::string out;
    uint32_t length = static_cast<uint32_t>(body.size() + 1);
    out += static_cast<char>(marker);
    for (int i = 0; i < 4; i++) out += static_cast<char>((length >> (8 * i)) & 0xFF);
    out += static_cast<char>(opcode);
    out += body;
    return out;
}

inline std::string header(uint32_t length, uint8_t marker = 0xE3) {
    std::string out(1, static_cast<char>(marker));
    for (int i = 0; i < 4; i++) out += static_cast<char>((length >> (8 * i)) & 0xFF);
    return out;
}

} // namespace nettest
