#pragma once
#include <cstdint>

class FileSource;
class Peer;

// What a source is doing, shown as message text 78 + code.
enum SourceStatus {
    SS_UNASKED = 0,
    SS_WAIT_CONNECTION = 1,
    SS_WAIT_CHUNKS_BQ = 2,
    SS_ON_QUEUE = 3,
    SS_WAIT_CHUNKS = 4,
    SS_TRANSFERRING = 5,
    SS_BAD_SOURCE = 6,
    SS_GONE = 7,
    SS_NO_NEEDED = 8,
    SS_ASKING_PARTNER = 9,
    SS_PARTNER = 10,
};

// The behaviour of a source in one state. The source forwards its events here;
// a state changes itself through FileSource::setState, which deletes it, so after
// a transition an operation touches only locals, never its own members.
// Everything runs on the core thread under the download's lock.
class FileSourceState {
public:
    FileSourceState(FileSource* source, int status) : source(source), status(status) {}
    FileSourceState(const FileSourceState&) = delete;
    FileSourceState& operator=(const FileSourceState&) = delete;
    virtual ~FileSourceState() {}

    // The numbered message text that shows status 0; the others follow it.
    static constexpr int FIRST_STATUS_TEXT = 78;

    int getStatus() const { return status; }
    int statusText() const { return FIRST_STATUS_TEXT + status; }

    // The weight of the source's map in the download's availability counts.
    virtual int availabilityWeight() { return 1; }
    virtual double speed() { return 0.0; }
    virtual int waitingMs() { return 0; }
    virtual void enter();
    virtual void noNeededParts();
    virtual void pause() {}
    virtual void cancel();
    virtual void diskFull() { pause(); }
    virtual void downloadDone() { cancel(); }
    virtual void shutdown() {}
    virtual void resetRetries();
    virtual bool tryConnect() { return false; }
    virtual bool useOwnConnection() { return false; }
    virtual void requestChunks() {}
    virtual void refPeer(Peer* peer) { (void)peer; }
    virtual void newPeer(Peer* peer);
    virtual bool uploadAccepted();
    virtual void partMapChanged() {}
    virtual bool queued(Peer* peer) { (void)peer; return false; }
    virtual void peerLost();
    virtual void dataReceived(Peer* peer) { (void)peer; }
    virtual bool noFile(Peer* peer) { (void)peer; return false; }
    virtual void placeInQueue(Peer* peer, int rank);
    virtual bool callbackFailed(uint32_t serverIp, uint32_t clientId) { (void)serverIp; (void)clientId; return false; }
    virtual bool connectFailed(uint32_t ip, uint16_t port);
    // False makes the download delete the source.
    virtual bool tick(int elapsed) { (void)elapsed; return true; }
    // Partnership: the highest download asks the candidate with the best score;
    // only a peer whose hello says "pr" 1 is asked.
    static constexpr double NEW_PARTNER_SCORE = 100.0;
    virtual void askPartner();
    // -1.0 for a source that must not be asked (backing off, or having the whole
    // file, which starts a back-off); else its last partner speed, or
    // NEW_PARTNER_SCORE for one that never partnered.
    virtual double partnerScore();
    virtual void partnerRejected() {}
    virtual bool partnerAccepted(Peer* peer) { (void)peer; return false; }
    virtual bool partnerDeclined(Peer* peer) { (void)peer; return false; }
    // The user asked us and the partner manager agreed: a partner on trial.
    virtual bool partnerRequested(Peer* peer);

protected:
    // The map has a crumb the download lacks: ask for a slot and queue; else the
    // user has nothing for us.
    void queueIfWanted(Peer* peer);
    // Hands the user's granted slot to the other downloads. The reference the
    // offer carries must already be taken (see takeOfferRef).
    static void offerSlot(FileSource* source, Peer* peer);
    static Peer* takeOfferRef(FileSource* source, const char* label);

    FileSource* source;
    int status;
};

// The base of the states that need the connection: while one exists it holds one
// reference on the source's connection.
class PeerInterestedFSS : public FileSourceState {
public:
    PeerInterestedFSS(FileSource* source, int status);
    ~PeerInterestedFSS() override;
    void refPeer(Peer* peer) override;
    void newPeer(Peer* peer) override;

private:
    void hold(Peer* peer, const char* label);
    Peer* held = nullptr;
};
