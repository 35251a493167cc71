// Runs one index-server session on its own for end-to-end tests: a socket pool
// and the message queue served by a core task thread, and a MainServer dialled
// through the connect pool to 127.0.0.1:<port>. The pool, the gateway and the
// transfer side are stand-ins that print what the session tells them.
//
//   serversession <port> <user hash hex> <user name> <own port> [--password <text>]
//                 [--filter <word>]... [--verbose]
//
// Commands on standard input (one per line, run on the core thread):
//   search <word>...   searchalt <word>...   searchempty   more
//   sources <hash hex>   callback <client id>   download <hash hex>
//   share <name> <size> <hash hex>   connectresult <n>   status
// Printed events: SESSION, LOGGEDIN, ENDED, CONNECTFAILED <ip> <port>,
// ADDSERVER <ip> <port>, UPDATESERVER <ip> <port> <name>, CONNECTED <name>,
// STATUS <users> <files>, RESULTS <n> <more> then RESULT <name> each,
// USERLIST <n>, CALLBACKFAILED <server ip> <id>, CONNECTTO <id> <port> <lingers>,
// CHANGEID, BROADCAST <hex>, SOURCES <hash> <n> then SOURCE <id> <port> <server ip>
// <server port> each, NODOWNLOAD <hash>, PUBLISH <n>, SERVERADDRESS <ip> <port>,
// OWNID <id>, LINE <text>, VERBOSE <text>, DONE after each command.
// Addresses print dotted. The program ends when the session has ended or
// standard input closes.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/digest/UniqueID.h"
#include "common/meta/OneByteTags.h"
#include "common/meta/MetaTag.h"
#include "common/records/FileList.h"
#include "common/records/FileMeta.h"
#include "common/records/UserList.h"
#include "common/records/UserMeta.h"
#include "common/thread/Thread.h"
#include "core/CoreOptions.h"
#include "core/FilterMaster.h"
#include "core/MessageQ.h"
#include "core/NetworkGateway.h"
#include "common/output/UIGateway.h"
#include "net/ConnectPool.h"
#include "net/IPUtil.h"
#include "net/ProtocolHolder.h"
#include "net/STSocketPool.h"
#include "net/TCPPacket.h"
#include "server/MainServer.h"
#include "server/Search.h"
#include "server/SearchWords.h"
#include "server/ServerMeta.h"
#include "server/SessionGateway.h"
#include "server/SessionPool.h"
#include "server/SessionTransfers.h"
#include "zqmin/file/zq_file.h"

