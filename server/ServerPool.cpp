/*
 * Pings and prunes the server list, dials candidates one after another, and routes searches and
 * requests to the session's server or, by datagram, to others. Connecting is a loop through the
 * message queue: connect fills the candidates, connectNext dials the front one, connectFailed
 * posts MSG_SERVER_NEXT, and tryNext dials the following one, until a login or an empty queue ends
 * the round. The flag trying and the candidates are guarded by the pool lock, the list entries by
 * the list's own lock, and the session pointer is atomic, so it is read without either.
 */
#include "server/ServerPool.h"

#include <algorithm>
#include <cstring>

#include "common/meta/DamagedFile.h"
#include "common/meta/MetaTag.h"
#include "common/meta/OneByteTags.h"
#include "common/strings/XMLStringTable.h"
#include "core/MessageQ.h"
#include "common/output/UIGateway.h"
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

// Elements are stored as Meta pointers, so the way back from void* has to pass through Meta*
// before the downcast. Nothing is checked at run time: the element must be a ServerMeta.
ServerMeta* serverOf(void* element) { return static_cast<ServerMeta*>(static_cast<Meta*>(element)); }

bool rankBefore(void* a, void* b) {
    return ServerMeta::ranksAbove(a ? serverOf(a) : nullptr, b ? serverOf(b) : nullptr);
}

// A fresh ping timer that makes the entry due at its next tick.
void dueForPing(ServerMeta* entry) { entry->pingTimer = ExServer::PING_INTERVAL_MS; }

// What a server may tell of itself: its name and description, which lead the
// entry's tags as they lead a server's record. Everything else of the entry
// (the user's password and preference, our ping and failed-ping history, the
// counts of the last status answer) stays as it is.
void copyOwnFields(ServerMeta& entry, ServerMeta& record) {
    // The new tag order is built from clones first, because the entry's own tags are cleared
    // before anything is added back.
    std::vector<MetaTag*> lead;
    std::vector<MetaTag*> owned;
    for (int id : {ST_NAME, ST_DESCRIPTION}) {
        MetaTag* told = record.findTag(g_specialTags[id].name);
        MetaTag* had = entry.findTag(g_specialTags[id].name);
        bool usable = told && told->getType() == MetaTag::TYPE_STRING;
        // A told tag that is absent or not a string leaves the entry's own one in place, so a
        // record without a description does not erase a known one.
        if (usable || had) lead.push_back((usable ? told : had)->clone());
        // Noted even when it is replaced; otherwise the loop below would carry the old name along
        // beside the new one.
        if (had) owned.push_back(had);
    }
    std::vector<MetaTag*> rest;
    LLNode* cursor = nullptr;
    while (MetaTag* tag = static_cast<MetaTag*>(LL::nextElement(entry.getTagList(), cursor)))
        if (std::find(owned.begin(), owned.end(), tag) == owned.end()) rest.push_back(tag->clone());
    // The qualified call runs Meta's own clear, whatever a derived class may override.
    entry.Meta::clear();
    for (MetaTag* tag : lead) entry.addTag(tag);
    for (MetaTag* tag : rest) entry.addTag(tag);
}

// A new list entry at the record's address with the record's own fields.
ExServer* newEntryFrom(ServerMeta& record) {
    ExServer* entry = new ExServer();
    entry->ip = record.ip;
    entry->port = record.port & 0xFFFF;
    copyOwnFields(*entry, record);
    dueForPing(entry);
    return entry;
}

}  // namespace

