#pragma once
#include <cstdint>

#include "common/list/LL.h"
#include "common/records/FileList.h"
#include "common/thread/FileSaver.h"
#include "download/peer/ShareDirectories.h"
#include "transfer/KnownFiles.h"
#include "transfer/ShareList.h"
#include "transfer/UploadQueue.h"

class FileMeta;
class TransferUI;
class UniqueID;
struct zq_proxy_settings;

// The facade of the transfer side: starts and stops its parts in a fixed
// order, loads and saves their files ("known.met", "share.dat", "friend.met",
// "uploadq.dat" and the transfer options), owns the known files (every file
// this client has hashed) and the shared files, opens the listening door for
// other clients and carries the operations that change shared files, their
// upload priority and their upload counters.
//
// start and stop run on the main thread, stop after the core thread has
// stopped; the rest runs on the core thread, apart from the hash thread's own
// writes of "known.met", its MSG_SHARED_ADD messages and the end of its walk
// of a directory tree (a save of "share.dat" and requestRescan). The core
// thread's saves of "share.dat"
// and "uploadq.dat" are written by the saver, never by the core thread; the
// saves at shut-down are written directly. The known and shared
// lists lock per operation; a change to a listed record's tags holds the
// list's lock so the hash thread never copies a record half changed.
class TransferGateway : public ShareDirectories {
public:
    static constexpr int LOAD_LISTEN_TIMEOUT = 500;
    static constexpr int MESSAGE_LISTEN_TIMEOUT = 1000;
    // Records larger than this decide whether "known.met" is of the current kind.
    static constexpr uint32_t OLD_KNOWN_LIMIT = 486400;

    TransferGateway();
    TransferGateway(const TransferGateway&) = delete;
    TransferGateway& operator=(const TransferGateway&) = delete;
    virtual ~TransferGateway();

    void setUI(TransferUI* ui);
    void start();
    void load();
    void save();
    void stop();

    FileList* getSharedFiles() { return &shared; }
    KnownFiles* getKnownFiles() { return &known; }
    ShareList* getShareList() { return &shareList; }
    UploadQueue* getUploadQueue() { return &uploadQueue; }
    // Writes the transfer side's files for the core and hash threads.
    FileSaver* getSaver() { return &saver; }
    // The source protocols (ProtocolInterface pointers, owned).
    LL* getProtocols() { return &protocols; }

    // Takes the list of zq_str paths (the caller keeps it and its strings);
    // "share.dat" is written by the saver. Core thread only: the directories
    // it replaces take their file lists with them.
    void setShareDirs(LL* paths);
    void requestRescan();
    void rescan();
    // Appends new zq_str copies of the shared directory paths.
    void listShareDirs(LL* out);
    FileList* getDirFiles(const char* directory);
    // Takes ownership of the record.
    void addShared(FileMeta* record);
    void removeShared(FileMeta* record);
    // The shared file at path changed on disk since it was hashed: when the
    // record of that hash is this file's, it is taken out of the shared list
    // (with one line) and the file is hashed again.
    void sharedFileChanged(const UniqueID& fileHash, const char* path);
    void setPriority(const UniqueID& fileHash, int priority);
    void addSent(const UniqueID& fileHash, uint64_t bytes);
    void openDoor(const zq_proxy_settings* settings, int timeout);
    // Takes the peer door out of the socket pool and forgets it.
    void closeDoor();

    // Reads "known.met" into the list; a list whose first record above
    // OLD_KNOWN_LIMIT bytes lacks crumb hashes is dropped ("Old known.met").
    // A record whose part hashes are missing or wrong is dropped alone.
    // keptInPlace (when given) is set when a damaged file could not be kept aside.
    static void loadKnownFiles(KnownFiles* list, const char* path, bool* keptInPlace = nullptr);
    // Reads "friend.met" into the friend list; an error that escapes the
    // reader empties the list.
    static void loadFriends(const char* path);

private:
    // What the upload queue reads of the sharing side.
    class QueueSharing : public UploadQueueSharing {
    public:
        explicit QueueSharing(TransferGateway* owner) : gateway(owner) {}
        FileList* sharedFiles() override;
        bool hashingDone() override;

    private:
        TransferGateway* gateway;
    };

    FileSaver saver;
    KnownFiles known;
    // A damaged known.met that could not be kept aside stays as it is: never saved over.
    bool knownKeptInPlace = false;
    FileList shared;
    ShareList shareList;
    LL protocols;
    UploadQueue uploadQueue;
    QueueSharing queueSharing;
    // Whether the peer door joined the socket pool (the pool deletes it then).
    bool doorInPool = false;
    // Nothing is saved before the settings were loaded: saving the empty
    // lists and default options would wipe the files of the last run.
    bool loaded = false;
};

extern TransferGateway g_transferGateway;
