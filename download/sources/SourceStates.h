#pragma once
#include <cstdint>

#include "download/sources/FileSourceState.h"

// Not asked yet: the next pass may contact the user.
class FSS_Unasked : public FileSourceState {
public:
    explicit FSS_Unasked(FileSource* source) : FileSourceState(source, SS_UNASKED) {}
    bool tryConnect() override;
    bool useOwnConnection() override;
    void peerLost() override {}
    void placeInQueue(Peer* peer, int rank) override;

private:
    // A user asked for a slot a moment ago is still queued there: true when
    // the source went back to its queue without asking again.
    bool backToRecentQueue();
};

// A connection (or a callback) to the user is under way.
class FSS_WaitForConnection : public FileSourceState {
public:
    static constexpr int LIMIT = 240000;
    explicit FSS_WaitForConnection(FileSource* source) : FileSourceState(source, SS_WAIT_CONNECTION) {}
    bool tick(int elapsed) override;
    bool callbackFailed(uint32_t serverIp, uint32_t clientId) override;

private:
    int waited = 0;
};

// The longest a connected source waits for the user's answer to a question
// (its part map): a peer that never answers must not hold the source, its
// connection or a granted slot for ever. Honest peers answer within a second.
constexpr int SOURCE_ANSWER_LIMIT = 30000;

// Connected; the user's part map is awaited before asking for a slot.
class FSS_WaitForChunksBQ : public PeerInterestedFSS {
public:
    static constexpr int LIMIT = SOURCE_ANSWER_LIMIT;
    explicit FSS_WaitForChunksBQ(FileSource* source) : PeerInterestedFSS(source, SS_WAIT_CHUNKS_BQ) {}
    void partMapChanged() override;
    bool noFile(Peer* peer) override;
    // Past the limit the user counts as unreachable for now.
    bool tick(int elapsed) override;

private:
    int waited = 0;
};

// Waiting in the user's upload queue. The connection is held only until a
// while after the first rank arrives on it, so that it may close while the
// source stays queued.
class FSS_OnQueue : public FileSourceState {
public:
    static constexpr uint32_t LIMIT = 900000;
    static constexpr uint32_t VERIFIED_LIMIT = 43200000;
    // How long the connection is still held once ranked. A peer that turns its
    // slots over quickly may offer one right behind the rank; were the
    // connection closed at once, the offer would cross the close and be lost
    // on both sides (the peer counts the user as served, the source waits).
    static constexpr uint32_t HOLD_AFTER_RANK_MS = 10000;
    // How long a connected source waits on a user that keeps no place for it
    // (rank 0: it serves us already, or never queued us) before it asks for
    // its ranges on the connection. Long enough for a rank or a grant that is
    // on its way to arrive first.
    static constexpr uint32_t UNRANKED_WAIT_MS = 5000;
    explicit FSS_OnQueue(FileSource* source);
    ~FSS_OnQueue() override;
    void placeInQueue(Peer* peer, int rank) override;
    void pause() override;
    bool tick(int elapsed) override;
    bool tryConnect() override { return false; }
    void peerLost() override {
        remembered = nullptr;
        ranked = false;
    }

private:
    void letGo();

    uint32_t waited = 0;
    Peer* remembered = nullptr;
    bool ranked = false;
    uint32_t heldSinceRank = 0;
    // Time connected with rank 0.
    uint32_t unranked = 0;
};

// A slot is granted and a fresh part map is awaited.
class FSS_WaitForChunks : public PeerInterestedFSS {
public:
    static constexpr int LIMIT = SOURCE_ANSWER_LIMIT;
    explicit FSS_WaitForChunks(FileSource* source) : PeerInterestedFSS(source, SS_WAIT_CHUNKS) {}
    void cancel() override;
    void shutdown() override { cancel(); }
    void partMapChanged() override;
    bool queued(Peer* peer) override;
    bool noFile(Peer* peer) override;
    // Past the limit the granted slot goes to the other downloads and the user
    // counts as unreachable for now.
    bool tick(int elapsed) override;

private:
    int waited = 0;
};

