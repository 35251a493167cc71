#include "server/MainServer.h"

#include <cstring>
#include <memory>
#include <vector>
#include "common/digest/UniqueID.h"
#include "common/meta/OneByteTags.h"
#include "common/meta/MetaTag.h"
#include "common/records/FileList.h"
#include "common/records/UserList.h"
#include "common/records/UserMeta.h"
#include "common/strings/XMLStringTable.h"
#include "common/text/TextUtil.h"
#include "core/CoreOptions.h"
#include "core/MessageQ.h"
#include "core/NetworkGateway.h"
#include "common/output/UIGateway.h"
#include "net/ConnectPool.h"
#include "net/TCPPacket.h"
#include "server/FoundSources.h"
#include "server/ServerPool.h"
#include "server/Search.h"
#include "server/SessionGateway.h"
#include "server/SessionPool.h"
#include "server/SessionTransfers.h"
#include "zqmin/error/zq_error.h"
#include "zqmin/file/zq_file.h"
#include "zqmin/threads/linux/zq_threads.h"

namespace {

// Set while connectQuietly hands a session over on this thread: a session the
// connect pool refuses is deleted inside that call, where the caller may hold
// the session pool's (non-recursive) lock, so it must not report to the pool.
thread_local bool t_discarding = false;

int64_t bytesLeft(zq_file* in) { return in->size() - in->tell(); }

}  // namespace

MainServer::MainServer(ServerMeta* record, SessionPool& pool, SessionGateway& gateway, SessionTransfers& transfers)
    : TCPConnection(record ? record->ip : 0, record ? static_cast<int>(record->port & 0xFFFF) : 0, MARKER),
      loggedIn(0),
      pool(pool),
      gateway(gateway),
      transfers(transfers) {
    server.assign(record);
}

MainServer::~MainServer() {
    if (!t_discarding) {
        pool.sessionEnded(this);
        if (loggedIn == 0) pool.connectFailed(ip, static_cast<uint32_t>(port));
    }
}

bool MainServer::connectQuietly(ConnectPool* connector, MainServer* session) {
    t_discarding = true;
    bool taken = connector->connect(session);
    t_discarding = false;
    return taken;
}

TCPPacket* MainServer::makeChangeIdPacket(uint32_t clientId, uint32_t serverIp) {
    TCPPacket* change = new TCPPacket(9, MARKER);
    change->getStream()->write_8(ICLT_CHANGE_ID);
    change->getStream()->write_32(clientId);
    change->getStream()->write_32(serverIp);
    return change;
}

// ---- login and senders -------------------------------------------------------

void MainServer::onConnected() {
    const char* placed = g_xmlStringTable.get(37);
    if (g_uiGateway) g_uiGateway->printLine("%s", placed ? placed : "Placed on connection Queue.");

    const char* password = nullptr;
    MetaTag* tag = server.findTag("password");
    if (tag && tag->getType() == MetaTag::TYPE_STRING) password = static_cast<const char*>(tag->value());
    int passwordLength = password ? static_cast<int>(std::strlen(password)) : 0;

    // Only the login carries the old version number; every other message with
    // the own record (the peer hello) carries the current one.
    UserMeta* own = g_coreOptions.getOwnUser();
    uint32_t loginVersion = LOGIN_VERSION;
    own->setSpecialTag(ST_VERSION, &loginVersion);
    int length = g_coreOptions.getOwnMetaSize() + 1;
    if (password) length += passwordLength + 2;
    TCPPacket* packet = new TCPPacket(length, MARKER);
    zq_file* out = packet->getStream();
    out->write_8(SRV_LOGIN);
    g_coreOptions.writeOwnMeta(out);
    uint32_t version = CoreOptions::VERSION;
    own->setSpecialTag(ST_VERSION, &version);
    if (password) zq_write_string(password, out);
    packet->fixLength();
    sendPacket(packet);
    pool.setSession(this);
}

void MainServer::sendEmpty(int opcode) {
    TCPPacket* packet = new TCPPacket(1, MARKER);
    packet->getStream()->write_8(static_cast<uint8_t>(opcode));
    sendPacket(packet);
}

