#pragma once
#include <cstdint>
#include <functional>

#include "common/list/LL.h"
#include "common/records/UserMeta.h"

class Peer;
class UniqueID;

// One user asked for an upload slot: who (a copy of the record the connection
// carried, with its verified flag), the place the user reported in its queue
// and when the request went out (milliseconds since the core started).
struct SourceRecord {
    UserMeta user;
    uint32_t queueRank = 0;
    uint32_t timeAsked = 0;
};

// The memory of the slot requests made to users. A user is asked at most once
// per REMEMBER_MS whatever the number of downloads and sources that want a slot
// from it: a source that finds a recent record goes straight to the user's
// queue without asking again, or even connecting.
//
// One object for the program; every caller runs on the core thread, so the list
// takes no lock. The removals and the rank report stay virtual for stand-ins.
class SourceList {
public:
    // A record this old or older is forgotten by the search that finds it.
    static constexpr uint32_t REMEMBER_MS = 1200000;

    SourceList();
    SourceList(const SourceList&) = delete;
    SourceList& operator=(const SourceList&) = delete;
    virtual ~SourceList();

    // Sends ICLT_SLOT_REQUEST for the file unless the connection's user was
    // asked recently; the request is remembered.
    void askForSlot(Peer* peer, const UniqueID& fileHash);
    // The user's record when the request is younger than REMEMBER_MS; an older
    // first match is deleted and the result is null.
    SourceRecord* findRecent(UserMeta* user);
    // Whether a record of the user is kept, whatever its age.
    bool holds(UserMeta* user);
    // ICLT_QUEUE_RANK: the user's reported place.
    virtual void setRank(UserMeta* user, int rank);
    SourceRecord* findByHash(const unsigned char userHash[16]);

    // Each forgets the first matching record.
    virtual void removeConnection(Peer* peer);
    void removeUser(UserMeta* user);
    void removeAddress(uint32_t ip, uint16_t port);
    void removeIdServer(uint32_t serverIp, uint32_t clientId);
    void clear();

    int count() { return records.count(); }
    // The clock the records are stamped with; the core's start by default.
    void setClock(std::function<int64_t()> msSinceStart) { now = std::move(msSinceStart); }

private:
    void forget(SourceRecord* record);
    // Forgets the first record that matches.
    void forgetFirst(const std::function<bool(SourceRecord*)>& matches);
    uint32_t stamp();

    LL records;
    std::function<int64_t()> now;
};

extern SourceList g_sourceList;
