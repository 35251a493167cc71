#pragma once

class Download;
class FileSource;
class Peer;
class UniqueID;
class UserMeta;

// What the partner manager asks of the downloads and the upload queue, which it
// does not own. CorePartnerLinks gives the answers of the running client.
class PartnerLinks {
public:
    // The download of that file with a reference taken, or null.
    virtual Download* findDownload(const UniqueID& fileHash) = 0;
    virtual void releaseDownload(Download* download) = 0;
    virtual bool isFileOf(Download* download, const UniqueID& fileHash) = 0;
    // The asker becomes (or stays) a source of the download and its source is
    // told that it is asked to partner.
    virtual void partnerRequested(Download* download, Peer* peer) = 0;
    // The download's file name, or null.
    virtual const char* downloadName(Download* download) = 0;
    // The user leaves the front list of the upload queue.
    virtual void dropFrontUser(UserMeta* user) = 0;
    // The download's lock, held while a source of it is changed.
    virtual void lockDownload(Download* download) { (void)download; }
    virtual void unlockDownload(Download* download) { (void)download; }

protected:
    ~PartnerLinks() {}
};

class CorePartnerLinks : public PartnerLinks {
public:
    Download* findDownload(const UniqueID& fileHash) override;
    void releaseDownload(Download* download) override;
    bool isFileOf(Download* download, const UniqueID& fileHash) override;
    void partnerRequested(Download* download, Peer* peer) override;
    const char* downloadName(Download* download) override;
    void dropFrontUser(UserMeta* user) override;
    void lockDownload(Download* download) override;
    void unlockDownload(Download* download) override;
};

// The four partner places of the client. A place holds a download source whose
// user is being asked to partner, is on trial or is a partner; its connection is
// kept open while it holds the place. The download of highest priority recruits
// while fewer than four places serve it, and a partner of another download gives
// way to it. Core thread only, no lock of its own; a source of another download
// than the caller's is told of its lost place under that download's lock.
class PartnerManager {
public:
    static constexpr int PLACES = 4;
    // Higher than any rank a partner reaches: the search for the slowest starts here.
    static constexpr double RANK_BOUND = 10000.0;

    PartnerManager() : links(&coreLinks) {}
    PartnerManager(const PartnerManager&) = delete;
    PartnerManager& operator=(const PartnerManager&) = delete;
    virtual ~PartnerManager() {}

    // Null restores the running client's answers.
    void setLinks(PartnerLinks* l) { links = l ? l : &coreLinks; }

    // The one highest download, or null when there is none.
    virtual void setHighest(Download* download);
    bool hasRoom() const { return count < PLACES; }
    // The answer to a peer that asks us to partner for that file.
    bool acceptRequest(Peer* peer, const UniqueID& fileHash);
    void addPartner(FileSource* source);
    void removePartner(FileSource* source);
    // The upload side lost the connection: its partner is rejected.
    void removeByConnection(Peer* peer);
    // After a trial partner was kept: the slowest partner of a full house goes.
    // The caller is the kept source, whose download's lock is held (or null).
    void evictLowest(FileSource* caller = nullptr);
    // At the end of a trial: whether the source may stay a partner.
    bool mayReplace(FileSource* source);
    double getRank(FileSource* source);
    bool isPartnerConnection(Peer* peer);
    // The console listing.
    void print();

    Download* getHighest() const { return highest; }
    int getCount() const { return count; }
    FileSource* getPlace(int i) const { return i >= 0 && i < PLACES ? places[i] : nullptr; }

private:
    bool servesHighest(FileSource* source);
    int occupied() const;
    // Empties place i (its connection is no longer kept); the source stays
    // untouched. Returns the source that held it.
    FileSource* vacate(int i);
    // Puts the source into the empty place i.
    void occupy(int i, FileSource* source);
    // Tells a source that it lost its place, under its download's lock unless
    // that is `held`, the download whose lock the caller already holds.
    void reject(FileSource* source, Download* held);

    Download* highest = nullptr;
    FileSource* places[PLACES] = {nullptr, nullptr, nullptr, nullptr};
    int count = 0;
    CorePartnerLinks coreLinks;
    PartnerLinks* links;
};

extern PartnerManager g_partnerManager;
