#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "download/peer/PeerEventHandler.h"
#include "download/peer/PrivateMessages.h"
#include "transfer/MessageSession.h"
#include "zqmin/threads/linux/zq_threads.h"

class Peer;
class UserMeta;

// The private-message conversations, one session per partner in order of
// creation (sessions stay while the program runs). It accepts or refuses
// incoming messages by the option "pmAllow" (0 or above 2 everybody, 1
// friends and partners of open sessions, 2 only partners of open sessions),
// hands accepted messages and every change of a session to the active
// interface, and follows the partners' connections through the client pool's
// peer events. All of it runs on the core thread; the session list locks for
// searching and appending.
class MessagePool : public PeerEventHandler, public PrivateMessages {
public:
    static constexpr int ALLOW_EVERYBODY = 0;
    static constexpr int ALLOW_FRIENDS = 1;
    static constexpr int ALLOW_SESSIONS = 2;

    MessagePool();
    MessagePool(const MessagePool&) = delete;
    MessagePool& operator=(const MessagePool&) = delete;
    ~MessagePool();

    void peerGone(Peer* peer) override;
    void connectFailed(uint32_t ip, uint16_t port) override;
    void newPeer(Peer* peer) override;

    // By user hash, or by client ID and port when the record's hash is unknown.
    MessageSession* findSession(UserMeta* record);
    // The partner's session (a new one when there is none), (re)connected.
    MessageSession* openSession(UserMeta* record);
    // An incoming message; false when it is refused.
    bool gotMessage(UserMeta* sender, const char* text) override;
    // The sender answered that it takes no messages.
    void refusedCall(UserMeta* sender) override;
    void callbackFailed(uint32_t serverIp, uint32_t clientId);

    int count();
    // Session n counted from 1, or null.
    MessageSession* sessionAt(int n);

private:
    // A copy of the list, so that sessions report to the interface unlocked.
    std::vector<MessageSession*> snapshot();

    std::vector<std::unique_ptr<MessageSession>> sessions;
    zq_mutex mutex;
};

extern MessagePool g_messagePool;
