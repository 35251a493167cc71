/*
 * Keeps one heap-allocated record for each slot request sent and owns it until it is forgotten.
 * askForSlot sends and appends only when findRecent returns null, setRank later fills in the queue
 * place through the same search, and the removals delete at most one record per call. A pointer
 * returned by a search dangles once its record is forgotten.
 */
#include "download/sources/SourceList.h"

#include <algorithm>

#include "net/CoreThread.h"
#include "download/peer/Peer.h"

SourceList::SourceList() : now([] { return g_coreThread.msSinceStart(); }) {}

SourceList::~SourceList() { clear(); }

// The cast keeps the low 32 bits, which wrap after about 49.7 days; the unsigned subtraction in
// findRecent still gives the right age across a wrap.
uint32_t SourceList::stamp() { return static_cast<uint32_t>(now()); }

// Unlinked before deletion, so the list never holds a freed pointer.
void SourceList::forget(SourceRecord* record) {
    records.remove(record);
    delete record;
}

SourceRecord* SourceList::findRecent(UserMeta* user) {
    if (!user) return nullptr;
    for (LLNode* cursor = nullptr; void* element = LL::nextElement(&records, cursor);) {
        SourceRecord* record = static_cast<SourceRecord*>(element);
        if (!record->user.isSameUser(user)) continue;
        // Only the first record of the user counts; a stale one goes.
        if (stamp() - record->timeAsked >= REMEMBER_MS) {
            forget(record);
            return nullptr;
        }
        return record;
    }
    return nullptr;
}

bool SourceList::holds(UserMeta* user) {
    if (!user) return false;
    for (LLNode* cursor = nullptr; void* element = LL::nextElement(&records, cursor);)
        if (static_cast<SourceRecord*>(element)->user.isSameUser(user)) return true;
    return false;
}

void SourceList::askForSlot(Peer* peer, const UniqueID& fileHash) {
    // The search also deletes a stale first match, making way for the new record.
    if (!peer || findRecent(peer->getUser())) return;
    peer->sendSlotRequest(fileHash);
    SourceRecord* record = new SourceRecord;
    record->user.assignKept(peer->getUser());
    record->timeAsked = stamp();
    records.append(record);
}

void SourceList::setRank(UserMeta* user, int rank) {
    // A rank for a user without a recent record is dropped.
    if (SourceRecord* record = findRecent(user)) record->queueRank = static_cast<uint32_t>(rank);
}

SourceRecord* SourceList::findByHash(const unsigned char userHash[16]) {
    if (!userHash) return nullptr;
    for (LLNode* cursor = nullptr; void* element = LL::nextElement(&records, cursor);) {
        SourceRecord* record = static_cast<SourceRecord*>(element);
        if (std::equal(userHash, userHash + 16, record->user.userHash.data)) return record;
    }
    return nullptr;
}

void SourceList::removeConnection(Peer* peer) {
    if (!peer) return;
    // Matched by the 16 hash bytes alone, whatever the record's age.
    if (SourceRecord* record = findByHash(peer->getUser()->userHash.data)) forget(record);
}

void SourceList::forgetFirst(const std::function<bool(SourceRecord*)>& matches) {
    for (LLNode* cursor = nullptr; void* element = LL::nextElement(&records, cursor);) {
        SourceRecord* record = static_cast<SourceRecord*>(element);
        if (matches(record)) {
            forget(record);
            // Stops here because the cursor may stand on the removed node.
            return;
        }
    }
}

void SourceList::removeUser(UserMeta* user) {
    if (!user) return;
    forgetFirst([user](SourceRecord* r) { return r->user.isSameUser(user); });
}

void SourceList::removeAddress(uint32_t ip, uint16_t port) {
    forgetFirst([=](SourceRecord* r) { return r->user.clientId == ip && r->user.port == port; });
}

void SourceList::removeIdServer(uint32_t serverIp, uint32_t clientId) {
    forgetFirst([=](SourceRecord* r) { return r->user.clientId == clientId && r->user.serverIp == serverIp; });
}

// Takes the head until removeAt gives null.
void SourceList::clear() {
    while (SourceRecord* record = static_cast<SourceRecord*>(records.removeAt(0))) delete record;
}
