// Stand-ins for the partner tests: a connection whose "pr" value and receive
// rate the test sets, a source context that records what the states ask of the
// world, partner-manager links over opaque downloads, and a source with the
// forwarding of the real one.
#pragma once

#include <string>
#include <vector>

#include "common/bits/BoolArray.h"
#include "common/digest/UniqueID.h"
#include "common/records/UserMeta.h"
#include "download/sources/FileSource.h"
#include "download/sources/FileSourceState.h"
#include "download/sources/PartnerManager.h"
#include "download/peer/Peer.h"
#include "download/sources/SourceContext.h"
#include "download/sources/SourceStates.h"

namespace partner_test {

// Both the size of a StubSource's part map and the answer of crumbCount(), which have to agree.
constexpr uint32_t CRUMBS = 40;
constexpr uint16_t PORT = 4662;

// 127.0.0.n, a high ID.
inline uint32_t ipOf(int n) { return 0x0000007Fu | (static_cast<uint32_t>(n) << 24); }

class PartnerPeer : public Peer {
public:
    // Number n gives the peer the same address and port as the user of StubSource n, so the two
    // can be paired by number.
    explicit PartnerPeer(int n, uint32_t prValue = 1) : Peer(ipOf(n), PORT, true) { pr = prValue; }
    // Writes the average directly, so a test can set a speed without any bytes being received.
    void setRate(double rate) { receiveAverage = rate; }
};

// Downloads are opaque here: distinct addresses that are never dereferenced.
inline Download* fakeDownload(int n) { return reinterpret_cast<Download*>(static_cast<uintptr_t>(0x1000 * n)); }

class RecordingLinks : public PartnerLinks {
public:
    struct Entry {
        Download* download;
        UniqueID hash;
    };
    // The order of adding matters: it gives the numbers in the logs. "requested" counts from 0 and
    // the lock entries from 1, so the first download shows up as "requested 0" but as "lock 1".
    std::vector<Entry> downloads;
    std::vector<std::string> log;
    // Goes up when findDownload has a hit and down with releaseDownload, so 0 at the end of a test
    // means that the references taken were given back. A miss takes none and must not be released.
    int references = 0;

    void add(Download* d, int hashByte) {
        UniqueID hash;
        hash.bytes()[0] = static_cast<unsigned char>(hashByte);
        downloads.push_back({d, hash});
    }
    // Builds a hash the same way as add(), so a test can look up a download by its byte alone.
    static UniqueID hashOf(int hashByte) {
        UniqueID hash;
        hash.bytes()[0] = static_cast<unsigned char>(hashByte);
        return hash;
    }
    Download* findDownload(const UniqueID& hash) override {
        for (Entry& e : downloads)
            if (e.hash == hash) {
                references++;
                return e.download;
            }
        return nullptr;
    }
    void releaseDownload(Download*) override { references--; }
    // The first entry with this address decides; a download that was never added is the file of no
    // hash.
    bool isFileOf(Download* d, const UniqueID& hash) override {
        for (Entry& e : downloads)
            if (e.download == d) return e.hash == hash;
        return false;
    }
    void partnerRequested(Download* d, Peer*) override {
        // A download that was never added leaves no entry.
        for (size_t i = 0; i < downloads.size(); i++)
            if (downloads[i].download == d) log.push_back("requested " + std::to_string(i));
    }
    const char* downloadName(Download*) override { return "file.bin"; }
    // The top byte of the client id is the number given to ipOf: ipOf(3) is 0x0300007F, which
    // shifted right by 24 gives 3, logged as "drop 3".
    void dropFrontUser(UserMeta* user) override { log.push_back("drop " + std::to_string(user->clientId >> 24)); }
    // The download locks taken and given back, by download number.
    std::vector<std::string> locks;
    // An unknown download gives "?", so a lock on a wrong pointer shows in the list instead of
    // being lost.
    std::string numberOf(Download* d) {
        for (size_t i = 0; i < downloads.size(); i++)
            if (downloads[i].download == d) return std::to_string(i + 1);
        return "?";
    }
    void lockDownload(Download* d) override { locks.push_back("lock " + numberOf(d)); }
    void unlockDownload(Download* d) override { locks.push_back("unlock " + numberOf(d)); }
};

class RecordingContext : public SourceContext {
public:
    // What the states asked for, in order. Calls that have a counter or a fixed answer instead
    // leave no entry.
    std::vector<std::string> log;
    PartnerManager* manager = nullptr;
    // The result, existing, setRequestedSent and wanted fields are answers the test sets before it
    // drives a source; they hold until changed.
    ConnectResult result = CONNECT_STARTED;
    Peer* existing = nullptr;
    bool setRequestedSent = true;
    bool wanted = true;
    // The sum of all deltas, so it is back at 0 once each change has been undone. The transferring
    // counter works the same way for started and ended transfers.
    int weight = 0;
    int transferring = 0;
    std::vector<Peer*> offers;

