// Moves a quantity of bytes (1 GiB by default) between two processes on loopback,
// three ways, and reports MB/s and the CPU seconds both processes used:
//   raw     a plain blocking socket copy in 64 KiB writes (the loopback rate);
//   socat   the same bytes through socat, when it is installed;
//   pool    framed packets through the socket pool: one process sends through an
//           outgoing connection made by a connect thread, the other receives
//           through a door; each process runs its pool's passes back to back.
//
//   bench_socketpool [MiB] [packet body bytes]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/CoreOptions.h"
#include "net/ConnectPool.h"
#include "net/IPUtil.h"
#include "net/ProtocolHolder.h"
#include "net/STSocketPool.h"
#include "net/TCPConnection.h"
#include "net/TCPDoor.h"
#include "net/TCPPacket.h"

namespace {

using Clock = std::chrono::steady_clock;

long long totalBytes = 1LL << 30;
int packetBody = 64 * 1024;

double cpuOfChildren() {
    rusage usage;
    getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

// A listening socket on 127.0.0.1 with a free port.
int listenLoopback(int* port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(fd, 4) != 0) {
        perror("listen");
        exit(1);
    }
    getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
    *port = ntohs(at.sin_port);
    return fd;
}

int dialLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        perror("connect");
        exit(1);
    }
    return fd;
}

struct Result {
    double seconds;
    double cpu;
};

// Runs the two sides as child processes and measures them together.
template <class Receiver, class Sender> Result runPair(Receiver receiver, Sender sender) {
    int ports[2];
    if (pipe(ports) != 0) exit(1);
    double cpuBefore = cpuOfChildren();
    auto start = Clock::now();
    pid_t r = fork();
    if (r == 0) {
        close(ports[0]);
        _exit(receiver(ports[1]));
    }
    close(ports[1]);
    int port = 0;
    if (read(ports[0], &port, sizeof port) != sizeof port) exit(1);
    close(ports[0]);
    pid_t s = fork();
    if (s == 0) _exit(sender(port));
    int status = 0, failed = 0;
    waitpid(s, &status, 0);
    failed |= !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    waitpid(r, &status, 0);
    failed |= !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    Result out{std::chrono::duration<double>(Clock::now() - start).count(), cpuOfChildren() - cpuBefore};
    if (failed) {
        fprintf(stderr, "a side failed\n");
        exit(1);
    }
    return out;
}

void report(const char* what, Result result) {
    printf("%-6s %8.1f MB/s  %6.2f s wall  %6.2f CPU s\n", what, totalBytes / result.seconds / 1e6, result.seconds,
           result.cpu);
    fflush(stdout);
}

// ---- raw copy --------------------------------------------------------------------

int rawReceiver(int portOut) {
    int port;
    int listener = listenLoopback(&port);
    if (write(portOut, &port, sizeof port) != sizeof port) return 1;
    int fd = accept(listener, nullptr, nullptr);
    std::vector<char> buffer(64 * 1024);
    long long got = 0;
    while (got < totalBytes) {
        ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n <= 0) return 1;
        got += n;
    }
    return 0;
}

int rawSender(int port) {
    int fd = dialLoopback(port);
    std::vector<char> buffer(64 * 1024, 'r');
    long long sent = 0;
    while (sent < totalBytes) {
        size_t n = buffer.size();
        if (static_cast<long long>(n) > totalBytes - sent) n = static_cast<size_t>(totalBytes - sent);
        ssize_t w = write(fd, buffer.data(), n);
        if (w <= 0) return 1;
        sent += w;
    }
    close(fd);
    return 0;
}

// ---- socat -------------------------------------------------------------------------

bool haveSocat() { return system("command -v socat >/dev/null 2>&1") == 0; }

int socatReceiver(int portOut) {
    int port;
    int probe = listenLoopback(&port);
    close(probe);
    if (write(portOut, &port, sizeof port) != sizeof port) return 1;
    std::string address = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr";
    execlp("socat", "socat", "-u", "-b", "65536", address.c_str(), "OPEN:/dev/null", static_cast<char*>(nullptr));
    return 1;
}