void MainServer::sendGetSources(const UniqueID& fileHash) {
    TCPPacket* packet = new TCPPacket(17, MARKER);
    packet->getStream()->write_8(SRV_GET_SOURCES);
    fileHash.write(packet->getStream());
    sendPacket(packet);
}

void MainServer::sendCallbackRequest(uint32_t clientId) {
    TCPPacket* packet = new TCPPacket(5, MARKER);
    packet->getStream()->write_8(SRV_CALLBACK_REQUEST);
    packet->getStream()->write_32(clientId);
    sendPacket(packet);
}

void MainServer::sendOfferFiles(FileList* files) {
    if (!files || files->count() == 0) return;
    if (g_uiGateway) g_uiGateway->verbosePrint("Publishing\n");
    TCPPacket* packet = new TCPPacket(files->size() + 1, MARKER);
    packet->getStream()->write_8(SRV_OFFER_FILES);
    files->toNetwork(packet->getStream());
    packet->fixLength();
    sendPacket(packet);
}

void MainServer::sendSearchAs(int opcode, Search* search) {
    int size = search ? search->wireSize() : 0;
    TCPPacket* packet = new TCPPacket(size + 1, MARKER);
    packet->getStream()->write_8(static_cast<uint8_t>(opcode));
    if (size > 0) search->write(packet->getStream());
    packet->fixLength();
    sendPacket(packet);
}

void MainServer::sendSearch(Search* search) { sendSearchAs(SRV_SEARCH, search); }

void MainServer::sendSearchAlt(Search* search) { sendSearchAs(SRV_SEARCH_ALT, search); }

void MainServer::sendMoreResults() { sendEmpty(SRV_MORE_RESULTS); }

// ---- received messages -------------------------------------------------------

bool MainServer::handlePacket(int opcode, zq_file* in) {
    switch (opcode) {
    case SRV_BAD_PROTOCOL:
        if (g_uiGateway) g_uiGateway->printLine("Either your client or the server is out of date.");
        return true;
    case SRV_SERVER_LIST: return handleServerList(in);
    case SRV_SEARCH_RESULTS: return handleSearchResults(in);
    case SRV_STATUS: return handleStatus(in);
    case SRV_CALLBACK_REQUESTED: return handleCallbackRequested(in);
    case SRV_CALLBACK_FAILED: return handleCallbackFailed(in);
    case SRV_MESSAGE: return handleMessage(in);
    case SRV_IGNORED_3E: return handleIgnored3E(in);
    case SRV_IGNORED_3F: return handleIgnored3F(in);
    case SRV_ID_CHANGE: return handleIdChange(in);
    case SRV_SERVER_IDENT: return handleServerIdent(in);
    case SRV_FOUND_SOURCES: return handleFoundSources(in);
    case SRV_USER_LIST: return handleUserList(in);
    default: return TCPConnection::processPacket(opcode, in);
    }
}

bool MainServer::handleServerList(zq_file* in) {
    int count = in->read_8();
    // A count the body cannot hold is a broken list: nothing of it is taken.
    if (bytesLeft(in) < static_cast<int64_t>(count) * 6) return false;
    for (int i = 0; i < count; ++i) {
        uint32_t serverIp = in->read_32();
        uint16_t serverPort = in->read_16();
        pool.addServer(serverIp, serverPort);
    }
    return true;
}

bool MainServer::handleSearchResults(zq_file* in) {
    FileList* results = new FileList();
    bool good = results->fromNetworkKeeping(in, MAX_RESULTS_PER_ANSWER) && bytesLeft(in) >= 1;
    if (!good) {
        results->deleteAll();
        delete results;
        return false;
    }
    bool more = in->read_8() != 0;
    gateway.gotResults(results, more);
    return true;
}

bool MainServer::handleStatus(zq_file* in) {
    uint32_t users = in->read_32();
    uint32_t files = in->read_32();
    gateway.serverStatus(users, files);
    return true;
}

