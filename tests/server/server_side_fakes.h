/*
 * Lets a test drive the server code without a network or a user interface and compare the outcome
 * as plain text. PacketDialer builds sessions over the gateway and transfer side it was given;
 * their packets stay in the inherited send queue, where sent() reads them. The recorders append a
 * line for each call they log, in order of arrival. RecordingServerUI and Catcher put themselves
 * into program-wide slots when built and restore the former occupant when destroyed, so nested
 * ones must be destroyed in reverse order.
 */
#pragma once
// Stand-ins for the index-server side's tests: a session without a socket whose
// queued packets can be read, a dialer that makes such sessions, a transfer side
// and a ServerUI that record what they are told.
#include <cstdint>
#include <string>
#include <vector>

#include "common/digest/UniqueID.h"
#include "common/records/FileList.h"
#include "common/records/FileMeta.h"
#include "common/records/UserList.h"
#include "common/records/UserMeta.h"
#include "core/MessageQ.h"
#include "server/IpPort.h"
#include "server/Search.h"
#include "net/TCPPacket.h"
#include "server/MainServer.h"
#include "server/ServerListFile.h"
#include "server/ServerUI.h"
#include "server/SessionDialer.h"
#include "server/SessionGateway.h"
#include "server/SessionTransfers.h"

using ByteString = std::vector<unsigned char>;

// Two lower-case digits a byte, high half first and no separator: the bytes 0a ff give "0aff", and
// n = 0 gives an empty string.
inline std::string hexOf(const unsigned char* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// Records what the session and the datagrams give the transfer side.
class RecordingTransfers : public SessionTransfers {
public:
    void callbackFailed(uint32_t serverIp, uint32_t clientId) override {
        log.push_back("callbackFailed " + std::to_string(serverIp) + " " + std::to_string(clientId));
    }
    void datagramCallbackFailed(uint32_t serverIp, uint32_t clientId) override {
        log.push_back("datagramCallbackFailed " + std::to_string(serverIp) + " " + std::to_string(clientId));
    }
    // The connection pointer is never written, so a caller can rely only on the returned 3.
    int connectToUser(UserMeta*, bool, TCPConnection**) override { return 3; }
    void sendChangeId(TCPConnection*) override {}
    void broadcast(TCPPacket* packet) override { delete packet; }
    // Logs only the first byte of the hash, then each user as id:port@serverIp:serverPort, for
    // example "sources ab 5:4662@1:4661". The user records are read here, not deleted.
    bool addSources(const UniqueID& hash, const std::vector<UserMeta*>& users) override {
        if (!downloading) return false;
        std::string entry = "sources " + hexOf(hash.bytes(), 1);
        for (UserMeta* u : users)
            entry += " " + std::to_string(u->clientId) + ":" + std::to_string(u->port) + "@" +
                     std::to_string(u->serverIp) + ":" + std::to_string(u->serverPort);
        log.push_back(entry);
        return true;
    }
    bool isDownloading(const UniqueID&) override { return downloading; }

    // Set by the test. It gates addSources as well as isDownloading, whatever the hash: while
    // false, offered sources are turned down and leave no log line.
    bool downloading = false;
    std::vector<std::string> log;
};

// A session without a socket: the opcodes and bodies of its queued packets.
class PacketSession : public MainServer {
public:
    PacketSession(ServerMeta* record, SessionPool& pool, SessionGateway& gateway, SessionTransfers& transfers)
        : MainServer(record, pool, gateway, transfers) {}
    // Each queued packet as hex, from the opcode on.
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        LLNode* cursor = nullptr;
        // The guard has to outlive the walk, since the cursor points into the queue. The loop
        // itself takes no packet out.
        LLsafe::Guard queue(sendQueue);
        while (void* e = queue.next(cursor)) {
            zq_file* s = static_cast<TCPPacket*>(e)->getStream();
            const unsigned char* p = static_cast<const unsigned char*>(s->data_pointer(0));
            // The five bytes before the opcode are skipped, so a six-byte stream gives just the
            // opcode's two digits. A stream shorter than five bytes would turn the size into a
            // huge unsigned number.
            out.push_back(hexOf(p + 5, static_cast<size_t>(s->size() - 5)));
        }
        return out;
    }
    bool closing() const { return closeNowFlag; }
};

