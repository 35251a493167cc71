// Runs the program's peer connections on their own for end-to-end tests: a socket
// pool served by a core task thread, with a peer door or one outgoing peer
// connection (through the connect pool), and a small client pool that registers
// peers once their handshake is done.
//
//   peerhello door [options]            opens a peer door on a free port, prints "PORT <n>"
//   peerhello connect <port> [options]  dials 127.0.0.1:<port>
//
// Options: --id <u32> own client ID, --port <n> own port (the hello's seed),
// --name <text> own user name, --server <u32 ip> <port> own index server,
// --max-con <n>, --idle-scale <n> (peers count n ms of idle time for each
// elapsed ms), --release (nobody holds a registered peer), --verbose.
// Prints "HASH <own user hash>", then "NEWPEER ..." for every registration,
// "GONE <name>" when a registered peer leaves the pool, "DELETED <count>" for
// every peer connection deleted and "CONNECT_FAILED <ip> <port>" for a failed
// outgoing attempt. Ends when standard input closes.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tool_support.h"
#include "common/thread/Thread.h"
#include "core/CoreOptions.h"
#include "core/MessageQ.h"
#include "common/output/UIGateway.h"
#include "download/peer/ClientPool.h"
#include "download/peer/Peer.h"
#include "download/peer/PeerDoor.h"
#include "net/ConnectPool.h"
#include "net/IPUtil.h"
#include "net/ProtocolHolder.h"
#include "net/STSocketPool.h"

namespace {

int idleScale = 1;
bool holdPeers = true;
int deleted = 0;

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fflush(stdout);
}

class TestPeer : public Peer {
public:
    using Peer::Peer;
    TCPConnection* newConnection(zq_socket* s) override { return new TestPeer(s); }
    void clock(int elapsed) override { Peer::clock(elapsed * idleScale); }
    // Leaves the pool first, so that a departure is reported before the deletion.
    ~TestPeer() override {
        g_clientPool.removePeer(this);
        say("DELETED %d\n", ++deleted);
    }
};

class TestDoor : public PeerDoor {
public:
    TestDoor() : PeerDoor(0) {}
    Connection* newConnection(zq_socket* s) override { return new TestPeer(s); }
};

// Listens to the program's client pool: reports every registration and departure
// and holds each new peer unless --release. Core thread only.
class TestPool : public PeerEventHandler {
public:
    void newPeer(Peer* peer) override {
        UserMeta* u = peer->getUser();
        zq_str name;
        peer->displayName(name);
        say("NEWPEER name=%s id=%u port=%u server=%u:%u verified=%d pr=%u hash=%s lingers=%d\n", name.c_str(),
            u->clientId, u->port, u->serverIp, u->serverPort, u->verified, peer->getPr(), u->userHash.toHex().c_str(),
            peer->getLingers() ? 1 : 0);
        if (holdPeers) peer->addRef("peerhello");
    }
    void peerGone(Peer* peer) override {
        zq_str name;
        peer->displayName(name);
        say("GONE %s\n", name.c_str());
    }
};

class FailureReporter : public MessageHandler {
public:
    void handle(Message* m) override {
        PeerAddress* a = static_cast<PeerAddress*>(m->data);
        zq_str text;
        ipToString(a->ip, text);
        say("CONNECT_FAILED %s %u\n", text.c_str(), a->port);
        delete a;
    }
};

class Core : public TaskThread {};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: peerhello door|connect <port> [options]\n");
        return 2;
    }
    std::string mode = argv[1];
    int first = 2, port = 0;
    if (mode == "connect") {
        if (argc < 3) return 2;
        port = std::atoi(argv[2]);
        first = 3;
    } else if (mode != "door") {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    UIGateway ui;
    g_coreOptions.newIdentity();
    g_coreOptions.setUserName("tarn");
    g_coreOptions.setOwnId(parseIP("127.0.0.1"));
    g_coreOptions.setOwnPort(4662);
    for (int i = first; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--id") g_coreOptions.setOwnId(static_cast<uint32_t>(std::strtoul(tool::optionValue(i, argc, argv), nullptr, 0)));
        else if (a == "--port") g_coreOptions.setOwnPort(static_cast<uint16_t>(std::atoi(tool::optionValue(i, argc, argv))));
        else if (a == "--name") g_coreOptions.setUserName(tool::optionValue(i, argc, argv));
        else if (a == "--server") {
            g_coreOptions.setServerIp(static_cast<uint32_t>(std::strtoul(tool::optionValue(i, argc, argv), nullptr, 0)));
            g_coreOptions.setServerPort(static_cast<uint16_t>(std::atoi(tool::optionValue(i, argc, argv))));
        } else if (a == "--max-con") g_coreOptions.setMaxConnections(std::atoi(tool::optionValue(i, argc, argv)));
        else if (a == "--idle-scale") idleScale = std::atoi(tool::optionValue(i, argc, argv));
        else if (a == "--release") holdPeers = false;
        else if (a == "--verbose") ui.setVerbose(true);
        else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }
    g_uiGateway = &ui;
    g_protocolHolder.install(nullptr);
    TestPool clients;
    g_clientPool.addListener(&clients);
    FailureReporter reporter;
    g_messageQ.setHandler(&reporter, MSG_CONNECT_FAILED);

    STSocketPool* pool = new STSocketPool();
    ConnectPool* connector = new ConnectPool(pool);
    Core core;
    core.addTask(pool);
    core.addTask(&g_messageQ);
    say("HASH %s\n", g_coreOptions.getOwnUser()->userHash.toHex().c_str());

    if (mode == "door") {
        TestDoor* door = new TestDoor();
        if (!door->listen(1000)) {
            say("LISTEN FAILED\n");
            return 1;
        }
        say("PORT %d\n", door->boundPort());
        pool->add(door);
    } else {
        connector->connect(new TestPeer(parseIP("127.0.0.1"), port, false));
    }
    core.start();
    while (!tool::stdinClosed()) {
        usleep(10000);
        std::fflush(stdout);
    }
    core.stop();
    delete connector;
    delete pool;
    g_messageQ.setHandler(nullptr, MSG_CONNECT_FAILED);
    g_clientPool.removeListener(&clients);
    g_uiGateway = nullptr;
    std::fflush(stdout);
    return 0;
}