    void note(const std::string& what) { log.push_back(what); }
    // Compares whole entries: "request" does not match "requestParts".
    bool has(const std::string& what) const {
        for (const std::string& entry : log)
            if (entry == what) return true;
        return false;
    }
    // Releases each peer that offerSlot kept. The list is emptied afterwards so that a second call
    // can't release a peer twice.
    void settleOffers() {
        for (Peer* peer : offers) peer->release("test");
        offers.clear();
    }

    void askForSlot(Peer*) override { note("askForSlot"); }
    void removeUser(UserMeta*) override { note("removeUser"); }
    void removeConnection(Peer*) override { note("removeConnection"); }
    void removeAddress(uint32_t, uint16_t) override { note("removeAddress"); }
    void removeIdServer(uint32_t, uint32_t) override { note("removeIdServer"); }
    bool findRecent(UserMeta*, UserMeta&, int&) override { return false; }
    bool roomToConnect() override { return true; }
    void noteConnectStart() override {}
    // The out pointer is set on every call, to null unless the result is CONNECT_ALREADY. For that
    // result the test has to set existing first.
    ConnectResult connectToUser(UserMeta*, Peer** out) override {
        note("connect");
        *out = result == CONNECT_ALREADY ? existing : nullptr;
        return result;
    }
    void transferStarted() override { transferring++; }
    void transferEnded() override { transferring--; }
    void offerSlot(Peer* peer) override {
        note("offerSlot");
        offers.push_back(peer);
    }
    bool sendSetRequestedFile(Peer*) override {
        note("setRequestedFile");
        return setRequestedSent;
    }
    void sendRequestParts(Peer*, const uint32_t*, const uint32_t*) override { note("requestParts"); }
    bool isWanted(BoolArray*) override { return wanted; }
    // There is always something to fetch, so that transfers go on.
    bool pickRange(BoolArray*, int slot, uint32_t, uint32_t& start, uint32_t& end) override {
        // Slot 0 gets 0 to 1000 and slot 2 gets 2000 to 3000, so different slots never overlap.
        // The same slot gets the same range every time, whatever was fetched before.
        start = static_cast<uint32_t>(slot) * 1000;
        end = start + 1000;
        return true;
    }
    bool gapOverlaps(uint32_t, uint32_t) override { return true; }
    std::vector<FileSourceInterface*> sources() override { return {}; }
    void sendAskPartner(Peer*) override { note("askPartner"); }
    void sendRequestFileName(Peer*) override { note("requestFileName"); }
    void changeWeight(BoolArray*, int delta) override { weight += delta; }
    PartnerManager* partners() override { return manager; }
    void changeCrumbs(BoolArray*, BoolArray*, int) override {}
    void refreshRange(uint32_t, uint32_t) override {}
    uint32_t crumbCount() override { return CRUMBS; }
    void mapChanged() override {}
    void sendHashSetRequest(Peer*) override {}
};

// A source with the forwarding and transitions of the real one.
class StubSource : public FileSource {
public:
    StubSource(RecordingContext* context, int n, Download* download)
        : context(context), download(download), map(CRUMBS) {
        user.clientId = ipOf(n);
        user.port = PORT;
        // Assigned directly and not through setState, so enter() does not run while the source is
        // still being built.
        state = new FSS_Unasked(this);
    }
    ~StubSource() override {
        // The manager must forget this source before its memory goes. The context, and the manager
        // if one is set, therefore have to outlive every source made with them.
        if (context->manager) context->manager->removePartner(this);
        delete state;
    }

    // Puts the source in a state with its entry, as a transition does.
    void enterState(FileSourceState* next) { setState(next); }
    FileSourceState* getState() { return state; }
    int status() { return state->getStatus(); }
    // Gives the source a connection without telling its state and without making the part map
    // stale, unlike newPeer. A test uses it to set the scene before entering a state.
    void connect(Peer* peer) {
        connection = peer;
        user.assign(peer->getUser());
    }

    // The old state is deleted first, often while one of its own methods is still on the stack, so
    // a state must not touch its members after calling this. The next state has to be a new
    // object, never the current one. It is stored before enter() runs, so that enter() may itself
    // change state again.
    void setState(FileSourceState* next) override {
        delete state;
        state = next;
        next->enter();
    }
    void assumeFullPartMap() override {
        map.setAll(true);
        fresh = true;
        context->note("assumeFull");
    }
    void releaseAllRequests() override {}
    Peer* getConnection() override { return connection; }
    SourceContext* getContext() override { return context; }
    bool isMapFresh() override { return fresh; }
    int getRetryCount() override { return retries; }
    void setRetryCount(int count) override { retries = count; }
    void setQueueRank(uint32_t) override {}
    void setUser(UserMeta* other) override { user.assign(other); }
    void setRequest(int, uint32_t, uint32_t) override {}
    Download* getDownload() override { return download; }
    int getPartnerBackoff() override { return backoff; }
    void setPartnerBackoff(int ms) override { backoff = ms; }
    double getLastPartnerSpeed() override { return partnerSpeed; }
    void setLastPartnerSpeed(double speed) override { partnerSpeed = speed; }

