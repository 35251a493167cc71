/*
 * Joins the index-server side to the rest of the program: requests come in here, and what the
 * session and the datagrams bring goes out to the UI. Starting builds the datagram annex and then
 * the pool, and the methods cope with having no pool. Searches cross to the core thread as
 * messages that carry a counted reference. Files once offered are kept as copies, so a later
 * publishing offers only what is not among them, until the session's end empties that list.
 */
#include "server/ServerGateway.h"

#include "common/records/FileMeta.h"
#include "common/records/UserList.h"
#include "core/CoreOptions.h"
#include "net/CoreThread.h"
#include "core/MessageQ.h"
#include "common/output/UIGateway.h"
#include "server/ExServerAnnex.h"
#include "server/MainServer.h"
#include "server/Search.h"
#include "server/ServerDownloadSources.h"
#include "server/ServerPool.h"
#include "server/ServerSettings.h"
#include "server/ServerUI.h"
#include "transfer/HashThread.h"
#include "transfer/TransferGateway.h"
#include "zqmin/error/zq_error.h"

ServerGateway::ServerGateway()
    : currentSearch(nullptr),
      serverFiles(0),
      serverUsers(0),
      sharing(&transferSharing),
      dialer(*this, transfers),
      handler(*this) {}

ServerGateway::~ServerGateway() {
    if (currentSearch) currentSearch->release();
    currentSearch = nullptr;
    pool.reset();
    published.deleteAll();
}

// The pool's constructor takes the annex and the annex in turn needs the pool, so the annex is
// made first and told of the pool afterwards. The core gets the pool as a task last, when both are
// joined.
void ServerGateway::start() {
    handler.registerTypes(&g_messageQ);
    STSocketPool* sockets = g_coreThread.getSocketPool();
    ExServerAnnex* annex = nullptr;
    try {
        annex = new ExServerAnnex(*this, transfers);
    } catch (zq_err&) {
        // Without a datagram socket the session still works; nothing goes by UDP.
        annex = nullptr;
        if (g_uiGateway) g_uiGateway->verbosePrint("No datagram socket for the index servers\n");
    }
    // The socket pool owns the annex from here on.
    if (annex && sockets) sockets->add(annex);
    else if (annex) {
        // With no socket pool to own the annex it is freed here, and the null pointer makes the
        // pool start as if no datagram socket had opened.
        delete annex;
        annex = nullptr;
    }
    setPool(new ServerPool(g_serverSettings, g_messageQ, dialer, annex, this));
    if (annex) annex->setPool(pool.get());
    g_coreThread.addTask(pool.get());
}

void ServerGateway::stop() { save(); }

void ServerGateway::load() {
    g_serverSettings.load();
    if (pool) pool->load(g_serverSettings.getServerMetPath());
}

void ServerGateway::save() {
    g_serverSettings.save();
    if (pool) pool->save(g_serverSettings.getServerMetPath());
}

void ServerGateway::reset() {
    serverFiles = 0;
    serverUsers = 0;
    published.deleteAll();
}

void ServerGateway::setPool(ServerPool* newPool) { pool.reset(newPool); }

void ServerGateway::setUI(ServerUI* ui) { g_serverUI = ui; }

// ---- NetworkGateway ------------------------------------------------------------

bool ServerGateway::callbackRequest(UserMeta* user) {
    if (!user || !pool) return false;
    return pool->callbackRequest(user->serverIp, user->serverPort, user->clientId);
}

bool ServerGateway::addServer(uint32_t ip, uint16_t port) { return pool && pool->addServerEntry(ip, port); }

// The finder keeps the asker it is made with: one made while there is no pool has none for good,
// and its requests go nowhere.
DownloadSources* ServerGateway::newDownloadSources(Download*) { return new ServerDownloadSources(pool ? pool->getSourceAsker() : nullptr); }