// The ping credit starts full, so the first tick may send a whole burst, and a countdown of -1
// lets the first run connect at once. The asker is handed the server list, which the class
// declares earlier and therefore constructs first.
ServerPool::ServerPool(ServerSettings& settings, MessageQ& queue, SessionDialer& dialer, ServerDatagrams* udp,
                       ServerPoolEvents* events)
    : trying(false),
      extendIndex(0),
      udpResults(0),
      pingCredit(PING_SPACING_MS * PING_BURST),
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
        // Credit grows by the elapsed time up to 1000 ms and is summed in 64 bits, so a long gap
        // cannot overflow it. With 30 ms left and 250 ms elapsed it is 280, which allows 2 pings;
        // once both are used, 80 remain for the next tick.
        if (elapsed > 0)
            pingCredit = static_cast<int32_t>(std::min<int64_t>(int64_t{pingCredit} + elapsed,
                                                                int64_t{PING_SPACING_MS} * PING_BURST));
        int pingsLeft = pingCredit / PING_SPACING_MS;
        int pingsBefore = pingsLeft;
        LLsafe::Guard list(servers.getList());
        LLNode* cursor = nullptr;
        // Removal waits until the walk is over, so that the cursor never stands on a node that is
        // gone.
        std::deque<void*> dead;
        while (void* element = list.next(cursor)) {
            ExServer* entry = dynamic_cast<ExServer*>(static_cast<Meta*>(element));
            // All entries draw on the same pingsLeft, so those early in the list are served first;
            // the others stay due for a later tick.
            if (entry && !entry->tick(elapsed, udp, settings.servRemove != 0, &pingsLeft)) dead.push_back(element);
        }
        pingCredit -= (pingsBefore - pingsLeft) * PING_SPACING_MS;
        for (void* element : dead) {
            // Unlinked before it is freed, under the same guard, so that no other holder of the
            // list lock can find a deleted entry.
            list.remove(element);
            delete static_cast<Meta*>(element);
        }
    }
    if (autoCountdown > 0) autoCountdown -= elapsed;
    // Zero or less means due. The wait is reloaded with each request, so while no session comes
    // about the request is repeated about once a minute and not at every tick.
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
    DamagedFile::loadList(servers, path, &serversKeptInPlace);
    LLsafe::Guard list(servers.getList());
    LLNode* cursor = nullptr;
    while (void* element = list.next(cursor)) dueForPing(serverOf(element));
}

// The list holds the servers' login passwords ("spass"): owner only.
bool ServerPool::save(const char* path) {
    if (serversKeptInPlace) {
        DamagedFile::reportKeptInPlace(path);
        return false;
    }
    return servers.save(path, true, true);
}

void ServerPool::mergeServerList(const char* path, bool loopbackAllowed) {
    ExServerList loaded;
    loaded.load(path);
    mergeServers(loaded, loopbackAllowed);
    // The merge made entries of its own with cloned tags, so freeing the read records leaves the
    // server list untouched.
    loaded.deleteAll();
}

void ServerPool::mergeServers(ExServerList& loaded, bool loopbackAllowed) {
    // The loaded records are read under their list's lock alone, then merged
    // under the server list's: two record lists' locks are never held together.
    std::vector<ServerMeta*> records;
    {
        LLsafe::Guard list(loaded.getList());
        LLNode* cursor = nullptr;
        while (void* element = list.next(cursor)) records.push_back(serverOf(element));
    }
    LLsafe::Guard list(servers.getList());
    for (ServerMeta* record : records) {
        // Each record is checked against the list as it has grown so far: an address that occurs
        // twice in the file is added once, and the limit can be reached in the middle of the file.
        if (!usableFromNetwork(record->ip, record->port, loopbackAllowed) || !roomForNetworkEntry(list) ||
            servers.findByAddress(record->ip, record->port))
            continue;
        list.add(newEntryFrom(*record));
    }
}

bool ServerPool::addServerEntry(uint32_t ip, uint32_t port) {
    if (ip == 0 || port == 0) return false;
    ExServer* entry = new ExServer();
    entry->ip = ip;
    entry->port = port & 0xFFFF;
    dueForPing(entry);
    // A true result means the list did not take the entry, so it is still ours to free. The caller
    // gets true either way.
    if (servers.addUnique(entry)) delete entry;
    return true;
}

bool ServerPool::isLoopback(uint32_t ip) { return firstOctet(ip) == 127; }

bool ServerPool::usableFromNetwork(uint32_t ip, uint32_t port, bool loopbackAllowed) {
    // The port arrives in 32 bits. One above 65535 is refused, not cut down, since 65537 would
    // otherwise turn into port 1.
    if (port == 0 || port > 0xFFFF || !isHostAddress(ip)) return false;
    return loopbackAllowed || !isLoopback(ip);
}

bool ServerPool::roomForNetworkEntry(LLsafe::Guard& list) { return list.count() < MAX_SERVERS; }