namespace {

// Held for a whole line, text, newline and flush together, so that lines printed from different
// threads can't mix.
std::mutex outMutex;

void out(const char* format, ...) __attribute__((format(printf, 1, 2)));
void out(const char* format, ...) {
    std::lock_guard<std::mutex> guard(outMutex);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::putchar('\n');
    // Standard output is fully buffered when it is a pipe; without the flush a driving test would
    // wait for an event that still sits in the buffer.
    std::fflush(stdout);
}

// The first octet is the lowest byte: 0x0100007F gives 0x7F = 127, then 0, 0 and 1, printed as
// 127.0.0.1.
std::string dotted(uint32_t ip) {
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", ip & 0xFF, (ip >> 8) & 0xFF, (ip >> 16) & 0xFF, ip >> 24);
    return text;
}

// Writes two lowercase digits per byte, so 0x0A becomes "0a". The case matters, because the text
// is also the key looked up in Host::downloads.
std::string hexOf(const unsigned char* bytes, int count) {
    std::string text;
    char two[3];
    for (int i = 0; i < count; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        text += two;
    }
    return text;
}

class PrintingUI : public UIGateway {
public:
    void printLine(const char* format, ...) override {
        va_list args;
        va_start(args, format);
        emit("LINE", format, args);
        va_end(args);
    }
    void verbosePrint(const char* format, ...) override {
        va_list args;
        va_start(args, format);
        emit("VERBOSE", format, args);
        va_end(args);
    }
    void print(const char*, ...) override {}
    void log(const char*, ...) override {}

private:
    // Shared end of printLine and verbosePrint. Text beyond 1023 characters is cut, and trailing
    // newlines are dropped because out adds its own; a newline inside the text stays.
    void emit(const char* kind, const char* format, va_list args) {
        char text[1024];
        std::vsnprintf(text, sizeof text, format, args);
        size_t n = std::strlen(text);
        while (n > 0 && text[n - 1] == '\n') text[--n] = 0;
        // The finished text goes in as an argument, so a percent sign in it isn't read as a format
        // a second time.
        out("%s %s", kind, text);
    }
};

class Gateway : public NetworkGateway {
public:
    void start() override {}
    void stop() override {}
    void setServerAddress(uint32_t ip, uint16_t port) override {
        // The base class runs first, so the OWNID line below shows the own id as it stands after
        // the address has been taken over.
        NetworkGateway::setServerAddress(ip, port);
        out("SERVERADDRESS %s %u", dotted(ip).c_str(), port);
        out("OWNID %u", g_coreOptions.getOwnId());
    }
};

// The session's pool, gateway and transfer side, and the console of the tool.
class Host final : public SessionPool, public SessionGateway, public SessionTransfers, public MessageHandler {
public:
    // SessionPool
    void setSession(MainServer* s) override {
        std::lock_guard<std::mutex> guard(mutex);
        session = s;
        out("SESSION");
    }
    void loggedIn(MainServer*) override { out("LOGGEDIN"); }
    void sessionEnded(MainServer* s) override {
        std::lock_guard<std::mutex> guard(mutex);
        // The end of some other session must not clear the one now held; commands would then
        // answer NOSESSION although a session is there.
        if (session == s) session = nullptr;
        out("ENDED");
        // Set after ENDED is printed: main's loop leaves once it sees this, and the line has to be
        // out by then.
        ended = true;
    }
    void connectFailed(uint32_t ip, uint32_t port) override { out("CONNECTFAILED %s %u", dotted(ip).c_str(), port); }
    void addServer(uint32_t ip, uint16_t port) override { out("ADDSERVER %s %u", dotted(ip).c_str(), port); }
    void updateServer(ServerMeta* record) override {
        zq_str name;
        record->displayName(name);
        out("UPDATESERVER %s %u %s", dotted(record->ip).c_str(), record->port, name.c_str());
    }

    // SessionGateway
    void connected(const char* serverName) override { out("CONNECTED %s", serverName); }
    void serverStatus(uint32_t users, uint32_t files) override { out("STATUS %u %u", users, files); }
    void gotResults(FileList* results, bool more) override {
        // Filtering comes before the count, so the number in RESULTS equals the number of RESULT
        // lines that follow.
        filter.filterList(results);
        out("RESULTS %d %d", results->count(), more ? 1 : 0);
        for (int i = 0; i < results->count(); ++i) {
            char name[256];
            results->at(i)->getSpecialTagText(ST_NAME, name, sizeof name);
            out("RESULT %s", name);
        }
        // The list and its records are handed over with the call, so both are freed here.
        results->deleteAll();
        delete results;
    }
    void gotUserList(UserList* users) override {
        out("USERLIST %d", users->count());
        users->deleteAll();
        delete users;
    }

    // SessionTransfers
    void callbackFailed(uint32_t serverIp, uint32_t clientId) override {
        out("CALLBACKFAILED %s %u", dotted(serverIp).c_str(), clientId);
    }
    int connectToUser(UserMeta* user, bool lingers, TCPConnection** connection) override {
        out("CONNECTTO %u %u %d", user->clientId, user->port, lingers ? 1 : 0);
        // Any non-null connection will do: only sendChangeId sees it.
        if (connectResult == 0) *connection = reinterpret_cast<TCPConnection*>(this);
        // With any result but 0, *connection is left as the caller had it.
        return connectResult;
    }
    void sendChangeId(TCPConnection*) override { out("CHANGEID"); }
    void broadcast(TCPPacket* packet) override {
        zq_file* s = packet->getStream();
        out("BROADCAST %s", hexOf(static_cast<unsigned char*>(s->data_pointer(0)), static_cast<int>(s->size())).c_str());
        // The packet belongs to this method once passed in; its bytes are printed before it goes.
        delete packet;
    }
    // Answers false for a hash that no "download" command has named. The users are read and not
    // freed, so they stay the caller's.
    bool addSources(const UniqueID& fileHash, const std::vector<UserMeta*>& users) override {
        std::string hash = hexOf(fileHash.bytes(), 16);
        if (!downloads.count(hash)) {
            out("NODOWNLOAD %s", hash.c_str());
            return false;
        }
        out("SOURCES %s %d", hash.c_str(), static_cast<int>(users.size()));
        for (UserMeta* u : users)
            out("SOURCE %u %u %s %u", u->clientId, u->port, dotted(u->serverIp).c_str(), u->serverPort);
        return true;
    }

