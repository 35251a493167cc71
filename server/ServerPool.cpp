#include "server/ServerPool.h"

#include "common/meta/MetaTag.h"
#include "common/strings/XMLStringTable.h"
#include "core/MessageQ.h"
#include "core/UIGateway.h"
#include "net/IPUtil.h"
#include "server/ExServer.h"
#include "server/IpPort.h"
#include "server/MainServer.h"
#include "server/ServerDatagrams.h"
#include "server/ServerPoolEvents.h"
#include "server/ServerSettings.h"
#include "server/SessionDialer.h"

namespace {

const char* messageText(int index, const char* english) {
    const char* text = g_xmlStringTable.get(index);
    return text ? text : english;
}

void printText(int index, const char* english) {
    if (g_uiGateway) g_uiGateway->printLine("%s", messageText(index, english));
}

ServerMeta* serverOf(void* element) { return static_cast<ServerMeta*>(static_cast<Meta*>(element)); }

uint32_t intTag(Meta& record, const char* name) {
    MetaTag* tag = record.findTag(name);
    if (!tag || tag->getType() != MetaTag::TYPE_INT || !tag->value()) return 0;
    return *static_cast<const uint32_t*>(tag->value());
}

bool rankBefore(void* a, void* b) {
    return ServerMeta::ranksAbove(a ? serverOf(a) : nullptr, b ? serverOf(b) : nullptr);
}

// A fresh ping timer that makes the entry due at its next tick.
void dueForPing(ServerMeta* entry) { entry->pingTimer = ExServer::PING_INTERVAL_MS; }

}  // namespace

ServerPool::ServerPool(ServerSettings& settings, MessageQ& queue, SessionDialer& dialer, ServerDatagrams* udp,
                       ServerPoolEvents* events)
    : trying(false),
      extendIndex(0),
      autoCountdown(-1),
      session(nullptr),
      settings(settings),
      queue(queue),
      dialer(dialer),
      udp(udp),
      events(events),
      asker(servers, *this) {}

ServerPool::~ServerPool() {
    zq_mutex_guard guard(poolMutex);
    candidates.clear();
    servers.deleteAll();
}

bool ServerPool::run(int elapsed) {
    {
        servers.lock();
        LLsafe* list = servers.getList();
        LLNode* cursor = nullptr;
        std::deque<void*> dead;
        while (void* element = LL::nextElement(list, cursor)) {
            ExServer* entry = dynamic_cast<ExServer*>(static_cast<Meta*>(element));
            if (entry && !entry->tick(elapsed, udp, settings.servRemove != 0)) dead.push_back(element);
        }
        for (void* element : dead) {
            list->LL::remove(element);
            delete static_cast<Meta*>(element);
        }
        servers.unlock();
    }
    if (autoCountdown > 0) autoCountdown -= elapsed;
    if (settings.autoConnect != 0 && !session.load() && autoCountdown <= 0) {
        if (g_uiGateway)
            g_uiGateway->printLine("%s",
                                   g_xmlStringTable.text("autoConnecting", "automatically connecting").c_str());
        autoCountdown = AUTO_CONNECT_MS;
        queue.post(MSG_SERVER_CONNECT, nullptr);
    }
    return false;
}

// ---- the server list ---------------------------------------------------------

void ServerPool::load(const char* path) {
    servers.load(path);
    zq_mutex_guard guard(servers.getList()->getMutex());
    LLNode* cursor = nullptr;
    while (void* element = LL::nextElement(servers.getList(), cursor)) dueForPing(serverOf(element));
}

bool ServerPool::save(const char* path) { return servers.save(path, true); }

void ServerPool::mergeServerList(const char* path) {
    ExServerList loaded;
    loaded.load(path);
    loaded.lock();
    LLNode* cursor = nullptr;
    while (void* element = LL::nextElement(loaded.getList(), cursor)) {
        ServerMeta* entry = serverOf(element);
        dueForPing(entry);
        if (servers.addUnique(entry)) delete entry;
    }
    loaded.getList()->LL::clear();
    loaded.unlock();
}

