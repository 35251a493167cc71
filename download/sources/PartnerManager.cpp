/*
 * Keeps a fixed set of partner places and decides who gets one when they run out, favouring
 * sources of the highest download. count is the number of placed sources that serve that download,
 * so places change through occupy and vacate, which also set the keep mark on the connection. A
 * source that loses its place to another is vacated first and then told through reject, under its
 * own download's lock.
 */
#include "download/sources/PartnerManager.h"

#include "common/records/UserMeta.h"
#include "common/text/TextUtil.h"
#include "common/output/UIGateway.h"
#include "download/sources/FileSource.h"
#include "download/peer/Peer.h"

void PartnerManager::setHighest(Download* download) {
    if (download == highest) return;
    highest = download;
    // count is relative to highest, so it is rebuilt from the places: with two placed sources, one
    // of them from the new download, it becomes 1.
    count = 0;
    for (FileSource* source : places)
        if (source && servesHighest(source)) count++;
}

bool PartnerManager::servesHighest(FileSource* source) {
    return highest && source->getDownload() == highest;
}

int PartnerManager::occupied() const {
    int n = 0;
    for (FileSource* source : places)
        if (source) n++;
    return n;
}

FileSource* PartnerManager::vacate(int i) {
    FileSource* source = places[i];
    if (!source) return nullptr;
    places[i] = nullptr;
    // Must test against the same highest that the source was counted under; setHighest recounts on
    // a change, so the two stay in step.
    if (servesHighest(source)) count--;
    if (Peer* peer = source->getConnection()) peer->setKeep(false);
    return source;
}

void PartnerManager::occupy(int i, FileSource* source) {
    places[i] = source;
    if (servesHighest(source)) count++;
    if (Peer* peer = source->getConnection()) peer->setKeep(true);
}

void PartnerManager::reject(FileSource* source, Download* held) {
    Download* owner = source->getDownload();
    // held is the download whose lock the caller already has. The owner is locked here only when
    // it is a different one; with a null held, any owner is locked.
    bool other = owner && owner != held;
    if (other) links->lockDownload(owner);
    source->partnerRejected();
    if (other) links->unlockDownload(owner);
}

bool PartnerManager::acceptRequest(Peer* peer, const UniqueID& fileHash) {
    if (!peer) return false;
    // A user who already has a place is agreed to again without a new request, even when no room
    // is left.
    for (FileSource* source : places)
        if (source && peer->isUser(source->getUser())) return true;
    if (!highest) return false;
    if (links->isFileOf(highest, fileHash)) {
        if (!hasRoom()) return false;
        links->partnerRequested(highest, peer);
        return true;
    }
    Download* download = links->findDownload(fileHash);
    if (!download) return false;
    // Another download keeps at least two places free for the highest one.
    bool accepted = occupied() < PLACES - 1;
    if (accepted) links->partnerRequested(download, peer);
    // Pairs with findDownload, so it runs whether or not the request was accepted.
    links->releaseDownload(download);
    return accepted;
}

void PartnerManager::addPartner(FileSource* source) {
    if (!source) return;
    // A source already placed gets no second place, which would count it twice; its connection is
    // marked again because it may have changed since.
    for (FileSource* placed : places) {
        if (placed != source) continue;
        if (Peer* peer = source->getConnection()) peer->setKeep(true);
        return;
    }
    for (int i = 0; i < PLACES; i++) {
        if (places[i]) continue;
        occupy(i, source);
        return;
    }
    for (int i = 0; i < PLACES; i++) {
        // Reached with no place free, so places[i] is not null here.
        if (servesHighest(places[i])) continue;
        // The place is free before its holder hears of it, so that whatever
        // its state does on the rejection finds it gone.
        FileSource* givenUp = vacate(i);
        reject(givenUp, source->getDownload());
        occupy(i, source);
        links->dropFrontUser(givenUp->getUser());
        return;
    }
    // Every place serves the highest download: the source is not placed.
}

void PartnerManager::removePartner(FileSource* source) {
    if (!source) return;
    for (int i = 0; i < PLACES; i++) {
        if (places[i] != source) continue;
        vacate(i);
        links->dropFrontUser(source->getUser());
    }
}

void PartnerManager::removeByConnection(Peer* peer) {
    if (!peer) return;
    for (int i = 0; i < PLACES; i++) {
        if (!places[i] || places[i]->getConnection() != peer) continue;
        // The upload side holds no download's lock.
        reject(vacate(i), nullptr);
        return;
    }
}

double PartnerManager::getRank(FileSource* source) {
    if (!source) {
        if (g_uiGateway) g_uiGateway->print("ERROR: PartnerManager::getRank(NULL)\n");
        return -1.0;
    }
    return source->speed();
}

bool PartnerManager::mayReplace(FileSource* source) {
    // Below a full set for the highest download, some place is free or held by another download's
    // source, and addPartner can use it.
    if (count <= PLACES - 1) return true;
    double rank = getRank(source);
    for (FileSource* other : places)
        if (other && other != source && rank > getRank(other)) return true;
    return false;
}

void PartnerManager::evictLowest(FileSource* caller) {
    // Past this test the highest download fills the whole set, so no place is empty and getRank
    // gets no null.
    if (count < PLACES) return;
    double bound = RANK_BOUND;
    int choice = 0;
    for (int i = 0; i < PLACES; i++) {
        double rank = getRank(places[i]);
        // The strict comparison keeps the lower index on a tie: ranks 5, 3, 3 under the bound pick
        // index 1. If no rank is under the bound, place 0 goes.
        if (rank < bound) {
            bound = rank;
            choice = i;
        }
    }
    FileSource* evicted = vacate(choice);
    if (!evicted) return;
    reject(evicted, caller ? caller->getDownload() : nullptr);
    links->dropFrontUser(evicted->getUser());
}

bool PartnerManager::isPartnerConnection(Peer* peer) {
    if (!peer) return false;
    for (FileSource* source : places)
        if (source && source->getConnection() == peer) return true;
    return false;
}

void PartnerManager::print() {
    if (!g_uiGateway) return;
    g_uiGateway->printLine("Partners: ");
    const char* name = highest ? links->downloadName(highest) : nullptr;
    zq_str shown = consoleText(name);
    // A null string from consoleText prints as empty text, while a missing highest download prints
    // as NULL.
    g_uiGateway->printLine("Highest: %s", highest ? (shown.c_str() ? shown.c_str() : "") : "NULL");
    for (int i = 0; i < PLACES; i++) {
        if (!places[i]) {
            g_uiGateway->printLine("%d) NULL", i);
            continue;
        }
        zq_str user = consoleText(places[i]->getUserName());
        g_uiGateway->printLine("%d) %s", i, user.c_str() ? user.c_str() : "");
    }
}