// Makes a PacketSession for every candidate and keeps it.
class PacketDialer : public SessionDialer {
public:
    PacketDialer(SessionGateway& gateway, SessionTransfers& transfers) : gateway(gateway), transfers(transfers) {}
    bool dial(ServerMeta* candidate, SessionPool& pool) override {
        // No connection is attempted and each candidate counts as dialed, so a test reaches the
        // session through this list.
        sessions.push_back(new PacketSession(candidate, pool, gateway, transfers));
        return true;
    }
    SessionGateway& gateway;
    SessionTransfers& transfers;
    std::vector<PacketSession*> sessions;
};

// Installs itself as the ServerUI and writes each event as a line; the records
// it is given are deleted.
class RecordingServerUI : public ServerUI {
public:
    // The initializer reads the global before the body overwrites it; the destructor depends on
    // that order.
    RecordingServerUI() : previous(g_serverUI) { g_serverUI = this; }
    ~RecordingServerUI() { g_serverUI = previous; }
    void connected(const char* name) override { log.push_back(std::string("connected ") + name); }
    void disconnected() override { log.push_back("disconnected"); }
    void serverListChanged() override { log.push_back("listChanged"); }
    void serverStatus(uint32_t files, uint32_t users) override {
        log.push_back("status files=" + std::to_string(files) + " users=" + std::to_string(users));
    }
    void searchExtended(const char* name) override { log.push_back(std::string("extended ") + name); }
    void searchResult(FileMeta* result) override {
        // Starts as an empty string, so the line can be built even if no text is written into it.
        char name[128] = "";
        result->getSpecialTagText(1, name, sizeof name);
        log.push_back(std::string("result ") + name);
        delete result;
    }
    void searchResults(FileList* results, bool more) override {
        // The count must be taken before deleteAll and delete, which end the list's life here.
        log.push_back("results " + std::to_string(results->count()) + (more ? " more" : ""));
        results->deleteAll();
        delete results;
    }
    void userList(UserList* users) override {
        log.push_back("users " + std::to_string(users->count()));
        users->deleteAll();
        delete users;
    }
    std::vector<std::string> log;

private:
    ServerUI* previous;
};

// Takes the messages posted to the program's queue, keeping their types; a search a message
// carries loses the message's reference.
class Catcher : public MessageHandler {
public:
    explicit Catcher(std::vector<int> types) : types(std::move(types)) {
        // The parameter of the same name has been moved from, so the loop must go through
        // this->types. saved[i] then belongs to types[i], which the destructor relies on.
        for (int type : this->types) {
            saved.push_back(g_messageQ.getHandler(type));
            g_messageQ.setHandler(this, type);
        }
    }
    ~Catcher() {
        for (size_t i = 0; i < types.size(); ++i) g_messageQ.setHandler(saved[i], types[i]);
    }
    void handle(Message* message) override {
        seen.push_back(message->type);
        if (message->type == MSG_SEARCH || message->type == MSG_SEARCH_EXTEND) {
            Search* search = static_cast<Search*>(message->data);
            // Read before the release below, so the count still includes the message's own
            // reference.
            refsSeen.push_back(search->refCount());
            zq_str text;
            search->toText(text);
            data.push_back(text.c_str() ? text.c_str() : "");
            search->release();
        } else if (message->type == MSG_SERVER_CONNECT) {
            IpPort* address = static_cast<IpPort*>(message->data);
            // A message without an address is logged as "best".
            data.push_back(address ? std::to_string(address->ip) + ":" + std::to_string(address->port) : "best");
            delete address;
        } else if (message->type == MSG_SERVER_LIST_FILE) {
            ServerListFile* file = static_cast<ServerListFile*>(message->data);
            data.push_back(std::string(file->path.c_str()) + (file->loopbackAllowed ? " (loopback)" : ""));
            delete file;
        }
    }
    // Goes on until nothing is pending, so messages posted by a handler meanwhile are delivered in
    // the same call.
    void drain() {
        while (g_messageQ.pending() > 0) g_messageQ.run(0);
    }
    std::vector<int> types;
    std::vector<MessageHandler*> saved;
    // Gets an entry for every message handled, while refsSeen and data get one only for some
    // types, so their indexes need not match.
    std::vector<int> seen;
    std::vector<int> refsSeen;
    std::vector<std::string> data;
};