    bool isDownloading(const UniqueID& fileHash) override { return downloads.count(hexOf(fileHash.bytes(), 16)) != 0; }

    // MessageHandler: MSG_PUBLISH and the tool's commands (MSG_COMMAND).
    void handle(Message* message) override {
        std::lock_guard<std::mutex> guard(mutex);
        // Prints the count even when no session is held, and sends the whole shared list on each
        // publish, not just what was added since the last one. There is no DONE here, as no
        // command was given.
        if (message->type == MSG_PUBLISH) {
            out("PUBLISH %d", shared.count());
            if (session) session->sendOfferFiles(&shared);
            return;
        }
        // main allocated this string when it posted the line; it is freed below, once the command
        // has run.
        zq_str* line = static_cast<zq_str*>(message->data);
        // Building a std::string from a null pointer is undefined, so a null text becomes an empty
        // command.
        command(line->c_str() ? line->c_str() : "");
        delete line;
        // Comes after unknown commands and after NOSESSION too, so a test can wait for it whatever
        // it sent.
        out("DONE");
    }

    ~Host() { shared.deleteAll(); }

    FilterMaster filter;
    // Written in sessionEnded and polled by main's loop on another thread, hence atomic.
    std::atomic<bool> ended{false};

private:
    // Runs with the mutex held by handle. download, connectresult and share come before the
    // session check, so a test can prepare them at any time; the rest need a session. A wrong
    // number of words falls through: "download" alone prints NOSESSION, or "UNKNOWN download" when
    // a session is held.
    void command(const std::string& line) {
        std::istringstream in(line);
        std::string verb;
        in >> verb;
        std::vector<std::string> words;
        // Words split at white space, so a shared file's name can't contain a space.
        for (std::string w; in >> w;) words.push_back(w);
        if (verb == "download" && words.size() == 1) {
            // Kept as typed and compared with hexOf's output, so the hash has to be typed in
            // lowercase to match. Typing it twice changes nothing.
            downloads.insert(words[0]);
            return;
        }
        if (verb == "connectresult" && words.size() == 1) {
            // Text that isn't a number reads as 0, which makes connectToUser hand out a
            // connection.
            connectResult = std::atoi(words[0].c_str());
            return;
        }
        if (verb == "share" && words.size() == 3) {
            FileMeta* file = new FileMeta();
            file->setName(words[0].c_str());
            file->setSize(static_cast<uint32_t>(std::strtoul(words[1].c_str(), nullptr, 10)));
            UniqueID hash;
            hash.fromHex(words[2].c_str());
            file->setFileHash(hash);
            // The list keeps the pointer until ~Host deletes the files. Nothing is sent yet; the
            // list goes out with the next MSG_PUBLISH.
            shared.add(file);
            return;
        }
        if (!session) {
            out("NOSESSION");
            return;
        }
        if (verb == "search" || verb == "searchalt" || verb == "searchempty") {
            Search* search = new Search();
            // These pointers lead into the strings of words, which must stay unchanged while raw
            // is in use.
            std::vector<const char*> raw;
            for (const std::string& w : words) raw.push_back(w.c_str());
            // For searchempty the Search goes out as constructed, without any words put into it.
            if (verb != "searchempty") buildWordSearch(*search, raw.data(), static_cast<int>(raw.size()));
            if (verb == "searchalt") session->sendSearchAlt(search);
            else session->sendSearch(search);
            search->release();
        } else if (verb == "more") {
            session->sendMoreResults();
        } else if (verb == "sources" && words.size() == 1) {
            UniqueID hash;
            hash.fromHex(words[0].c_str());
            session->sendGetSources(hash);
        } else if (verb == "callback" && words.size() == 1) {
            session->sendCallbackRequest(static_cast<uint32_t>(std::strtoul(words[0].c_str(), nullptr, 10)));
        } else if (verb == "status") {
            out("OWNID %u", g_coreOptions.getOwnId());
        } else {
            out("UNKNOWN %s", verb.c_str());
        }
    }

