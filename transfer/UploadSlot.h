#pragma once
#include <cstdint>

#include "transfer/UploadSlotInterface.h"
#include "zqmin/threads/linux/zq_threads.h"

class Peer;
class Upload;
class UniqueID;
class UploadPeerLinks;
class UploadPool;
class UserMeta;

// One place in which this client uploads to one peer at a time. A slot invites
// the next user the upload queue hands it, waits for that peer's part request,
// runs an Upload for it, and gives the place up when the peer goes away, the
// requested ranges are sent, or a more important peer takes it over.
//
// Idle (no upload, no invited user), inviting, serving, or serving while a better
// user is invited. Core thread only; the lock guards the upload and the invited
// user for the user interfaces, which read the slot through UploadSlotInterface.
class UploadSlot : public UploadSlotInterface {
public:
    static constexpr int IDLE_SCORE = -30000;
    static constexpr int PARTNER_SCORE = 30000;
    // An invited peer has this long to send its part request.
    static constexpr int INVITE_LIMIT = 90000;
    // The timer once a new connection to the invited peer is up (15 s left).
    static constexpr int CONNECTED_TIMER = 75000;
    // The timer after "no room for a connection": the next try follows in 60 s.
    static constexpr int NO_ROOM_TIMER = 30000;

    // A slot of that pool (the program's own when null); reported as changed.
    explicit UploadSlot(UploadPool* pool = nullptr);
    // Queues the invited user and the peer served again, at the head of their
    // files' queues.
    ~UploadSlot() override;
    UploadSlot(const UploadSlot&) = delete;
    UploadSlot& operator=(const UploadSlot&) = delete;

    double getSpeed() override;
    bool getUser(UserMeta& out) override;
    const char* getFileName(zq_str& out) override;
    bool getFileHash(UniqueID& out) override;
    int getScore() override { return score; }

    // Invitation time-out, score refresh and the invitation of the next user.
    virtual void tick(int elapsed);
    virtual void setScore(int newScore) { score = newScore; }
    // Milliseconds since the slot invited its user.
    virtual int getInviteTimer() { return inviteTimer; }
    // The running upload, or null.
    virtual Upload* getUpload() { return upload; }
    // The invited user, or null.
    virtual UserMeta* getInvitedUser() { return pending; }
    // Each returns true when the slot took the event.
    virtual bool newPeer(Peer* peer);
    virtual bool peerGone(Peer* peer);
    virtual bool connectFailed(uint32_t ip, uint16_t port);
    virtual bool callbackFailed(uint32_t serverIp, uint32_t clientId);
    // A slot request from the user this slot serves on that connection, or
    // invites: the slot is opened to it again there (ICLT_SLOT_OPEN), and its
    // next part request is served here whatever file it names. False, and
    // nothing sent, when the slot holds neither.
    virtual bool reopenFor(Peer* peer);
    // True when the slot serves or invites that peer and took the part request.
    virtual bool takeRequest(const UniqueID& fileHash, const uint32_t starts[3], const uint32_t ends[3],
                             Peer* peer);

    // Reaches the invited user.
    void connect();
    // Puts a new upload into the slot and sends its first two blocks; false for
    // none. With notify, a peer served until now is told it lost the slot.
    bool install(Upload* newUpload, const uint32_t starts[3], const uint32_t ends[3], bool notify);
    // The upload of a shared file for that connection, or null.
    virtual Upload* createUpload(const UniqueID& fileHash, Peer* peer);
    // Only for the slot's own upload: paused, let go, and the slot reported free.
    void endUpload(Upload* ended);
    // The slot tester's trial: holds or lets go on the running upload.
    virtual void pause();
    virtual void resume();
    void dropPending();
    bool isUser(UserMeta* user);
    // The served peer's name, else the invited user's; false for neither.
    bool getUserName(zq_str& out);

    bool getRetry() const { return retry != 0; }
    UploadPool* getPool();
    UploadPeerLinks* getLinks();

private:
    void changed();

    zq_mutex lock;
    uint8_t retry;
    // The invitation went over a connection that was already open; the peer
    // may have closed it before the invitation arrived.
    bool invitedOpen;
    // The invited user was dialled once more after such a close.
    bool redialed;
    int inviteTimer;
    int score;
    Upload* upload;
    UserMeta* pending;
    UploadPool* pool;
};

// Makes the pool's slots: real slots of the given pool, unless a stand-in
// overrides it.
class UploadSlotFactory {
public:
    explicit UploadSlotFactory(UploadPool* pool = nullptr) : pool(pool) {}
    virtual ~UploadSlotFactory() = default;
    // A new slot holding no reference yet.
    virtual UploadSlot* makeSlot();

private:
    UploadPool* pool;
};