int socatSender(int port) {
    std::string source = "OPEN:/dev/zero,readbytes=" + std::to_string(totalBytes);
    std::string target = "TCP:127.0.0.1:" + std::to_string(port) + ",retry=50,interval=0.05";
    execlp("socat", "socat", "-u", "-b", "65536", source.c_str(), target.c_str(), static_cast<char*>(nullptr));
    return 1;
}

// ---- the socket pool ------------------------------------------------------------------

long long poolReceived = 0;
bool poolEnded = false;

class Sink : public TCPConnection {
public:
    explicit Sink(zq_socket* s) : TCPConnection(s, 0xE3) {}
    ~Sink() override { poolEnded = true; }
    bool processPacket(int, zq_file* packet) override {
        poolReceived += packet->size();
        return true;
    }
};

class SinkDoor : public TCPDoor {
public:
    SinkDoor() : TCPDoor(0) {}
    Connection* newConnection(zq_socket* s) override { return new Sink(s); }
};

class Source : public TCPConnection {
public:
    explicit Source(int port) : TCPConnection(parseIP("127.0.0.1"), port, 0xE3) {}
    ~Source() override { poolEnded = true; }
    // Keeps a few packets queued until every byte is queued, then closes after
    // them. Topped up before each service step: the pool waits for "writable"
    // only while the source says it has something to send.
    bool wantsWrite() override { return queued < totalBytes || TCPConnection::wantsWrite(); }
    bool doTask() override {
        topUp();
        return TCPConnection::doTask();
    }
    void topUp() {
        while (connected && queued < totalBytes && sendQueue.count() < 4) {
            long long left = totalBytes - queued;
            int length = left < packetBody + 1 ? static_cast<int>(left) : packetBody + 1;
            TCPPacket* p = new TCPPacket(length, 0xE3);
            p->getStream()->write_8(0x46);
            p->getStream()->fill('p', length - 1);
            sendPacket(p);
            queued += length;
            if (queued >= totalBytes) closeAfterSend();
        }
    }
    long long queued = 0;
};

// The pool's passes back to back, as the core thread runs them minus its sleep.
void runPool(STSocketPool* pool) {
    auto last = Clock::now();
    while (!poolEnded) {
        auto now = Clock::now();
        int elapsed = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count());
        if (elapsed > 0) last = now;
        pool->run(elapsed);
    }
}

int poolReceiver(int portOut) {
    g_protocolHolder.install(nullptr);
    STSocketPool* pool = new STSocketPool();
    SinkDoor* door = new SinkDoor();
    if (!door->listen(1000)) return 1;
    int port = door->boundPort();
    pool->add(door);
    if (write(portOut, &port, sizeof port) != sizeof port) return 1;
    runPool(pool);
    delete pool;
    return poolReceived == totalBytes ? 0 : 1;
}

int poolSender(int port) {
    g_protocolHolder.install(nullptr);
    STSocketPool* pool = new STSocketPool();
    ConnectPool* connector = new ConnectPool(pool);
    connector->connect(new Source(port));
    runPool(pool);
    delete connector;
    delete pool;
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1) totalBytes = atoll(argv[1]) * 1024 * 1024;
    if (argc > 2) packetBody = atoi(argv[2]);
    if (totalBytes <= 0 || packetBody <= 0) {
        fprintf(stderr, "usage: bench_socketpool [MiB] [packet body bytes]\n");
        return 2;
    }
    printf("moving %lld MiB on loopback, one way; packets of %d body bytes through the pool\n", totalBytes >> 20,
           packetBody);
    report("raw", runPair(rawReceiver, rawSender));
    if (haveSocat()) report("socat", runPair(socatReceiver, socatSender));
    else printf("socat  not installed\n");
    report("pool", runPair(poolReceiver, poolSender));
    return 0;
}
