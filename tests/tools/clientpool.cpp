// Runs the program's client pool on its own for end-to-end tests: a socket pool
// served by a core task thread, a peer door, a connect pool, and the client pool
// with one listener that reports every event and holds each peer that does not
// linger (as a download source would).
//
//   clientpool [--id <u32>] [--port <n>] [--name <text>] [--max-con <n>]
//
// Prints "HASH <own user hash>" and "PORT <door port>", then reads commands, one
// a line, each run on the core thread:
//   connect <dotted ip> <port> [<client id>]  connectToUser; prints "RESULT <n>"
//   room                                      makeRoom; prints "ROOM <0|1>"
//   count                                     prints "COUNT <registered peers>"
// Events: "NEWPEER <name> lingers=<0|1>", "GONE <name>", "FAILED <ip> <port>";
// the pool's verbose lines are printed as they are. Ends when standard input closes.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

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

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fflush(stdout);
}

std::string nameOf(Peer* peer) {
    zq_str name;
    peer->displayName(name);
    return name.c_str();
}

class Reporter : public PeerEventHandler {
public:
    void newPeer(Peer* peer) override {
        say("NEWPEER %s lingers=%d\n", nameOf(peer).c_str(), peer->getLingers() ? 1 : 0);
        if (!peer->getLingers()) peer->addRef("clientpool");
    }
    void peerGone(Peer* peer) override { say("GONE %s\n", nameOf(peer).c_str()); }
    void connectFailed(uint32_t ip, uint16_t port) override {
        zq_str text;
        ipToString(ip, text);
        say("FAILED %s %u\n", text.c_str(), port);
    }
};

// Runs the typed commands on the core thread and hands failed attempts to the pool.
class Commands : public MessageHandler {
public:
    void handle(Message* m) override {
        if (m->type == MSG_CONNECT_FAILED) {
            std::unique_ptr<PeerAddress> a(static_cast<PeerAddress*>(m->data));
            g_clientPool.connectFailed(a->ip, a->port);
            return;
        }
        std::unique_ptr<std::string> line(static_cast<std::string*>(m->data));
        std::istringstream in(*line);
        std::string word;
        in >> word;
        if (word == "connect") {
            std::string ip, id;
            int port = 0;
            in >> ip >> port >> id;
            UserMeta user;
            user.clientId = id.empty() ? parseIP(ip.c_str()) : static_cast<uint32_t>(std::strtoul(id.c_str(), nullptr, 0));
            user.port = static_cast<uint16_t>(port);
            Peer* out = nullptr;
            int result = g_clientPool.connectToUser(&user, &out, false);
            say("RESULT %d%s\n", result, out ? (" " + nameOf(out)).c_str() : "");
        } else if (word == "room") {
            say("ROOM %d\n", g_clientPool.makeRoom() ? 1 : 0);
        } else if (word == "count") {
            say("COUNT %d\n", g_clientPool.peerCount());
        } else if (!word.empty()) {
            say("UNKNOWN %s\n", word.c_str());
        }
    }
};

class Core : public TaskThread {};

}  // namespace

int main(int argc, char** argv) {
    UIGateway ui;
    ui.setVerbose(true);
    g_coreOptions.newIdentity();
    g_coreOptions.setUserName("tarn");
    g_coreOptions.setOwnId(parseIP("127.0.0.1"));
    g_coreOptions.setOwnPort(4662);
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--id") g_coreOptions.setOwnId(static_cast<uint32_t>(std::strtoul(tool::optionValue(i, argc, argv), nullptr, 0)));
        else if (a == "--port") g_coreOptions.setOwnPort(static_cast<uint16_t>(std::atoi(tool::optionValue(i, argc, argv))));
        else if (a == "--name") g_coreOptions.setUserName(tool::optionValue(i, argc, argv));
        else if (a == "--max-con") g_coreOptions.setMaxConnections(std::atoi(tool::optionValue(i, argc, argv)));
        else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }
    g_uiGateway = &ui;
    g_protocolHolder.install(nullptr);
    Reporter reporter;
    g_clientPool.addListener(&reporter);
    Commands commands;
    g_messageQ.setHandler(&commands, MSG_COMMAND);
    g_messageQ.setHandler(&commands, MSG_CONNECT_FAILED);

    STSocketPool* pool = new STSocketPool();
    ConnectPool* connector = new ConnectPool(pool);
    g_clientPool.setPools(pool, connector);
    Core core;
    core.addTask(pool);
    core.addTask(&g_messageQ);
    say("HASH %s\n", g_coreOptions.getOwnUser()->userHash.toHex().c_str());
    PeerDoor* door = new PeerDoor(0);
    if (!door->listen(1000)) {
        say("LISTEN FAILED\n");
        return 1;
    }
    say("PORT %d\n", door->boundPort());
    pool->add(door);
    core.start();

    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, stdin)) {
        buffer[std::strcspn(buffer, "\r\n")] = 0;
        g_messageQ.post(MSG_COMMAND, new std::string(buffer));
    }
    core.stop();
    // Commands that arrived as the input closed still run (and free their lines).
    while (g_messageQ.run(0)) {
    }
    g_clientPool.setPools(nullptr, nullptr);
    delete connector;
    delete pool;
    g_messageQ.setHandler(nullptr, MSG_COMMAND);
    g_messageQ.setHandler(nullptr, MSG_CONNECT_FAILED);
    g_clientPool.removeListener(&reporter);
    g_uiGateway = nullptr;
    std::fflush(stdout);
    return 0;
}
