#pragma once
#include <cstdint>

#include "common/bits/BoolArray.h"
#include "common/records/UserMeta.h"
#include "download/sources/CoreSourceContext.h"
#include "download/sources/FileSourceInterface.h"
#include "zqmin/string/zq_str.h"

class Download;
class FileSourceState;
class SourceContext;

// Another client that has (part of) the file of a download: a copy of the
// user's record, its availability map (one bit per crumb), the place it gave us
// in its queue, its connection when there is one, the name it shares the file
// under, the three block requests outstanding with it and the partner
// bookkeeping. What it does lives in its state (FileSourceState); the source
// keeps the data, forwards the events to the state and runs the transitions.
//
// Everything runs on the core thread under the download's lock. The operations
// the states call stay virtual so that the states can be driven by a stand-in.
class FileSource : public FileSourceInterface {
public:
    static constexpr int32_t MAP_FRESH_MS = 900000;
    static constexpr int32_t PARTNER_BACKOFF_MS = 1200000;
    // How many ranges that left the request slots (received, given back,
    // taken over, reset) are still accepted when their blocks arrive: a peer
    // may have sent them, or queued them again, before our new request reached
    // it. The block is written only where data is still missing. A peer that
    // loses and regains its slot quickly releases three at each turn, and a
    // request that crossed such a turn is served from its start by the new
    // upload: the last ten or so requests' worth are kept.
    static constexpr int RELEASED_KEPT = 32;

    // A source of the user for the download, reached on the connection when
    // one is given (else on the user's registered one, if any). Without a
    // context the source works on the download's own.
    FileSource(UserMeta* user, Download* download, Peer* peer, SourceContext* context = nullptr);
    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    // Installs the next state: the old one is deleted first, then the next one's
    // enter runs. The next state is always built before this is called.
    virtual void setState(FileSourceState* next);
    // The user is taken to have every crumb; the map is fresh.
    virtual void assumeFullPartMap();
    // Every request goes back to the download's crumb table.
    virtual void releaseAllRequests();
    // Takes the user's connection as its own (the state is not told): the retry
    // count and the map age start again, the map must be asked for anew, the user
    // record becomes the connection's, and the file name is asked for when unknown.
    virtual void adoptConnection(Peer* peer);
    // The user's connection, or null; no reference is added.
    virtual Peer* getConnection() { return connection; }
    virtual SourceContext* getContext() { return context; }

    virtual bool isMapFresh() { return mapFresh; }
    virtual int getRetryCount() { return retryCount; }
    virtual void setRetryCount(int count) { retryCount = count; }
    virtual void setQueueRank(uint32_t rank) { queueRank = rank; }
    // The user record becomes a copy of this one.
    virtual void setUser(UserMeta* other) { user.assignKept(other); }
    virtual void setRequest(int index, uint32_t start, uint32_t end);
    // Whether [start, end) is the range the connection last sent to its end:
    // an uploader takes a request for exactly that range as a repeat and may
    // skip it, so it is never asked for as it is.
    bool repeatsLastSent(uint32_t start, uint32_t end) const {
        return end != 0 && start == lastSentStart && end == lastSentEnd;
    }

    // The download the source belongs to (the partner manager favours one).
    virtual Download* getDownload() { return download; }
    // Partner bookkeeping: the back-off counter (0 = none; while above 0 it grows
    // with time and returns to 0 past PARTNER_BACKOFF_MS) and the speed the
    // source had when it last stopped being a partner.
    virtual int getPartnerBackoff() { return partnerBackoff; }
    virtual void setPartnerBackoff(int ms) { partnerBackoff = ms; }
    virtual double getLastPartnerSpeed() { return lastPartnerSpeed; }
    virtual void setLastPartnerSpeed(double speed) { lastPartnerSpeed = speed; }

    FileSourceState* getState() { return state; }
    int getMapAge() const { return mapAge; }

    // FileSourceInterface.
    double speed() override;
    int waitingMs() override;
    int getStatus() override;
    const char* getUserName() override { return user.getName(); }
    const char* getRemoteFileName() override { return remoteFileName.c_str()[0] ? remoteFileName.c_str() : nullptr; }
    UserMeta* getUser() override { return &user; }
    int getQueueRank() override { return static_cast<int>(queueRank); }
    BoolArray* getPartMap() override { return &partMap; }
    bool isUser(UserMeta* other) override { return user.isSameUser(other); }
    void pause() override;
    void cancel() override;
    void downloadDone() override;
    void diskFull() override;
    void shutdown() override;
    void resetRetries() override;
    void peerGone(Peer* peer) override;
    bool gotPartMap(Peer* peer, BoolArray* map) override;
    bool partAvailable(Peer* peer, uint32_t crumb) override;
    void newPeer(Peer* peer) override;
    bool queued(Peer* peer) override;
    void placeInQueue(Peer* peer, int rank) override;
    bool noFile(Peer* peer) override;
    bool tryConnect() override;
    bool useOwnConnection() override;
    bool requestHashSet() override;
    void dataReceived(Peer* peer) override;
    bool uploadAccepted(Peer* peer) override;
    void gotFileName(const char* name, Peer* peer) override;
    bool callbackFailed(uint32_t serverIp, uint32_t clientId) override;
    bool connectFailed(uint32_t ip, uint16_t port) override;
    void getRequests(uint32_t starts[3], uint32_t ends[3]) override;
    void requestChunks() override;
    void releaseRequest(int index) override;
    bool acceptBlock(Peer* peer, uint32_t start, uint32_t end) override;
    void rangeReset(uint32_t start, uint32_t end) override;
    double partnerScore() override;
    void askPartner() override;
    void partnerRejected() override;
    bool partnerAccepted(Peer* peer) override;
    bool partnerDeclined(Peer* peer) override;
    bool partnerRequested(Peer* peer) override;
    bool tick(int elapsed) override;

protected:
    // An empty source for stand-ins that override what they use: no download,
    // no state, no effects when it goes.
    FileSource();

private:
    // The map is new: its age starts again and it counts as fresh.
    void markFresh();
    // Request i is dropped from the slots (the caller gave its bytes back);
    // the peer may still send what it had started of it.
    void dropRequest(int index);
    // Used requests move to the front, in their order.
    void compactRequests();
    void rememberReleased(uint32_t start, uint32_t end);
    // Whether a slot other than `except` holds exactly [start, end).
    bool holdsRequest(uint32_t start, uint32_t end, int except);
    void forgetReleased();

    FileSourceState* state = nullptr;
    int32_t mapAge = 0;
    double lastPartnerSpeed = 0.0;
    int32_t partnerBackoff = 0;
    int32_t retryCount = 0;
    UserMeta user;
    BoolArray partMap;
    uint32_t queueRank = 0;
    Peer* connection = nullptr;
    zq_str remoteFileName;
    Download* download = nullptr;
    bool mapFresh = false;
    uint32_t starts[3] = {0, 0, 0};
    uint32_t ends[3] = {0, 0, 0};
    // Ranges that left the slots while the connection stayed, oldest
    // overwritten first; forgotten when the connection changes. An end of 0 is
    // an empty entry.
    uint32_t releasedStarts[RELEASED_KEPT] = {};
    uint32_t releasedEnds[RELEASED_KEPT] = {};
    int releasedNext = 0;
    // The range whose last block the connection sent last (end 0: none yet).
    uint32_t lastSentStart = 0;
    uint32_t lastSentEnd = 0;
    CoreSourceContext ownContext;
    SourceContext* context = nullptr;
};
