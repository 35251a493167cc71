#pragma once

#include "download/sources/SourceStates.h"

// The states of a source whose user is being asked to partner, is on trial or
// is a partner. Each holds a partner place while `registered` is set and frees it
// when it ends; a transition that hands the place on to the next state clears
// the flag first.

// Asking the user to partner while no slot is granted.
class FSS_AskingPartner : public PeerInterestedFSS {
public:
    // How long an answer is awaited on a connection, and a connection at all.
    static constexpr int ANSWER_LIMIT = 60000;
    static constexpr int CONNECT_LIMIT = 240000;

    explicit FSS_AskingPartner(FileSource* source);
    ~FSS_AskingPartner() override;
    void newPeer(Peer* peer) override;
    bool partnerAccepted(Peer* peer) override;
    bool partnerDeclined(Peer* peer) override;
    void partnerRejected() override;
    bool uploadAccepted() override;
    bool tick(int elapsed) override;
    void pause() override;
    void peerLost() override;
    bool callbackFailed(uint32_t serverIp, uint32_t clientId) override;
    // The asking goes on until its time limit even when nothing is wanted.
    void noNeededParts() override {}
    void askPartner() override {}
    double partnerScore() override { return -1.0; }

private:
    bool registered;
    int waited = 0;
};

// Asking the user to partner while its slot is granted: transferring goes on.
class FSS_TransferingAskingPartner : public FSS_Transfering {
public:
    static constexpr int ANSWER_LIMIT = 60000;

    FSS_TransferingAskingPartner(FileSource* source, int idle);
    ~FSS_TransferingAskingPartner() override;
    bool tick(int elapsed) override;
    bool partnerAccepted(Peer* peer) override;
    bool partnerRequested(Peer* peer) override;
    bool partnerDeclined(Peer* peer) override;
    void partnerRejected() override;
    bool queued(Peer* peer) override;
    void noNeededParts() override;
    void pause() override;
    void peerLost() override;
    void askPartner() override {}
    double partnerScore() override { return -1.0; }

private:
    bool registered;
    int waited = 0;
};

// An established partner: its map weighs 10 in the download's availability
// counts and it has no idle limit.
class FSS_Partner : public FSS_Transfering {
public:
    static constexpr int WEIGHT = 10;

    explicit FSS_Partner(FileSource* source);
    ~FSS_Partner() override;
    void enter() override;
    int availabilityWeight() override { return WEIGHT; }
    bool tick(int elapsed) override {
        (void)elapsed;
        return true;
    }
    void noNeededParts() override;
    bool noFile(Peer* peer) override {
        (void)peer;
        return false;
    }
    void partnerRejected() override;
    bool partnerRequested(Peer* peer) override;
    void pause() override;
    void peerLost() override;
    void askPartner() override {}
    double partnerScore() override { return -1.0; }

protected:
    bool registered;

private:
    // The extra weight is in the counts (added by enter).
    bool weighted = false;
};

// A partner on trial: after TRIAL ms it stays only when the partner manager
// keeps it.
class FSS_TestPartner : public FSS_Partner {
public:
    static constexpr int TRIAL = 60000;

    explicit FSS_TestPartner(FileSource* source);
    bool tick(int elapsed) override;
    int getTrialTime() const { return trial; }

private:
    int trial = 0;
};