bool MainServer::handleCallbackRequested(zq_file* in) {
    uint32_t callerIp = in->read_32();
    uint16_t callerPort = in->read_16();
    if (callerIp < FoundSources::LOWEST_HIGH_ID) return true;
    // The server names whom we dial: only addresses a server may name, and only
    // so many dials in a row.
    if (!ServerPool::usableFromNetwork(callerIp, callerPort, ServerPool::isLoopback(ip))) return true;
    if (!callbackPacer.take(zq_now_ms())) {
        if (g_uiGateway) g_uiGateway->verbosePrint("Callback request dropped: too many from the server\n");
        return true;
    }
    UserMeta user;
    user.clientId = callerIp;
    user.port = callerPort;
    TCPConnection* connection = nullptr;
    int result = transfers.connectToUser(&user, true, &connection);
    if (result == 0 && connection) transfers.sendChangeId(connection);
    return true;
}

bool MainServer::handleCallbackFailed(zq_file* in) {
    uint32_t clientId = in->read_32();
    transfers.callbackFailed(ip, clientId);
    return true;
}

bool MainServer::handleMessage(zq_file* in) {
    zq_str text;
    zq_read_string_max(text, MAX_MESSAGE, in);
    // One line of the server's text: CR, LF and other control characters show
    // as '?', so a server can neither forge console lines nor drive the terminal.
    makeConsoleText(text);
    if (g_uiGateway) g_uiGateway->printLine("%s", text.c_str() ? text.c_str() : "");
    return true;
}

bool MainServer::handleIgnored3E(zq_file* in) {
    in->read_32();
    zq_str text;
    zq_read_string_max(text, MAX_MESSAGE, in);
    return true;
}

bool MainServer::handleIgnored3F(zq_file* in) {
    if (in->read_8() == 0) return true;
    UserMeta user;
    try {
        user.fromNetwork(in);
    } catch (zq_err&) {
        // Whatever it held is dropped unread.
    }
    return true;
}

bool MainServer::handleIdChange(zq_file* in) {
    uint32_t newId = in->read_32();
    g_coreOptions.setOwnId(newId);
    if (g_networkGateway) g_networkGateway->setServerAddress(ip, static_cast<uint16_t>(port));
    zq_str serverName;
    server.displayName(serverName);
    gateway.connected(serverName.c_str() ? serverName.c_str() : "");
    g_messageQ.post(MSG_PUBLISH, nullptr);
    sendEmpty(SRV_GET_SERVER_LIST);

    transfers.broadcast(makeChangeIdPacket(newId, ip));

    loggedIn = 1;
    pool.loggedIn(this);
    return true;
}

bool MainServer::handleServerIdent(zq_file* in) {
    // Read into the session's own record: the tags are replaced, while the ping
    // and the ping timer it was dialled with stay for the list entry to take.
    // A record that can't be read ends the session, so what is left of it then
    // is never used.
    bool good = false;
    try {
        good = server.fromNetwork(in);
    } catch (zq_err&) {
        good = false;
    }
    if (!good) return false;
    // The entry is the address we dialled, whatever the server calls itself.
    server.ip = ip;
    server.port = static_cast<uint32_t>(port);
    pool.updateServer(&server);
    zq_str serverName;
    server.displayName(serverName);
    gateway.connected(serverName.c_str() ? serverName.c_str() : "");
    return true;
}

bool MainServer::handleFoundSources(zq_file* in) {
    if (bytesLeft(in) < FoundSources::HASH_SIZE) return false;
    int64_t start = in->tell();
    FoundSources found;
    if (!found.read(in)) {
        // A list that does not add up ends the session only when it was meant for
        // one of our downloads; otherwise the rest of the body is of no interest.
        in->seek(start);
        unsigned char hash[FoundSources::HASH_SIZE];
        in->readAll(hash, sizeof hash);
        UniqueID fileHash;
        fileHash.set(hash);
        return !transfers.isDownloading(fileHash);
    }
    // Only a server on this host (the address dialled) may name sources on this host.
    found.dropUnusable(g_coreOptions.getOwnId(), g_coreOptions.getOwnPort(), ServerPool::isLoopback(ip));
    std::vector<std::unique_ptr<UserMeta>> owned;
    found.toUsers(ip, static_cast<uint16_t>(port), owned);
    std::vector<UserMeta*> users;
    for (auto& user : owned) users.push_back(user.get());
    transfers.addSources(found.fileHash, users);
    return true;
}

bool MainServer::handleUserList(zq_file* in) {
    UserList* users = new UserList();
    if (!users->fromNetwork(in)) {
        users->deleteAll();
        delete users;
        return false;
    }
    gateway.gotUserList(users);
    return true;
}
