/*
 * Carries out the console's server and search commands. Handlers with arguments split the command
 * line, where word 0 is the command itself, and check them before acting. Connecting and
 * disconnecting are posted to the message queue, while list changes, searches and settings go
 * directly to the pool, the gateway or the settings object. Servers are addressed by their
 * position in the list, counted from 1. The pool may be null, so handlers that need it test for
 * that first.
 */
#include "server/ServerCommands.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/meta/MetaTag.h"
#include "common/strings/XMLStringTable.h"
#include "core/CommandWords.h"
#include "core/CoreOptions.h"
#include "core/MessageQ.h"
#include "core/Servant.h"
#include "common/output/UIGateway.h"
#include "net/IPUtil.h"
#include "net/ProtocolHolder.h"
#include "server/IpPort.h"
#include "server/MainServer.h"
#include "server/Search.h"
#include "server/SearchWords.h"
#include "server/ServerGateway.h"
#include "server/ServerPool.h"
#include "server/ServerSettings.h"
#include "zqmin/net/zq_port.h"
#include "zqmin/net/zq_protocol.h"
#include "zqmin/threads/linux/zq_threads.h"

namespace {

// Used when the add command names no port.
constexpr int DEFAULT_SERVER_PORT = 4661;

void line(const char* text) {
    // The text goes through "%s", so a percent sign in it is printed and not taken as a format.
    if (g_uiGateway) g_uiGateway->printLine("%s", text);
}

// Message text n, or its English text when the table has none.
const char* text(int index, const char* english) {
    const char* found = g_xmlStringTable.get(index);
    return found ? found : english;
}

void invalidServerNumber() { line("Invalid server number\n"); }

ServerPool* pool() { return g_serverGateway.getPool(); }

// The index counts from 0. The list holds Meta pointers, so the void pointer must become a Meta
// first and a ServerMeta second. The caller keeps the guard for as long as it uses the entry.
ServerMeta* serverAt(LLsafe::Guard& list, int index) {
    void* element = list.get(index);
    return element ? static_cast<ServerMeta*>(static_cast<Meta*>(element)) : nullptr;
}

// The address of the server-list entry with that number (from 1); false when
// there is none.
bool addressOf(int number, uint32_t& ip, uint32_t& port) {
    if (number <= 0 || !pool()) return false;
    // The address is copied out while the guard is held, so callers keep no pointer to an entry
    // that might be removed later.
    LLsafe::Guard list(pool()->getServerList().getList());
    // Number 1 is the entry at index 0.
    ServerMeta* entry = serverAt(list, number - 1);
    if (!entry) return false;
    ip = entry->ip;
    port = entry->port;
    return true;
}

// The argument's number, 0 when it is missing or no number.
int numberArgument(const std::vector<std::string>& words, size_t index) {
    return words.size() > index ? CommandWords::leadingNumber(words[index].c_str()) : 0;
}

// "auto", "recon" and "asr": off when the first argument starts with '-'.
int switchValue(const char* commandLine) {
    std::vector<std::string> words = CommandWords::split(commandLine);
    // "recon" and "recon on" both give 1, "recon -" gives 0; only the first character of the
    // argument counts.
    return words.size() > 1 && words[1][0] == '-' ? 0 : 1;
}

}  // namespace

void cmdAddServer(char* commandLine) {
    std::vector<std::string> words = CommandWords::split(commandLine);
    uint32_t ip = words.size() > 1 ? parseIP(words[1].c_str()) : 0;
    uint16_t port = DEFAULT_SERVER_PORT;
    // With no third word the default port stays; a port that is given but cannot be parsed rejects
    // the whole command.
    bool portRead = words.size() <= 2 || zq_parse_port(words[2].c_str(), port);
    // An ip of 0 stands for a missing address as well as an unusable one. Past this check words[1]
    // therefore exists, and the confirmation below can print it.
    if (ip == 0 || !portRead || !pool()) {
        line(text(28, "Invalid arguments"));
        return;
    }
    pool()->addServerEntry(ip, static_cast<uint32_t>(port));
    if (g_uiGateway) g_uiGateway->printLine("%s %s\n", words[1].c_str(), text(27, "added"));
}

void cmdViewServers(char*) {
    if (!pool() || !g_servant) return;
    ExServerList& servers = pool()->getServerList();
    // Held to the end of the function, across the header and all rows.
    LLsafe::Guard list(servers.getList());
    // The first entry serves two purposes: it shows whether the list is empty, and the header is
    // built from it.
    ServerMeta* first = serverAt(list, 0);
    if (!first) {
        line(text(26, "None."));
        return;
    }
    std::vector<std::string> columns;
    g_servant->printListHeader(first, columns);
    // A null cursor starts the walk at the first entry.
    LLNode* cursor = nullptr;
    int row = 0;
    while (void* element = list.next(cursor)) {
        ServerMeta* entry = static_cast<ServerMeta*>(static_cast<Meta*>(element));
        g_servant->printListRow(entry, columns, row++);
        zq_str dotted;
        ipToString(entry->ip, dotted);
        if (g_uiGateway) g_uiGateway->printLine("\t%s : %d", dotted.c_str(), static_cast<int>(entry->port));
    }
}

