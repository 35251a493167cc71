#pragma once
#include <cstdint>
#include <vector>

#include "download/peer/ClientPool.h"

class BoolArray;
class FileSourceInterface;
class PartnerManager;
class Peer;
class UserMeta;

// Everything outside its own source that a source state acts on: the memory of
// slot requests, the connection gate, the download's crumb table and partial
// file, the messages sent to the peer and the slot offer to the other downloads.
// One context serves the sources of one download.
//
// CoreSourceContext answers everything but the download's choice of ranges and
// its partial file (isWanted, pickRange, gapOverlaps, sources), which the
// download supplies.
class SourceContext {
public:
    // The slot-request memory.
    virtual void askForSlot(Peer* peer) = 0;
    virtual void removeUser(UserMeta* user) = 0;
    virtual void removeConnection(Peer* peer) = 0;
    virtual void removeAddress(uint32_t ip, uint16_t port) = 0;
    virtual void removeIdServer(uint32_t serverIp, uint32_t clientId) = 0;
    // A request to the user within the last 1,199,999 ms: its record and rank.
    virtual bool findRecent(UserMeta* user, UserMeta& record, int& rank) = 0;
    // Whether the memory still holds a request to the user, however old.
    virtual bool holdsRequest(UserMeta* user) {
        (void)user;
        return true;
    }

    // Whether the core's socket pool holds fewer than maxCon + 2 connections.
    virtual bool roomToConnect() = 0;
    virtual void noteConnectStart() = 0;
    virtual ConnectResult connectToUser(UserMeta* user, Peer** out) = 0;
    // The download pool's count of transferring sources.
    virtual void transferStarted() = 0;
    virtual void transferEnded() = 0;
    // Posts MSG_SLOT_OFFER; the caller has taken the reference it hands over.
    virtual void offerSlot(Peer* peer) = 0;

    // False when the file is small enough to need no part map.
    virtual bool sendSetRequestedFile(Peer* peer) = 0;
    virtual void sendRequestParts(Peer* peer, const uint32_t starts[3], const uint32_t ends[3]) = 0;

    // The partial file lacks a verified crumb that the map has.
    virtual bool isWanted(BoolArray* map) = 0;
    // A range for request slot `slot` among the crumbs of the map, at most
    // `limit` bytes long (0: no limit); false when none is left.
    virtual bool pickRange(BoolArray* map, int slot, uint32_t limit, uint32_t& start, uint32_t& end) = 0;
    // Whether the partial file still lacks any byte of [start, end).
    virtual bool gapOverlaps(uint32_t start, uint32_t end) = 0;
    // A copy of the download's source list.
    virtual std::vector<FileSourceInterface*> sources() = 0;

    // ICLT_ASK_PARTNER and ICLT_REQUEST_FILENAME for the download's file.
    virtual void sendAskPartner(Peer* peer) = 0;
    virtual void sendRequestFileName(Peer* peer) = 0;
    // The map's weight in the download's availability counts changes by delta.
    virtual void changeWeight(BoolArray* map, int delta) = 0;
    // The partner manager that the partner states take their places from.
    virtual PartnerManager* partners() = 0;

    // The download's crumb table as its sources' maps come and go: a map
    // changed from oldMap to newMap; the requested range [start, end) may be
    // asked for again; the crumb count every map of the download has. A context
    // without a crumb table keeps the defaults (no crumbs, nothing counted).
    virtual void changeCrumbs(BoolArray* oldMap, BoolArray* newMap, int delta) {
        (void)oldMap;
        (void)newMap;
        (void)delta;
    }
    virtual void refreshRange(uint32_t start, uint32_t end) {
        (void)start;
        (void)end;
    }
    virtual uint32_t crumbCount() { return 0; }
    // A source's map changed: the download's "Last Seen Complete" is refreshed.
    virtual void mapChanged() {}
    // ICLT_HASHSET_REQUEST (or its extended form) for the download's file.
    virtual void sendHashSetRequest(Peer* peer) { (void)peer; }

protected:
    ~SourceContext() {}
};
