/*
 * Answers console commands that show uploads, the upload queue, connections and partners, or that
 * ping or kick one peer. The handlers read the global pools and print through g_uiGateway,
 * numbering rows from 1. Ping and kick take their number from the list cmdViewPeers prints outside
 * master mode: peerAt looks it up again in the same client pool list, so it means the position at
 * the time of the command, not a remembered peer.
 */
#include <string>
#include <vector>

#include "common/digest/UniqueID.h"
#include "common/records/FileList.h"
#include "common/records/FileMeta.h"
#include "common/records/UserMeta.h"
#include "common/strings/XMLStringTable.h"
#include "common/text/TextUtil.h"
#include "core/CommandWords.h"
#include "core/CoreOptions.h"
#include "net/CoreThread.h"
#include "core/Servant.h"
#include "common/output/UIGateway.h"
#include "download/peer/ClientPool.h"
#include "download/sources/PartnerManager.h"
#include "download/peer/Peer.h"
#include "net/STSocketPool.h"
#include "transfer/FileQueue.h"
#include "transfer/TransferCommands.h"
#include "transfer/TransferGateway.h"
#include "transfer/UploadPool.h"
#include "transfer/UploadQueue.h"
#include "transfer/UploadSlot.h"

// Returns the text by value, so a c_str() taken inside a printLine call stays valid until that
// call is done.
static zq_str keyed(const char* key, const char* english) { return g_xmlStringTable.text(key, english); }

static void startPager() {
    // Without a servant there is no pager to start, and the listing is still printed.
    if (g_servant) g_servant->getPager().start();
}

void cmdViewUploads(char*) {
    startPager();
    g_uiGateway->printLine("%s", keyed("fileNameWhoSpeed", "File Name\t\tWho\t\tSpeed").c_str());
    // A missing servant counts as not being in master mode, which leaves out the score column.
    bool master = g_servant && g_servant->isMasterMode();
    int count = g_uploadPool.getSlotCount();
    for (int i = 0; i < count; ++i) {
        UploadSlot* slot = g_uploadPool.getSlot(i);
        // An empty slot keeps its number: with slots 0 and 2 in use, the rows are (1) and (3).
        if (!slot) continue;
        zq_str fileName;
        // Names from other clients: shown with their control characters as '?'.
        zq_str file = consoleText(slot->getFileName(fileName));
        UserMeta user;
        zq_str who = consoleText(slot->getUser(user) ? user.getName() : "????");
        if (master)
            g_uiGateway->printLine("(%d) %s\t%s\t%.1f (%d)", i + 1, file.c_str(), who.c_str(), slot->getSpeed(),
                                   slot->getScore());
        else
            g_uiGateway->printLine("(%d) %s\t%s\t%.1f", i + 1, file.c_str(), who.c_str(), slot->getSpeed());
    }
    // These rates come from the options, not from adding up the rows above.
    g_uiGateway->printLine("%s: %.2f (%.2f)", keyed("total", "Total").c_str(), g_coreOptions.currentUpRate,
                           g_coreOptions.averageUpRate);
}

void cmdViewUploadQueue(char*) {
    startPager();
    UploadQueue* queue = g_transferGateway.getUploadQueue();
    // Printed before the null check, so a missing queue still shows a heading with 0.
    g_uiGateway->printLine("%s (%d): ", keyed("uploadQ", "Upload Queue").c_str(),
                           queue ? queue->getWaitingCount() : 0);
    if (!queue) return;
    FileList* shared = g_transferGateway.getSharedFiles();
    int files = queue->getFileQueueCount();
    for (int i = 0; i < files; ++i) {
        FileQueue* fileQueue = queue->getFileQueue(i);
        if (!fileQueue) continue;
        FileMeta* record = shared ? shared->findByHash(fileQueue->getHash()) : nullptr;
        if (record)
            g_uiGateway->printLine("(%d) %s %d:", i + 1, consoleText(record->getName()).c_str(),
                                   fileQueue->getPriority());
        else
            g_uiGateway->printLine("(%d) ???? %d:", i + 1, fileQueue->getPriority());
        int waiting = fileQueue->getCount();
        for (int place = 0; place < waiting; ++place) {
            UserMeta* user = fileQueue->at(place);
            if (user) g_uiGateway->printLine("\t%d) %s", place + 1, consoleText(user->getName()).c_str());
        }
    }
}

void cmdViewPeers(char*) {
    startPager();
    STSocketPool* sockets = g_coreThread.getSocketPool();
    g_uiGateway->printLine("%d %s.", sockets ? sockets->getConnectionCount() : 0,
                           keyed("connections", "Connections").c_str());
    // Master mode lists sockets and returns early, so the numbered peers that ping and kick refer
    // to are not shown.
    if (g_servant && g_servant->isMasterMode()) {
        if (sockets) sockets->print();
        // The socket pool's own totals: the download and upload pools overwrite
        // the options' current rates with their own sums.
        g_uiGateway->printLine("%s: %.1f %.1f", keyed("total", "Total").c_str(),
                               sockets ? sockets->getTotalReceiveRate() : 0.0,
                               sockets ? sockets->getTotalSendRate() : 0.0);
        return;
    }
    // The guard lives until the walk ends, since each step continues from the node n of the last
    // one.
    LLsafe::Guard peers(g_clientPool.getPeerList());
    int number = 1;
    for (LLNode* n = nullptr; void* e = peers.next(n); ++number) {
        zq_str name;
        static_cast<Peer*>(e)->displayName(name);
        g_uiGateway->printLine("(%d) %s", number, name.c_str());
    }
}

void cmdViewPartners(char*) { g_partnerManager.print(); }

// Peer number n (from 1) of the client pool, or null.
static Peer* peerAt(char* line, bool& given) {
    std::vector<std::string> words = CommandWords::split(line);
    // Tells a missing argument, on which the callers return silently, from a bad number, which
    // they report as an invalid peer.
    given = words.size() > 1;
    if (!given) return nullptr;
    int number = CommandWords::leadingNumber(words[1].c_str());
    // Numbers start at 1 and list indexes at 0: 3 reads index 2, while 0 would give -1 and is
    // refused here.
    if (number < 1) return nullptr;
    LLsafe::Guard peers(g_clientPool.getPeerList());
    return static_cast<Peer*>(peers.get(number - 1));
}

void cmdPingPeer(char* line) {
    bool given = false;
    Peer* peer = peerAt(line, given);
    if (!given) return;
    if (!peer) {
        g_uiGateway->printLine("%s", keyed("invalidPeer", "Invalid peer").c_str());
        return;
    }
    peer->sendPing();
    zq_str name;
    peer->displayName(name);
    g_uiGateway->printLine("Ping %s ...", name.c_str());
}

void cmdKickPeer(char* line) {
    bool given = false;
    Peer* peer = peerAt(line, given);
    if (!given) return;
    if (!peer) {
        g_uiGateway->printLine("%s", keyed("invalidPeer", "Invalid peer").c_str());
        return;
    }
    // The name is fetched and printed before closeNow, so the message needs nothing from a closed
    // peer.
    zq_str name;
    peer->displayName(name);
    g_uiGateway->printLine("%s: %s ...", keyed("kicking", "Kicking").c_str(), name.c_str());
    peer->closeNow();
}
