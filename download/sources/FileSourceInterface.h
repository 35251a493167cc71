#pragma once
#include <cstdint>

class BoolArray;
class Peer;
class UserMeta;

// One source of a download as the download, its states and the download pool see
// it: a client that has (part of) the file, or a source of another kind. The
// boolean results of the connection events say that this source took the event;
// the download offers such an event to its sources in list order until one does.
//
// The defaults are the answers of a source kind that does not handle an event.
// The kinds: FileSource (another client) and OtherFileSource (a source of
// another protocol, such as a web server).
class FileSourceInterface {
public:
    virtual ~FileSourceInterface() {}

    // Bytes per millisecond.
    virtual double speed() = 0;
    // How long the outstanding block requests have gone without a block, in
    // milliseconds; 0 with none outstanding.
    virtual int waitingMs() { return 0; }
    // The state's status code (see FileSourceState).
    virtual int getStatus() { return 0; }
    virtual const char* getUserName() { return nullptr; }
    virtual const char* getRemoteFileName() { return nullptr; }
    virtual UserMeta* getUser() { return nullptr; }
    virtual int getQueueRank() { return 0; }
    virtual BoolArray* getPartMap() { return nullptr; }
    virtual bool matchesText(const char* text) { (void)text; return false; }
    virtual bool isUser(UserMeta* user) { (void)user; return false; }

    virtual void pause() = 0;
    virtual void cancel() = 0;
    virtual void downloadDone() = 0;
    virtual void diskFull() = 0;
    virtual void shutdown() = 0;
    virtual void resetRetries() {}

    virtual void peerGone(Peer* peer) { (void)peer; }
    virtual bool gotPartMap(Peer* peer, BoolArray* map) { (void)peer; (void)map; return false; }
    virtual bool partAvailable(Peer* peer, uint32_t crumb) { (void)peer; (void)crumb; return false; }
    virtual void newPeer(Peer* peer) { (void)peer; }
    virtual bool queued(Peer* peer) { (void)peer; return false; }
    virtual void placeInQueue(Peer* peer, int rank) { (void)peer; (void)rank; }
    virtual bool noFile(Peer* peer) { (void)peer; return false; }
    virtual bool tryConnect() { return false; }
    // A source whose user is connected to us already goes on with that
    // connection at once: it opens none, so it does not wait for the pool's
    // connection gate. True when it went on.
    virtual bool useOwnConnection() { return false; }
    virtual bool requestHashSet() { return false; }
    virtual void dataReceived(Peer* peer) { (void)peer; }
    virtual bool uploadAccepted(Peer* peer) { (void)peer; return false; }
    virtual void gotFileName(const char* name, Peer* peer) { (void)name; (void)peer; }
    virtual bool callbackFailed(uint32_t serverIp, uint32_t clientId) { (void)serverIp; (void)clientId; return false; }
    virtual bool connectFailed(uint32_t ip, uint16_t port) { (void)ip; (void)port; return false; }
    // The three outstanding block requests [start, end); a free slot has end 0.
    virtual void getRequests(uint32_t starts[3], uint32_t ends[3]) {
        for (int i = 0; i < 3; i++) starts[i] = ends[i] = 0;
    }
    virtual void requestChunks() {}
    virtual void releaseRequest(int index) { (void)index; }
    // A data block [start, end) arrived on the connection: true only when this
    // source asked that connection (now or lately) for a range that holds the
    // whole block. Blocks nobody asked for are not written.
    virtual bool acceptBlock(Peer* peer, uint32_t start, uint32_t end) {
        (void)peer;
        (void)start;
        (void)end;
        return false;
    }
    // The bytes [start, end) failed their check and are missing again (the
    // crumb table already holds them whole): every request that overlaps them
    // is dropped and the free slots are asked for at once.
    virtual void rangeReset(uint32_t start, uint32_t end) {
        (void)start;
        (void)end;
    }
    virtual double partnerScore() { return -1.0; }
    virtual void askPartner() {}
    virtual void partnerRejected() {}
    virtual bool partnerAccepted(Peer* peer) { (void)peer; return false; }
    virtual bool partnerDeclined(Peer* peer) { (void)peer; return false; }
    virtual bool partnerRequested(Peer* peer) { (void)peer; return false; }
    // False asks the download to delete the source.
    virtual bool tick(int elapsed) { (void)elapsed; return true; }
};