// The user granted a slot: blocks are requested and received.
class FSS_Transfering : public PeerInterestedFSS {
public:
    static constexpr int IDLE_LIMIT = 360000;
    // The most an unverified user is asked for in one request.
    static constexpr uint32_t UNVERIFIED_LIMIT = 184320;
    static constexpr uint32_t CRUMB_SIZE = 486400;
    // Another source's requests are taken only by a source this much faster,
    // or by any source once they went this long without a block.
    static constexpr double TAKE_OVER_FACTOR = 1.5;
    static constexpr int STALLED_REQUEST_MS = 30000;
    // Requests that brought no block for this long are asked again (those
    // whose bytes are all here dropped, a repeat of the range last sent
    // changed): a peer may have taken them for repeats, or lost them.
    static constexpr int REASK_MS = 30000;

    explicit FSS_Transfering(FileSource* source, int idle = 0);
    ~FSS_Transfering() override;
    void enter() override { requestChunks(); }
    double speed() override;
    int waitingMs() override;
    void requestChunks() override;
    void dataReceived(Peer* peer) override;
    bool uploadAccepted() override;
    void partMapChanged() override { requestChunks(); }
    void noNeededParts() override;
    bool queued(Peer* peer) override;
    bool noFile(Peer* peer) override;
    void peerLost() override;
    void cancel() override;
    void shutdown() override { cancel(); }
    void downloadDone() override { cancel(); }
    void pause() override;
    void diskFull() override { pause(); }
    bool connectFailed(uint32_t ip, uint16_t port) override { (void)ip; (void)port; return false; }
    bool tick(int elapsed) override;
    // A peer that understands partnership is asked while the transfer goes on.
    void askPartner() override;
    int getIdle() const { return idle; }
    // A state that follows another on the same requests goes on with its wait.
    void carryWait(int ms) { waiting = ms; }

protected:
    // The wait of the outstanding requests runs on (capped where it counts).
    void countWait(int elapsed) {
        if (elapsed > 0 && waiting < STALLED_REQUEST_MS) waiting += elapsed;
    }

private:
    // Fills free slot i with a range taken from a slower transferring source.
    bool takeOver(int slot, uint32_t limit);
    // A range for free slot i from the crumb table, never the range the peer
    // sent last as it is (its second half goes back to the table).
    bool pick(int slot, uint32_t limit, uint32_t& start, uint32_t& end);
    // The outstanding requests asked again (see REASK_MS).
    void reask();
    // Drops the requests whose bytes are all here (a peer sends nothing more
    // for them), the others moving to the front; true when one was dropped.
    bool dropCompleteRequests();
    bool holdsRequests();
    int idle;
    // Since the outstanding requests last brought a block (or were made, when
    // none was outstanding).
    int waiting = 0;
    // The last pick found every range this source could send asked of others.
    bool starved = false;
    // Since the requests were last sent or last brought a block.
    int quiet = 0;
};

// Given up; the download deletes the source at its next pass.
class FSS_BadSource : public FileSourceState {
public:
    explicit FSS_BadSource(FileSource* source) : FileSourceState(source, SS_BAD_SOURCE) {}
    bool tick(int elapsed) override { (void)elapsed; return false; }
    double partnerScore() override { return -1.0; }
    void peerLost() override {}
    bool uploadAccepted() override { return false; }
};

// The user was unreachable: a growing wait before the next try.
class FSS_Gone : public FileSourceState {
public:
    static constexpr int MAX_RETRIES = 5;
    explicit FSS_Gone(FileSource* source);
    // The wait after `retries` failures in a row, in ms.
    static uint32_t waitFor(int retries);
    bool tick(int elapsed) override;
    void resetRetries() override;
    void newPeer(Peer* peer) override;
    double partnerScore() override { return -1.0; }
    void peerLost() override {}
    uint32_t getWait() const { return wait; }

private:
    uint32_t waited = 0;
    uint32_t wait;
};

// The user has nothing the download still lacks.
class FSS_NoNeededParts : public FileSourceState {
public:
    explicit FSS_NoNeededParts(FileSource* source) : FileSourceState(source, SS_NO_NEEDED) {}
    bool tick(int elapsed) override;
    void partMapChanged() override;
    void peerLost() override {}
    bool uploadAccepted() override { return false; }
    bool partnerAccepted(Peer* peer) override;
};