    // Guards session. handle holds it for a whole message, so another thread can't clear the
    // session between the null check and the call. It isn't recursive: setSession and sessionEnded
    // take it too and must not be reached from inside handle.
    std::mutex mutex;
    MainServer* session = nullptr;
    FileList shared;
    std::set<std::string> downloads;
    // What connectToUser returns. It starts at 1, so a test has to send "connectresult 0" before
    // the session is given a connection.
    int connectResult = 1;
};

// One thread takes turns between the socket pool and the message queue, the two tasks added in
// main.
class Core : public TaskThread {};

// A line from standard input, or false when it closed; waits up to 20 ms.
bool readLine(std::string& pending, std::vector<std::string>& lines, bool& closed) {
    pollfd p{0, POLLIN, 0};
    // A timeout and an error both count as no input, and the caller goes round again. A hang-up
    // makes poll return 1, so the read below gets to see the end.
    if (poll(&p, 1, 20) <= 0) return false;
    char buffer[1024];
    ssize_t n = ::read(0, buffer, sizeof buffer);
    // End of input and a read error both close. An unfinished line left in pending is then never
    // run.
    if (n <= 0) {
        closed = true;
        return false;
    }
    pending.append(buffer, static_cast<size_t>(n));
    size_t at;
    // A read may end anywhere in a line: "sta" stays in pending, and after "tus\nmore\n" the lines
    // are "status" and "more".
    while ((at = pending.find('\n')) != std::string::npos) {
        lines.push_back(pending.substr(0, at));
        pending.erase(0, at + 1);
    }
    return !lines.empty();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: serversession <port> <user hash> <name> <own port> [options]\n");
        return 2;
    }
    PrintingUI ui;
    Gateway gateway;
    Host* host = new Host();
    ServerMeta record;
    record.ip = parseIP("127.0.0.1");
    record.port = static_cast<uint32_t>(std::atoi(argv[1]));
    for (int i = 5; i < argc; i++) {
        std::string a = argv[i];
        // An option that needs a value but stands last fails its test here and falls through to
        // the unknown option message.
        if (a == "--password" && i + 1 < argc) record.setTag("password", argv[++i], MetaTag::TYPE_STRING);
        else if (a == "--filter" && i + 1 < argc) host->filter.addWord(argv[++i]);
        else if (a == "--name" && i + 1 < argc) record.setName(argv[++i]);
        else if (a == "--verbose") ui.setVerbose(true);
        else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }
    // The globals are set before a session is created and the core thread starts, so session code
    // doesn't meet them half set.
    g_uiGateway = &ui;
    g_networkGateway = &gateway;
    g_protocolHolder.install(nullptr);
    // Comes first so that nothing it sets can overwrite the hash, name and port from the command
    // line.
    g_coreOptions.newIdentity();
    g_coreOptions.getOwnUser()->userHash.fromHex(argv[2]);
    g_coreOptions.setUserName(argv[3]);
    g_coreOptions.setOwnPort(static_cast<uint16_t>(std::atoi(argv[4])));
    g_coreOptions.setOwnId(0);
    g_messageQ.setHandler(host, MSG_PUBLISH);
    g_messageQ.setHandler(host, MSG_COMMAND);

    STSocketPool* pool = new STSocketPool();
    ConnectPool* connector = new ConnectPool(pool);
    Core core;
    core.addTask(pool);
    core.addTask(&g_messageQ);
    // Called before the core thread starts, so main is still alone with the pool. The host is
    // passed three times, once for each of its session roles, and main keeps no pointer to the new
    // MainServer.
    MainServer::connectQuietly(connector, new MainServer(&record, *host, *host, *host));
    core.start();

    std::string pending;
    std::vector<std::string> lines;
    bool closed = false;
    while (!closed && !host->ended) {
        if (!readLine(pending, lines, closed)) continue;
        // Posting moves the line to the core thread, where handle runs it and frees the string.
        for (const std::string& line : lines) g_messageQ.post(MSG_COMMAND, new zq_str(line.c_str()));
        lines.clear();
    }
    // Stopping comes first: the objects deleted below are in use by the core thread until then.
    // The connector goes before the pool it was built on.
    core.stop();
    delete connector;
    delete pool;
    // The queue must not keep a pointer to the host when that is deleted. The host in turn
    // outlives the pool, whose sessions may still report to it while they are torn down.
    g_messageQ.setHandler(nullptr, MSG_PUBLISH);
    g_messageQ.setHandler(nullptr, MSG_COMMAND);
    delete host;
    // These point to objects on main's stack, so they are cleared before those go out of scope.
    g_networkGateway = nullptr;
    g_uiGateway = nullptr;
    return 0;
}