int ServerGateway::firewallState() {
    if (!pool || !pool->getSession()) return NOT_CONNECTED;
    // An own ID of 16,777,214 still counts as low; 16,777,215 is the first high one.
    return g_coreOptions.getOwnId() <= HIGHEST_LOW_ID ? LOW_ID : HIGH_ID;
}

// ---- searches ------------------------------------------------------------------

void ServerGateway::newSearch(Search* search) {
    if (!search) return;
    if (currentSearch) currentSearch->release();
    currentSearch = search;
    // Both references are taken before the post, since the core may handle the message and release
    // its reference at once.
    search->addRef();
    search->addRef();
    g_messageQ.post(MSG_SEARCH, search);
}

bool ServerGateway::extendSearch() {
    if (!currentSearch) return false;
    currentSearch->addRef();
    g_messageQ.post(MSG_SEARCH_EXTEND, currentSearch);
    return true;
}

// ---- what the session and the datagrams bring ----------------------------------

void ServerGateway::connected(const char* serverName) {
    if (g_serverUI) g_serverUI->connected(serverName);
}

void ServerGateway::serverStatus(uint32_t users, uint32_t files) {
    serverUsers = users;
    serverFiles = files;
    if (g_serverUI) g_serverUI->serverStatus(files, users);
}

void ServerGateway::gotResults(FileList* results, bool more) {
    if (!results) return;
    // Filtered before the UI sees it. The list is then left to the UI; without one, its records
    // and the list itself are freed here.
    g_coreThread.getFilter().filterList(results);
    if (g_serverUI) g_serverUI->searchResults(results, more);
    else {
        results->deleteAll();
        delete results;
    }
}

void ServerGateway::gotUdpResult(FileMeta* result) {
    if (!result) return;
    if (g_coreThread.getFilter().matches(result) || !g_serverUI) {
        delete result;
        return;
    }
    g_serverUI->searchResult(result);
}

void ServerGateway::gotUserList(UserList* users) {
    if (!users) return;
    if (g_serverUI) g_serverUI->userList(users);
    else {
        users->deleteAll();
        delete users;
    }
}

// The UI is called before the reset, while the counts still hold the session's last figures.
void ServerGateway::disconnected() {
    if (g_serverUI) g_serverUI->disconnected();
    reset();
}

void ServerGateway::searchExtended(const char* serverName) {
    if (g_serverUI) g_serverUI->searchExtended(serverName);
}

// ---- publishing ----------------------------------------------------------------

FileList* ServerGateway::TransferSharing::sharedFiles() { return g_transferGateway.getSharedFiles(); }

bool ServerGateway::TransferSharing::hashingDone() { return g_hashThread.isDone(); }

void ServerGateway::publishFiles() {
    MainServer* session = pool ? pool->getSession() : nullptr;
    // Nothing is marked as published on these early returns, so a later MSG_PUBLISH can still
    // offer the files.
    if (!session || !sharing || !sharing->hashingDone()) return;
    FileList* shared = sharing->sharedFiles();
    if (!shared) return;
    // The shared records are copied under their list's lock alone; the copies
    // join the other lists after it is let go, so no two record lists' locks
    // are held together.
    std::vector<FileMeta*> copies;
    {
        LLsafe::Guard records(shared->getList());
        LLNode* cursor = nullptr;
        while (void* element = records.next(cursor)) {
            FileMeta* file = static_cast<FileMeta*>(static_cast<Meta*>(element));
            // With files A, B and C shared and A already published, copies of B and C are made.
            if (!published.findByHash(file->getFileHash())) copies.push_back(new FileMeta(*file));
        }
    }
    FileList offer;
    for (FileMeta* copy : copies) {
        copy->stripLocalTags();
        offer.add(copy);
        published.add(copy);
    }
    // Sent even when nothing was new, then with an empty offer.
    session->sendOfferFiles(&offer);
    // The published list owns the copies.
    offer.forgetAll();
}
