#pragma once
// Helpers of the socket and proxy tests: descriptor counts, free loopback ports,
// raw POSIX peers (independent of the code under test) and a capture of the
// library's direct output.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "zqmin/error/zq_error.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/memory/zq_memory.h"
#include "zqmin/net/zq_address.h"

namespace nettest {

// The number of descriptors this process holds.
inline int open_descriptors() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') count++;
    closedir(dir);
    return count - 1;      // the directory's own descriptor
}

inline sockaddr_in loopback(int port) {
    sockaddr_in at;
    memset(&at, 0, sizeof at);
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(static_cast<uint16_t>(port));
    return at;
}

// A listening loopback socket on a free port (raw descriptor).
inline int raw_listener(int* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at = loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    listen(fd, 16);
    socklen_t length = sizeof at;
    getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
    *port = ntohs(at.sin_port);
    return fd;
}

// A loopback port nothing listens on (bound once, then released).
inline int closed_port() {
    int port;
    int fd = raw_listener(&port);
    close(fd);
    return port;
}

// Accepts one connection within the time; -1 when none came.
inline int raw_accept(int listener, int timeout_ms) {
    pollfd entry{listener, POLLIN, 0};
    if (poll(&entry, 1, timeout_ms) != 1) return -1;
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Reads exactly count bytes (or fewer when the peer closes or the time runs out).
inline std::string raw_read(int fd, int count, int timeout_ms = 3000) {
    std::string out;
    while (static_cast<int>(out.size()) < count) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, timeout_ms) != 1) break;
        char buffer[1024];
        int want = count - static_cast<int>(out.size());
        ssize_t got = recv(fd, buffer, want < 1024 ? want : 1024, 0);
        if (got <= 0) break;
        out.append(buffer, got);
    }
    return out;
}

inline void raw_write(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) return;
        done += sent;
    }
}

inline std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// What the address prints.
inline std::string printed(zq_printable* item) {
    char text[512];
    zq_ram_file_class file(text, sizeof text - 1, 0);
    item->print(&file);
    text[file.tell()] = 0;
    return text;
}

// Collects what the library prints directly while it exists.
class captured_debug {
public:
    captured_debug() : file(nullptr, 0, 256), saved(zq_debug_output) { zq_debug_output = &file; }
    ~captured_debug() {
        zq_debug_output = saved;
        zq_free(file.buffer());
    }
    std::string text() { return std::string(file.buffer() ? file.buffer() : "", file.tell()); }

private:
    zq_ram_file_class file;
    zq_file* saved;
};

} // namespace nettest