bool ServerPool::addFromNetwork(uint32_t ip, uint32_t port, bool loopbackAllowed) {
    if (!usableFromNetwork(ip, port, loopbackAllowed)) return false;
    // One guard spans the limit, the lookup and the insertion, so that no other thread can add the
    // same address in between.
    LLsafe::Guard list(servers.getList());
    if (!roomForNetworkEntry(list) || servers.findByAddress(ip, port)) return false;
    ExServer* entry = new ExServer();
    entry->ip = ip;
    entry->port = port;
    dueForPing(entry);
    list.add(entry);
    return true;
}

bool ServerPool::isListed(uint32_t ip, uint32_t port) {
    LLsafe::Guard guard(servers.getList());
    return servers.findByAddress(ip, port) != nullptr;
}

void ServerPool::removeServer(uint32_t ip, uint32_t port) {
    LLsafe::Guard list(servers.getList());
    ServerMeta* entry = servers.findByAddress(ip, port);
    if (!entry) return;
    list.remove(entry);
    delete entry;
}

void ServerPool::setPrefByAddress(uint32_t ip, uint32_t port, int32_t preference) {
    LLsafe::Guard guard(servers.getList());
    if (ServerMeta* entry = servers.findByAddress(ip, port)) entry->setPref(preference);
}

// For a listed address only the name and description change; an unknown one becomes a new entry
// while there is room. The record stays the caller's, as its tags are cloned.
void ServerPool::updateServer(ServerMeta* record) {
    if (!record || record->ip == 0) return;
    LLsafe::Guard list(servers.getList());
    if (ServerMeta* entry = servers.findByAddress(record->ip, record->port)) {
        copyOwnFields(*entry, *record);
        return;
    }
    if (roomForNetworkEntry(list)) list.add(newEntryFrom(*record));
}

bool ServerPool::serverStatus(uint32_t ip, uint32_t port, uint32_t challenge, uint32_t roundTrip, uint32_t users,
                              uint32_t files) {
    LLsafe::Guard guard(servers.getList());
    // An address that is not listed gives null, which the cast passes on, so the answer is
    // refused.
    ExServer* entry = dynamic_cast<ExServer*>(servers.findByAddress(ip, port));
    return entry && entry->takeStatus(challenge, roundTrip, users, files);
}

bool ServerPool::takeUdpResult(uint32_t ip, uint32_t port) {
    if (udpResults >= MAX_UDP_RESULTS_PER_SEARCH) return false;
    // Datagrams from servers the search was not extended to are turned away before the count
    // rises, so they use up none of the limit.
    if (std::find(extendedTo.begin(), extendedTo.end(), std::make_pair(ip, port)) == extendedTo.end()) return false;
    ++udpResults;
    return true;
}

// ---- the session life cycle --------------------------------------------------

void ServerPool::connect(IpPort* address) {
    // Takes ownership before anything else, so that every return below frees the address.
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
    // With an attempt under way only the waiting candidate is replaced; dialing here as well would
    // run two attempts at once.
    if (!trying) connectNext();
}

void ServerPool::tryNext() {
    zq_mutex_guard guard(poolMutex);
    connectNext();
}

// The stop matters without a session too: it empties the queue, and an attempt that fails later
// finds trying false and does not go on to another server.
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

// The automatic connect ends up here as well, and may do so while a round is still running. The
// two tests then leave that round and its candidates alone.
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
    LLsafe::Guard records(servers.getList());
    LLNode* cursor = nullptr;
    int taken = 0;
    while (taken < n) {
        void* element = records.next(cursor);
        if (!element) break;
        // Candidates are copies, so they stay valid when the entry is removed from the list before
        // its turn comes, and dialing needs no list lock.
        auto copy = std::make_unique<ServerMeta>();
        copy->assign(serverOf(element));
        list.push_back(std::move(copy));
        ++taken;
    }
}

void ServerPool::connectNext() {
    // An empty queue ends the round; clearing the flag lets the next connect start a new one.
    if (candidates.empty()) {
        trying = false;
        return;
    }
    // The candidate is freed when this method returns, so the dialer must not keep the pointer
    // beyond the call.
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
    // A stop or a login since the dial has cleared the flag; the failure is then neither reported
    // nor followed by another attempt.
    if (!trying) return;
    zq_str dotted;
    ipToString(ip, dotted);
    if (g_uiGateway) g_uiGateway->printLine("%s: %s", messageText(46, "Can't connect to"), dotted.c_str());
    // Posted and not called directly, because this may run on a connect thread while dialing
    // belongs to the core thread.
    queue.post(MSG_SERVER_NEXT, nullptr);
}