    // A negative fixedSpeed leaves the answer to the state. 0.0 counts as a set speed, so a test
    // can model a source that stands still.
    double speed() override { return fixedSpeed >= 0.0 ? fixedSpeed : state->speed(); }
    int getStatus() override { return state->getStatus(); }
    const char* getUserName() override { return name.c_str(); }
    // An empty name is reported as null, meaning that none is known yet.
    const char* getRemoteFileName() override { return remoteName.empty() ? nullptr : remoteName.c_str(); }
    UserMeta* getUser() override { return &user; }
    BoolArray* getPartMap() override { return &map; }
    void pause() override { state->pause(); }
    void cancel() override { state->cancel(); }
    void downloadDone() override { state->downloadDone(); }
    void diskFull() override { state->diskFull(); }
    void shutdown() override { state->shutdown(); }
    void peerGone(Peer* peer) override {
        // Word of a peer other than the current one is ignored, so a late report about an old
        // connection can't end the new one.
        if (!peer || peer != connection) return;
        // The state is told while the connection is still set, so it can reach the lost peer; the
        // pointer is cleared after that.
        state->peerLost();
        connection = nullptr;
    }
    void newPeer(Peer* peer) override {
        // A connected source passes on its own peer and ignores any other. Without a connection, a
        // peer is taken only if it belongs to this user, and it is adopted before the state hears
        // of it, so that the state finds the connection in place.
        if (connection) {
            if (peer == connection) state->newPeer(peer);
            return;
        }
        if (!peer || !peer->isUser(&user)) return;
        adoptConnection(peer);
        state->newPeer(peer);
    }
    void adoptConnection(Peer* peer) override {
        connection = peer;
        // The map came over the earlier connection, so it no longer counts as fresh until it is
        // filled again.
        fresh = false;
        user.assign(peer->getUser());
    }
    bool queued(Peer* peer) override { return state->queued(peer); }
    bool noFile(Peer* peer) override { return state->noFile(peer); }
    // Another peer's acceptance is refused here without asking the state, which is not given the
    // peer and could not tell. The answers above hand the peer on instead.
    bool uploadAccepted(Peer* peer) override { return peer == connection && state->uploadAccepted(); }
    bool callbackFailed(uint32_t serverIp, uint32_t clientId) override {
        return state->callbackFailed(serverIp, clientId);
    }
    double partnerScore() override { return state->partnerScore(); }
    void askPartner() override { state->askPartner(); }
    void partnerRejected() override {
        // Counted and traced before the state reacts. With trace pointing at the locks list of
        // RecordingLinks, a test can see whether a rejection fell between a "lock" and its
        // "unlock".
        rejections++;
        if (trace) trace->push_back("rejected " + std::to_string(user.clientId >> 24));
        state->partnerRejected();
    }
    bool partnerAccepted(Peer* peer) override { return state->partnerAccepted(peer); }
    bool partnerDeclined(Peer* peer) override { return state->partnerDeclined(peer); }
    bool partnerRequested(Peer* peer) override { return state->partnerRequested(peer); }
    // The back-off and map age run as in the real source.
    bool tick(int elapsed) override {
        // 0 means no back-off. Any positive value counts up and falls to 0 once past 1200000, so a
        // higher start means a shorter wait: from 1190000, a tick of 10000 reaches 1200000 and
        // still holds, and the next one clears it. This runs before the state's tick, which sees
        // the new value.
        if (backoff > 0) {
            backoff += elapsed;
            if (backoff > 1200000) backoff = 0;
        }
        return state->tick(elapsed);
    }

    RecordingContext* context;
    // May be a made-up address from fakeDownload, so it is handed out and compared but never
    // followed.
    Download* download;
    FileSourceState* state = nullptr;
    UserMeta user;
    BoolArray map;
    bool fresh = false;
    int retries = 0;
    int backoff = 0;
    double partnerSpeed = 0.0;
    double fixedSpeed = -1.0;
    int rejections = 0;
    // Where rejections are written beside the download locks, when set.
    std::vector<std::string>* trace = nullptr;
    std::string name = "user";
    std::string remoteName;
    Peer* connection = nullptr;
};

}  // namespace partner_test
