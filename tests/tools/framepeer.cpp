// Runs the program's transport on its own for end-to-end tests: a socket pool
// served by a core task thread, with a listening door or one outgoing connection
// (through the connect pool), or a datagram annex.
//
//   framepeer door    [options]         listens on a free port, prints "PORT <n>"
//   framepeer connect <port> [options]  connects to 127.0.0.1:<port>
//   framepeer udp <port> <count> [--closed <port>]
//
// Options: --down <KB/s>, --up <KB/s> (limits, fractions allowed; 0 unlimited),
// --sink (count received body bytes instead of echoing), --source <body bytes>
// (send packets continuously), --verbose.
// Stream modes echo every received packet back unchanged and print "RX <body
// bytes> <ms>" and "TX <bytes> <ms>" every 250 ms; "CLOSED" when the connection
// ends, "CONNECTED" or "FAILED" for an outgoing attempt. The program ends when its
// connection has ended or standard input closes.
// The datagram mode sends <count> datagrams E3|i|"datagram i" to 127.0.0.1:<port>,
// one per serving pass, optionally the same to a closed port, and prints
// "DGRAM <opcode> <body>" for every accepted datagram that comes back.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tool_support.h"
#include "common/thread/Thread.h"
#include "core/CoreOptions.h"
#include "common/output/UIGateway.h"
#include "net/ConnectPool.h"
#include "net/IPUtil.h"
#include "net/ProtocolHolder.h"
#include "net/STSocketPool.h"
#include "net/TCPConnection.h"
#include "net/TCPDoor.h"
#include "net/TCPPacket.h"
#include "net/UDPAnnex.h"
#include "net/UDPPacket.h"

namespace {

std::atomic<long long> receivedBody{0};
std::atomic<long long> sentBytes{0};
std::atomic<bool> ended{false};
std::atomic<int> connectState{0};  // 1 connected, 2 failed
bool sink = false;
int sourceBody = -1;

class Peer;

// A packet of the source stream; once sent, the next one is queued.
class SourcePacket : public TCPPacket {
public:
    explicit SourcePacket(Peer* owner) : TCPPacket(sourceBody + 1, 0xE3), peer(owner) {}
    void onSent() override;

private:
    Peer* peer;
};

class Peer : public TCPConnection {
public:
    Peer(zq_socket* s) : TCPConnection(s, 0xE3) {}
    Peer(int port) : TCPConnection(parseIP("127.0.0.1"), port, 0xE3) {}
    ~Peer() override { ended = true; }

    bool processPacket(int opcode, zq_file* packet) override {
        int body = static_cast<int>(packet->size() - packet->tell());
        receivedBody += body + 1;
        if (sink) return true;
        TCPPacket* echo = new TCPPacket(body + 1, 0xE3);
        echo->getStream()->write_8(static_cast<uint8_t>(opcode));
        if (body > 0) echo->getStream()->write(packet->data_pointer(packet->tell()), body);
        sendPacket(echo);
        return true;
    }
    void onConnected() override { connectState = 1; }
    void onConnectFailed() override { connectState = 2; }

    // A source always has something to send: it tops up its queue (a few
    // packets waiting, no more) before each service step and whenever a packet
    // has gone, as an upload does.
    void topUp() {
        while (sourceBody >= 0 && sendQueue.count() < 4) {
            TCPPacket* p = new SourcePacket(this);
            p->getStream()->write_8(0x42);
            p->getStream()->fill('s', sourceBody);
            sendPacket(p);
        }
    }
    bool wantsWrite() override { return sourceBody >= 0 || TCPConnection::wantsWrite(); }