bool ServerPool::addServerEntry(uint32_t ip, uint32_t port) {
    if (ip == 0 || port == 0) return false;
    ExServer* entry = new ExServer();
    entry->ip = ip;
    entry->port = port & 0xFFFF;
    dueForPing(entry);
    if (servers.addUnique(entry)) delete entry;
    return true;
}

void ServerPool::removeServer(uint32_t ip, uint32_t port) {
    zq_mutex_guard guard(servers.getList()->getMutex());
    ServerMeta* entry = servers.findByAddress(ip, port);
    if (!entry) return;
    servers.getList()->LL::remove(entry);
    delete entry;
}

void ServerPool::setPrefByAddress(uint32_t ip, uint32_t port, int32_t preference) {
    zq_mutex_guard guard(servers.getList()->getMutex());
    if (ServerMeta* entry = servers.findByAddress(ip, port)) entry->setPref(preference);
}

void ServerPool::updateServer(ServerMeta* record) {
    if (!record || record->ip == 0) return;
    {
        zq_mutex_guard guard(servers.getList()->getMutex());
        if (ServerMeta* entry = servers.findByAddress(record->ip, record->port)) {
            int32_t ping = entry->ping;
            uint32_t users = intTag(*entry, "users");
            uint32_t files = intTag(*entry, "files");
            entry->assign(record);
            entry->setPing(ping);
            entry->setCounts(users, files);
            return;
        }
    }
    servers.addOrUpdate(record);
}

void ServerPool::serverStatus(uint32_t ip, uint32_t port, int32_t ping, uint32_t users, uint32_t files) {
    zq_mutex_guard guard(servers.getList()->getMutex());
    if (ServerMeta* entry = servers.findByAddress(ip, port)) {
        entry->setPing(ping);
        entry->setCounts(users, files);
    }
}

// ---- the session life cycle --------------------------------------------------

void ServerPool::connect(IpPort* address) {
    std::unique_ptr<IpPort> owned(address);
    zq_mutex_guard guard(poolMutex);
    if (!address) {
        connectBest();
        return;
    }
    MainServer* current = session.load();
    uint32_t port = static_cast<uint32_t>(address->port);
    if (current && current->getServer()->ip == address->ip && current->getServer()->port == port) {
        printText(45, "Already connected to that server.");
        return;
    }
    if (current) {
        current->closeNow();
        sessionEnded(current);
    }
    dropCandidates();
    // Only the address: the listed entry's tags (its password among them) stay out.
    auto candidate = std::make_unique<ServerMeta>();
    candidate->ip = address->ip;
    candidate->port = port & 0xFFFF;
    candidates.push_back(std::move(candidate));
    if (!trying) connectNext();
}

void ServerPool::tryNext() {
    zq_mutex_guard guard(poolMutex);
    connectNext();
}

void ServerPool::disconnect() {
    if (MainServer* current = session.load()) current->closeNow();
    stopTrying();
}

void ServerPool::stopTrying() {
    zq_mutex_guard guard(poolMutex);
    trying = false;
    dropCandidates();
}

void ServerPool::loggedIn(MainServer*) { stopTrying(); }

void ServerPool::connectBest() {
    if (session.load()) {
        printText(47, "Already Connected.");
        return;
    }
    if (trying) {
        printText(44, "Already trying to connect.");
        return;
    }
    dropCandidates();
    fillCandidates(candidates, MAX_CANDIDATES);
    connectNext();
}

void ServerPool::fillCandidates(std::deque<std::unique_ptr<ServerMeta>>& list, int n) {
    servers.getList()->sortBy(rankBefore);
    zq_mutex_guard guard(servers.getList()->getMutex());
    LLNode* cursor = nullptr;
    int taken = 0;
    while (taken < n) {
        void* element = LL::nextElement(servers.getList(), cursor);
        if (!element) break;
        auto copy = std::make_unique<ServerMeta>();
        copy->assign(serverOf(element));
        list.push_back(std::move(copy));
        ++taken;
    }
}

