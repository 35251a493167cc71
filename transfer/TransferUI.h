#pragma once
#include <cstdint>

#include "common/thread/PublishedPointer.h"
#include "download/DownloadEvents.h"

class Download;
class FileMeta;
class LLsafe;
class MessageSession;
class UploadSlot;
class UserMeta;

// The transfer side's event interface: downloads, upload slots, friends and
// browsing, hashing, shared files and private messages. Reporters never wait for
// an answer (except getDownloadList); the arguments stay theirs, so an
// implementation that keeps one copies it. Every event is ignored unless an
// implementation overrides it.
class TransferUI : public DownloadEvents {
public:
    // The peer door cannot listen: two lines naming the door port.
    virtual void doorFailed();
    virtual void uploadSlotRemoved(UploadSlot* slot) { (void)slot; }
    virtual void uploadSlotChanged(UploadSlot* slot) { (void)slot; }
    virtual void friendsChanged() {}
    virtual void peerConnected(UserMeta* user) { (void)user; }
    virtual void peerDisconnected(UserMeta* user, uint64_t received, uint64_t sent) {
        (void)user;
        (void)received;
        (void)sent;
    }
    virtual void friendFilesArrived(UserMeta* user, const char* directory) {
        (void)user;
        (void)directory;
    }
    virtual void friendDirsArrived(UserMeta* user) { (void)user; }
    virtual void spareEvent() {}
    // The file being hashed, or message text 26 when hashing ends.
    virtual void hashStatus(const char* text) { (void)text; }
    virtual void hashingDone() {}
    virtual void sharedFileChanged(FileMeta* file) { (void)file; }
    virtual void sharedFileRemoved(FileMeta* file) { (void)file; }
    virtual void privateMessage(MessageSession* session, const char* text) {
        (void)session;
        (void)text;
    }
    virtual void sessionChanged(MessageSession* session) { (void)session; }
    // The locked list of downloads, or null.
    virtual LLsafe* getDownloadList() { return nullptr; }

protected:
    ~TransferUI() {}
    // The two lines of doorFailed for a given port.
    static void reportDoorFailed(int port);
};

extern PublishedPointer<TransferUI> g_transferUI;
