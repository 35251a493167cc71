#pragma once
#include <cstdint>
#include <vector>

#include "zqmin/string/zq_str.h"

class BoolArray;
class Download;
class FileList;
class FileMeta;
class Peer;
class UniqueID;
class UserMeta;
class zq_file;

// What the client-to-client messages reach beyond the connection: the
// downloads, the upload pool, the shared files and directories, friends,
// private messages, the partner manager and the network gateway. A connection
// reaches them through one object so that the messages can be driven with
// stand-ins. Each operation answers from the program's own component.
class PeerMessageLinks {
public:
    PeerMessageLinks() = default;
    PeerMessageLinks(const PeerMessageLinks&) = delete;
    PeerMessageLinks& operator=(const PeerMessageLinks&) = delete;
    virtual ~PeerMessageLinks() = default;

    // The download of that file with one reference for the caller, or null.
    virtual Download* findDownload(const UniqueID& fileHash);
    virtual void releaseDownload(Download* download);
    virtual uint32_t downloadSize(Download* download);
    virtual uint32_t crumbCount(Download* download);
    // The download's verified crumbs (or parts); false without a partial file.
    virtual bool verifiedMap(Download* download, bool crumbs, BoolArray& out);
    // A data block (the reader at its start offset). False refuses it: it is
    // written only when its bytes are exactly the range it names and a source
    // of the download asked that connection for the range.
    virtual bool gotData(Download* download, zq_file* in, Peer* peer);
    virtual void noFile(Download* download, Peer* peer);
    virtual void gotPartMap(Download* download, Peer* peer, BoolArray* map);
    virtual void gotFileName(Download* download, const char* name, Peer* peer);
    virtual void setHashSet(Download* download, zq_file* in);
    virtual void setHashSetEx(Download* download, zq_file* in);
    virtual void partnerAccepted(Download* download, Peer* peer);
    virtual void partnerDeclined(Download* download, Peer* peer);
    virtual void newCrumb(Download* download, Peer* peer, uint32_t crumb);
    // The peer becomes a source of our download of that file, if any.
    virtual void addSource(const UniqueID& fileHash, UserMeta* user, Peer* peer);
    // ICLT_SLOT_OPEN (the reference taken for it goes with the call), ICLT_NO_SLOT
    // and ICLT_QUEUE_RANK for every download.
    virtual void openSlot(Peer* peer);
    virtual void noSlot(Peer* peer);
    virtual void queueRank(Peer* peer, int rank);

    virtual void requestParts(zq_file* in, Peer* peer);
    virtual void queueRequest(Peer* peer, const UniqueID& fileHash);
    virtual void dropConnection(Peer* peer);

    // The shared entry of a file (a complete file has a path), or null.
    virtual FileMeta* findShared(const UniqueID& fileHash);
    // "frAllow": 0 everybody may browse, 1 friends, 2 nobody, else no answer.
    virtual int browsePermission();
    virtual bool isFriend(UserMeta* user);
    // The shared directories in share-list order, the pseudo-directory of the
    // shared downloads last.
    virtual void shareDirs(std::vector<zq_str>& out);
    // Copies of the records of one shared directory; false for an unknown one.
    virtual bool dirFiles(const char* directory, FileList& out);

    virtual void setBrowsable(UserMeta* user, int browsable);
    virtual void gotDirList(UserMeta* user, std::vector<zq_str>& names);
    // The list becomes the receiver's.
    virtual void gotFileList(UserMeta* user, const char* directory, FileList* list);
    virtual void sharesNothing(UserMeta* user);
    // False refuses the message.
    virtual bool gotMessage(UserMeta* user, const char* text);
    virtual void messageRefused(UserMeta* user);

    virtual bool acceptPartner(Peer* peer, const UniqueID& fileHash);
    // Opens a lingering connection to the user; the result is not used.
    virtual void connectTo(UserMeta* user);
    // Whether an outgoing peer connection to that address is still being made.
    virtual bool isDialing(uint32_t ip, uint16_t port);
    virtual void gatewaySignal();
    virtual void idMismatch();
};