void ServerPool::setSession(MainServer* current) { session.store(current); }

void ServerPool::addServer(uint32_t ip, uint16_t port) {
    // Loopback addresses only from a server that is itself on this host.
    MainServer* current = session.load();
    addFromNetwork(ip, port, current && isLoopback(current->getIP()));
}

void ServerPool::sessionEnded(MainServer* ended) {
    MainServer* expected = ended;
    // Only the call that swaps this very session for null goes on. An end reported twice, or by an
    // older session after a new one took its place, tells the events nothing. The exchange
    // overwrites expected when it fails, hence the separate copy.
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
    // A new search starts extending from the top of the list again. Forgetting the servers asked
    // before makes takeUdpResult refuse their late answers to the previous search.
    extendIndex = 0;
    extendedTo.clear();
    udpResults = 0;
}

void ServerPool::extendSearch(Search* query, bool firstKind) {
    MainServer* current = session.load();
    if (!query || !current) return;
    uint32_t ip = 0, port = 0;
    zq_str name;
    {
        LLsafe::Guard list(servers.getList());
        LLNode* cursor = nullptr;
        int index = 0;
        ServerMeta* entry = nullptr;
        while (void* element = list.next(cursor)) {
            if (index++ < extendIndex) continue;
            ServerMeta* candidate = serverOf(element);
            if (candidate->ip == current->getIP() && candidate->port == static_cast<uint32_t>(current->getPort())) {
                // The current server uses up a position too, which keeps extendIndex in step with
                // the walk. If it stands at position 2 and extendIndex is 2, the index moves to 3,
                // the entry there is taken, and the next call starts at 4.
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
        // Address and name are copied out under the guard, since the entry may be deleted as soon
        // as it is released.
        ip = entry->ip;
        port = entry->port;
        entry->displayName(name);
    }
    if (udp) {
        if (firstKind) udp->sendSearch(query, ip, port);
        else udp->sendSearchAlt(query, ip, port);
    }
    ++extendIndex;
    // extendIndex is a position and not a server, so a list sorted anew between two calls can
    // bring up the same server again; it is noted once.
    if (std::find(extendedTo.begin(), extendedTo.end(), std::make_pair(ip, port)) == extendedTo.end())
        extendedTo.emplace_back(ip, port);
    if (events) events->searchExtended(name.c_str());
}

void ServerPool::moreResults() {
    if (MainServer* current = session.load()) current->sendMoreResults();
    else printText(43, "Not connected to a server.");
}

// Uses the session's own connection when the client is on the same server, else a datagram to the
// server named. True says that a session exists, not that the request arrived.
bool ServerPool::callbackRequest(uint32_t serverIp, uint32_t serverPort, uint32_t clientId) {
    MainServer* current = session.load();
    if (!current) return false;
    ServerMeta* record = current->getServer();
    if (record->ip == serverIp && record->port == serverPort) current->sendCallbackRequest(clientId);
    else if (udp) udp->sendCallbackRequest(clientId, serverIp, serverPort);
    return true;
}

// The asker was given this pool as its sender, so its requests come back through the
// SourceRequestSender methods.
void ServerPool::askSources(const UniqueID& fileHash) { asker.askSources(fileHash); }

bool ServerPool::isSessionServer(uint32_t ip, uint32_t port) {
    MainServer* current = session.load();
    return current && current->getIP() == ip && static_cast<uint32_t>(current->getPort()) == port;
}

void ServerPool::sendGetSources(const UniqueID& fileHash) {
    // Loaded once into a local, because sessionEnded may clear the pointer on a connect thread
    // between a test and a second read.
    if (MainServer* current = session.load()) current->sendGetSources(fileHash);
}

void ServerPool::sendUdpGetSources(const UniqueID& fileHash, uint32_t ip, uint32_t port) {
    if (udp) udp->sendGetSources(fileHash, ip, port);
}
