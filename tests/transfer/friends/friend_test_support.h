#pragma once
// What the friend and message tests share: an interface that records the
// transfer events, peers of chosen users, and a client pool whose room and
// callback answers the test sets.
#include <memory>
#include <string>
#include <vector>

#include "../../core/capture_ui.h"
#include "../../download/peer_capture.h"
#include "common/records/UserMeta.h"
#include "core/CoreOptions.h"
#include "core/NetworkGateway.h"
#include "download/peer/ClientPool.h"
#include "net/ProtocolHolder.h"
#include "net/STSocketPool.h"
#include "transfer/MessageSession.h"
#include "transfer/TransferUI.h"

// Records every friend, peer and message event as one line of text.
class EventUI : public TransferUI {
public:
    EventUI() : previous(g_transferUI) { g_transferUI = this; }
    ~EventUI() { g_transferUI = previous; }
    void friendsChanged() override { events.push_back("friends"); }
    void peerConnected(UserMeta* user) override { events.push_back(std::string("connected ") + user->getName()); }
    void peerDisconnected(UserMeta* user, uint64_t received, uint64_t sent) override {
        events.push_back(std::string("disconnected ") + user->getName() + " " + std::to_string(received) + " " +
                         std::to_string(sent));
    }
    void friendDirsArrived(UserMeta* user) override { events.push_back(std::string("dirs ") + user->getName()); }
    void friendFilesArrived(UserMeta* user, const char* directory) override {
        events.push_back(std::string("files ") + user->getName() + " " + directory);
    }
    void privateMessage(MessageSession* session, const char* text) override {
        events.push_back(std::string("message ") + session->getUser()->getName() + ": " + text);
    }
    void sessionChanged(MessageSession* session) override {
        events.push_back(std::string("session ") + session->getUser()->getName() + " " +
                         std::to_string(session->getState()));
    }
    std::vector<std::string> events;

private:
    TransferUI* previous;
};

// A peer connection of a given user, as its handshake leaves it.
class UserPeer : public CapturePeer {
public:
    UserPeer(uint32_t id, uint16_t userPort, const char* name, unsigned char hashByte = 0)
        : CapturePeer(id, userPort) {
        for (int i = 0; i < 16; i++) user.userHash.data[i] = hashByte ? static_cast<unsigned char>(hashByte + i) : 0;
        user.clientId = id;
        user.port = userPort;
        user.setName(name);
    }
    // The opcodes of the packets queued on the connection (close marks left out).
    std::vector<int> opcodes() {
        std::vector<int> out;
        for (const Bytes& packet : sent())
            if (packet.size() > 5) out.push_back(packet[5]);
        return out;
    }
};

// A user record with a name, an ID, a port and (unless 0) a hash.
inline UserMeta userOf(uint32_t id, uint16_t port, const char* name, unsigned char hashByte = 0) {
    UserMeta record;
    record.clientId = id;
    record.port = port;
    record.setName(name);
    for (int i = 0; i < 16; i++) record.userHash.data[i] = hashByte ? static_cast<unsigned char>(hashByte + i) : 0;
    return record;
}

// Answers callback requests as told, so that low-ID users are "connecting"
// without any socket.
class AnsweringGateway : public NetworkGateway {
public:
    AnsweringGateway() : previous(g_networkGateway) { g_networkGateway = this; }
    ~AnsweringGateway() { g_networkGateway = previous; }
    void start() override {}
    void stop() override {}
    bool callbackRequest(UserMeta*) override {
        asked++;
        return answer;
    }
    bool answer = true;
    int asked = 0;

private:
    NetworkGateway* previous;
};

// The own identity (a high ID, 127.0.0.1) and an empty socket pool behind the
// client pool.
class PoolSetting {
public:
    static constexpr uint32_t OWN_HIGH = 0x0100007F;
    PoolSetting() {
        g_protocolHolder.install(nullptr);
        sockets = std::make_unique<STSocketPool>();
        g_coreOptions.newIdentity();
        g_coreOptions.setUserName("tester");
        g_coreOptions.setOwnId(OWN_HIGH);
        g_coreOptions.setOwnPort(4662);
        g_coreOptions.setMaxConnections(45);
        g_clientPool.setPools(sockets.get(), nullptr);
    }
    ~PoolSetting() { g_clientPool.setPools(nullptr, nullptr); }

private:
    std::unique_ptr<STSocketPool> sockets;
};