void cmdRemoveServer(char* commandLine) {
    std::vector<std::string> words = CommandWords::split(commandLine);
    uint32_t ip = 0, port = 0;
    // A missing or non-numeric argument becomes 0, which addressOf refuses along with numbers past
    // the end.
    if (!addressOf(numberArgument(words, 1), ip, port)) {
        invalidServerNumber();
        return;
    }
    // Removal goes by address, because the list may have changed since the number was looked up
    // and the guard released.
    pool()->removeServer(ip, port);
    line("Server Removed.\n");
}

void cmdConnect(char* commandLine) {
    std::vector<std::string> words = CommandWords::split(commandLine);
    if (words.size() < 2) {
        // Without an argument the message carries no address.
        g_messageQ.post(MSG_SERVER_CONNECT, nullptr);
        return;
    }
    int number = numberArgument(words, 1);
    // Zero covers text that is no number, so "connect abc" is reported as invalid.
    if (number <= 0) {
        invalidServerNumber();
        return;
    }
    uint32_t ip = 0, port = 0;
    // A number past the end of the list does nothing.
    if (addressOf(number, ip, port)) g_messageQ.post(MSG_SERVER_CONNECT, new IpPort(ip, static_cast<int32_t>(port)));
}

void cmdDisconnect(char*) { g_messageQ.post(MSG_SERVER_DISCONNECT, nullptr); }

void cmdStopConnecting(char*) {
    // With no pool there is nothing to stop, and the command stays silent.
    if (pool()) pool()->stopTrying();
}

void cmdSearch(char* commandLine) {
    std::vector<std::string> words = CommandWords::split(commandLine);
    std::vector<const char*> arguments;
    // Starts at 1 to leave out the command word. The pointers borrow from words, which must stay
    // unchanged until the search is built.
    for (size_t i = 1; i < words.size(); ++i) arguments.push_back(words[i].c_str());
    Search* search = new Search();
    // Fails when only a type is given: "search -pdf" has no search text.
    if (!buildWordSearch(*search, arguments.data(), static_cast<int>(arguments.size()))) {
        // The search has not been handed to the gateway yet, so it is deleted here.
        delete search;
        line("No search string.\n");
        return;
    }
    g_serverGateway.newSearch(search);
}

void cmdExtendSearch(char*) {
    if (!g_serverGateway.extendSearch()) line(text(21, "No search to extend."));
}

void cmdServerInfo(char*) {
    if (!g_uiGateway) return;
    uint32_t ownId = g_coreOptions.getOwnId();
    // An ID equal to HIGHEST_LOW_ID still counts as firewalled.
    if (ownId > ServerGateway::HIGHEST_LOW_ID) g_uiGateway->printLine("ClientID: %u (open)", ownId);
    else g_uiGateway->printLine("ClientID: %u (firewalled)", ownId);
    // The ID is printed even without a session; the name and the counts below need one.
    MainServer* session = pool() ? pool()->getSession() : nullptr;
    if (!session) {
        line(text(43, "Not connected to a server."));
        return;
    }
    zq_str name;
    session->displayName(name);
    // The name may have no buffer, and "%s" must not be given null.
    g_uiGateway->printLine("Connected to: %s", name.c_str() ? name.c_str() : "");
    g_uiGateway->printLine("   Users: %d    Files: %d", static_cast<int>(g_serverGateway.getServerUsers()),
                           static_cast<int>(g_serverGateway.getServerFiles()));
}

void cmdAutoConnect(char* commandLine) {
    // Assigned before save, so that the saved settings include the new value; the two commands
    // below keep the same order.
    g_serverSettings.autoConnect = switchValue(commandLine);
    g_serverSettings.save();
}

void cmdAutoReconnect(char* commandLine) {
    g_serverSettings.recon = switchValue(commandLine);
    g_serverSettings.save();
}

void cmdAutoServerRemove(char* commandLine) {
    g_serverSettings.servRemove = switchValue(commandLine);
    g_serverSettings.save();
}

void cmdServerPassword(char* commandLine) {
    std::vector<std::string> words = CommandWords::split(commandLine);
    int number = numberArgument(words, 1);
    // Three words are needed: the command, the server number and the password.
    if (words.size() < 3 || number <= 0 || !pool()) {
        invalidServerNumber();
        return;
    }
    {
        // The tag is set while the guard is held, since entry points into the list. The inner
        // block releases the guard before the error message for a number past the end.
        LLsafe::Guard list(pool()->getServerList().getList());
        ServerMeta* entry = serverAt(list, number - 1);
        if (entry) {
            entry->setTag("password", words[2].c_str(), MetaTag::TYPE_STRING);
            line("Password set.\n");
            return;
        }
    }
    invalidServerNumber();
}

void cmdGetServerList(char* commandLine) {
    std::vector<std::string> words = CommandWords::split(commandLine);
    // The address is the argument; the command word is no part of it.
    const char* url = words.size() > 1 ? words[1].c_str() : "";
    zq_str path;
    path.format("%s/%s", g_coreOptions.getBaseDir(), "tempServer.met");
    // The fetch runs on a thread of its own and reports when it is done.
    if (!g_serverGateway.getListFetch().start(url, path.c_str(), g_protocolHolder.get(), g_messageQ))
        line("Problem getting list.");
}