void ServerPool::connectNext() {
    if (candidates.empty()) {
        trying = false;
        return;
    }
    std::unique_ptr<ServerMeta> candidate = std::move(candidates.front());
    candidates.pop_front();
    zq_str name;
    candidate->displayName(name);
    if (g_uiGateway) g_uiGateway->printLine("%s %s ....", messageText(48, "Connecting to"), name.c_str());
    if (dialer.dial(candidate.get(), *this)) trying = true;
    else printText(49, "Already trying to connect to that server.");
}

// A session left for another server before it logged in ends here as well:
// while it lived the new candidate waited, and its end dials that candidate.
void ServerPool::connectFailed(uint32_t ip, uint32_t) {
    zq_mutex_guard guard(poolMutex);
    if (!trying) return;
    zq_str dotted;
    ipToString(ip, dotted);
    if (g_uiGateway) g_uiGateway->printLine("%s: %s", messageText(46, "Can't connect to"), dotted.c_str());
    queue.post(MSG_SERVER_NEXT, nullptr);
}

void ServerPool::setSession(MainServer* current) { session.store(current); }

void ServerPool::sessionEnded(MainServer* ended) {
    MainServer* expected = ended;
    if (!ended || !session.compare_exchange_strong(expected, nullptr)) return;
    if (events) events->disconnected();
}

void ServerPool::dropCandidates() { candidates.clear(); }

bool ServerPool::isTrying() {
    zq_mutex_guard guard(poolMutex);
    return trying;
}

int ServerPool::candidateCount() {
    zq_mutex_guard guard(poolMutex);
    return static_cast<int>(candidates.size());
}

// ---- searches and requests ---------------------------------------------------

void ServerPool::search(Search* query, bool firstKind) {
    MainServer* current = session.load();
    if (!current || !query) {
        printText(43, "Not connected to a server.");
        return;
    }
    if (firstKind) current->sendSearch(query);
    else current->sendSearchAlt(query);
    extendIndex = 0;
}

void ServerPool::extendSearch(Search* query, bool firstKind) {
    MainServer* current = session.load();
    if (!query || !current) return;
    uint32_t ip = 0, port = 0;
    zq_str name;
    {
        zq_mutex_guard guard(servers.getList()->getMutex());
        LLNode* cursor = nullptr;
        int index = 0;
        ServerMeta* entry = nullptr;
        while (void* element = LL::nextElement(servers.getList(), cursor)) {
            if (index++ < extendIndex) continue;
            ServerMeta* candidate = serverOf(element);
            if (candidate->ip == current->getIP() && candidate->port == static_cast<uint32_t>(current->getPort())) {
                ++extendIndex;
                continue;
            }
            entry = candidate;
            break;
        }
        if (!entry) {
            printText(50, "No more servers to extend to.");
            return;
        }
        ip = entry->ip;
        port = entry->port;
        entry->displayName(name);
    }
    if (udp) {
        if (firstKind) udp->sendSearch(query, ip, port);
        else udp->sendSearchAlt(query, ip, port);
    }
    ++extendIndex;
    if (events) events->searchExtended(name.c_str());
}

void ServerPool::moreResults() {
    if (MainServer* current = session.load()) current->sendMoreResults();
    else printText(43, "Not connected to a server.");
}

bool ServerPool::callbackRequest(uint32_t serverIp, uint32_t serverPort, uint32_t clientId) {
    MainServer* current = session.load();
    if (!current) return false;
    ServerMeta* record = current->getServer();
    if (record->ip == serverIp && record->port == serverPort) current->sendCallbackRequest(clientId);
    else if (udp) udp->sendCallbackRequest(clientId, serverIp, serverPort);
    return true;
}

void ServerPool::askSources(const UniqueID& fileHash) { asker.askSources(fileHash); }

bool ServerPool::isSessionServer(uint32_t ip, uint32_t port) {
    MainServer* current = session.load();
    return current && current->getIP() == ip && static_cast<uint32_t>(current->getPort()) == port;
}

void ServerPool::sendGetSources(const UniqueID& fileHash) {
    if (MainServer* current = session.load()) current->sendGetSources(fileHash);
}

void ServerPool::sendUdpGetSources(const UniqueID& fileHash, uint32_t ip, uint32_t port) {
    if (udp) udp->sendGetSources(fileHash, ip, port);
}