    bool doTask() override {
        topUp();
        int64_t before = static_cast<int64_t>(totalSent) + sentInWindow;
        bool progress = TCPConnection::doTask();
        sentBytes += static_cast<int64_t>(totalSent) + sentInWindow - before;
        return progress;
    }
};

void SourcePacket::onSent() { peer->topUp(); }

class Door : public TCPDoor {
public:
    Door() : TCPDoor(0) {}
    Connection* newConnection(zq_socket* s) override {
        if (accepted) {
            // One connection at a time: later ones are refused.
            s->close();
            delete s;
            return nullptr;
        }
        accepted = true;
        return new Peer(s);
    }
    bool accepted = false;
};

class Echoing : public UDPAnnex {
public:
    Echoing() : UDPAnnex(0xE3) {}
    void handleDatagram(zq_file* d, zq_address*) override {
        int opcode = d->read_8();
        std::string body(static_cast<size_t>(d->size() - d->tell()), '\0');
        if (!body.empty()) d->readAll(body.data(), static_cast<int>(body.size()));
        std::printf("DGRAM %d %s\n", opcode, body.c_str());
        std::fflush(stdout);
    }
};

// Like the program's core thread: no sleep between passes, the socket pool's
// wait is the pause.
class Core : public TaskThread {
protected:
    void afterPass(bool) override {}
};

double argNumber(int& i, int argc, char** argv) { return std::atof(tool::optionValue(i, argc, argv)); }

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: framepeer door|connect <port>|udp <port> <count> [options]\n");
        return 2;
    }
    std::string mode = argv[1];
    int first = 2, port = 0, count = 0, closedPort = 0;
    if (mode == "connect" || mode == "udp") {
        if (argc < 3) return 2;
        port = std::atoi(argv[2]);
        first = 3;
    }
    if (mode == "udp") {
        if (argc < 4) return 2;
        count = std::atoi(argv[3]);
        first = 4;
    }
    double down = 0, up = 0;
    UIGateway ui;
    for (int i = first; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--down") down = argNumber(i, argc, argv);
        else if (a == "--up") up = argNumber(i, argc, argv);
        else if (a == "--sink") sink = true;
        else if (a == "--source") sourceBody = static_cast<int>(argNumber(i, argc, argv));
        else if (a == "--closed") closedPort = static_cast<int>(argNumber(i, argc, argv));
        else if (a == "--verbose") ui.setVerbose(true);
        else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }
    g_uiGateway = &ui;
    g_protocolHolder.install(nullptr);
    g_coreOptions.setUploadLimit(up);
    g_coreOptions.setDownloadLimit(down);

    STSocketPool* pool = new STSocketPool();
    ConnectPool* connector = new ConnectPool(pool);
    Core core;
    core.addTask(pool);

    Door* door = nullptr;
    Echoing* annex = nullptr;
    if (mode == "door") {
        door = new Door();
        if (!door->listen(1000)) {
            std::printf("LISTEN FAILED\n");
            return 1;
        }
        std::printf("PORT %d\n", door->boundPort());
        pool->add(door);
    } else if (mode == "connect") {
        connector->connect(new Peer(port));
    } else if (mode == "udp") {
        annex = new Echoing();
        pool->add(annex);
        for (int i = 0; i < count; i++) {
            std::string body = "datagram " + std::to_string(i);
            UDPPacket* d = new UDPPacket(static_cast<int>(body.size()) + 1, parseIP("127.0.0.1"), port, 0xE3);
            d->getStream()->write_8(static_cast<uint8_t>(i));
            d->getStream()->write(body.data(), static_cast<int>(body.size()));
            annex->queue(d);
            if (closedPort) {
                UDPPacket* lost = new UDPPacket(2, parseIP("127.0.0.1"), closedPort, 0xE3);
                lost->getStream()->write("\x01x", 2);
                annex->queue(lost);
            }
        }
    } else {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    std::fflush(stdout);
    core.start();

    auto start = std::chrono::steady_clock::now();
    int reported = 0;
    while (!tool::stdinClosed()) {
        usleep(10000);
        if (reported == 0 && connectState != 0) {
            std::printf(connectState == 1 ? "CONNECTED\n" : "FAILED\n");
            reported = connectState;
            if (connectState == 2) break;
        }
        long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        static long long lastReport = 0;
        if (mode != "udp" && ms - lastReport >= 250) {
            lastReport = ms;
            std::printf("RX %lld %lld\nTX %lld %lld\n", receivedBody.load(), ms, sentBytes.load(), ms);
        }
        std::fflush(stdout);
        if (ended) {
            std::printf("CLOSED\n");
            break;
        }
    }
    std::fflush(stdout);
    core.stop();
    delete connector;
    delete pool;
    g_uiGateway = nullptr;
    return 0;
}
