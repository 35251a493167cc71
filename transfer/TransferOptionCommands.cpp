/*
 * Runs console commands that show or change the transfer settings, answering through g_uiGateway.
 * Ports and status values are checked here before they reach g_transferOptions, while directories
 * are tested by its setters, whose false result ends the command. The options keys are written
 * later, by TransferOptions::save. Commands that give a new temp path also post MSG_TEMP_CHANGED
 * with it.
 */
#include <cstring>
#include <string>
#include <vector>

#include "common/strings/XMLStringTable.h"
#include "core/CommandWords.h"
#include "core/MessageQ.h"
#include "common/output/UIGateway.h"
#include "transfer/TransferCommands.h"
#include "transfer/TransferOptions.h"
#include "zqmin/fs/zq_fs.h"

// Returns the string by value; at the call sites the temporary lives until the whole printLine
// call ends, so its c_str() pointer stays valid.
static zq_str keyed(const char* key, const char* english) { return g_xmlStringTable.text(key, english); }

// A double, so the division keeps fractions and yields what %.2f expects: 1572864 bytes print as
// 1.50MB.
static const double MEGABYTE = 1048576.0;

void cmdViewSpace(char*) {
    zq_str temp = g_transferOptions.getTempDir();
    zq_str incoming = g_transferOptions.getIncomingDir();
    g_uiGateway->printLine("%s:     %.2fMB", keyed("freeTempPartition", "Space free on temp partion").c_str(),
                           zq_free_disk_space(temp.c_str()) / MEGABYTE);
    g_uiGateway->printLine("%s: %.2fMB", keyed("freeIncomingPartition", "Space free on incoming partion").c_str(),
                           zq_free_disk_space(incoming.c_str()) / MEGABYTE);
}

// Only a second word starting with '-' turns saving off; any other word, or none, turns it on.
void cmdSaveCorrupted(char* line) {
    std::vector<std::string> words = CommandWords::split(line);
    bool off = words.size() > 1 && words[1][0] == '-';
    g_transferOptions.setSaveCor(off ? 0 : 1);
    if (off)
        g_uiGateway->printLine("%s", keyed("doNotSaveCorrupted", "do not save corrupted").c_str());
    else
        g_uiGateway->printLine("%s", keyed("saveCorrupted", "save corrupted").c_str());
}

// A missing word becomes 0 and so takes the same branch as a number out of range: both print the
// current port and change nothing, as 70000 does.
void cmdSetPort(char* line) {
    std::vector<std::string> words = CommandWords::split(line);
    int port = words.size() > 1 ? CommandWords::leadingNumber(words[1].c_str()) : 0;
    // A port is 16 bits; anything larger would be announced cut.
    if (port <= 0 || port > 65535) {
        g_uiGateway->printLine("%d", g_transferOptions.getPort());
        return;
    }
    g_transferOptions.setPort(port);
    g_uiGateway->printLine("%s %u", keyed("tcpPortChanged", "TCP port changed to").c_str(),
                           static_cast<unsigned>(port));
}

void cmdSetTempDir(char* line) {
    std::string directory = CommandWords::rest(line);
    if (directory.empty()) {
        g_uiGateway->printLine("%s", g_transferOptions.getTempDir().c_str());
        return;
    }
    if (!g_transferOptions.setTempDir(directory.c_str())) return;
    zq_str now = g_transferOptions.getTempDir();
    g_uiGateway->printLine("%s %s", keyed("tempDirNow", "Temp directory is now:").c_str(), now.c_str());
    // The message gets its own heap copy, which TransferHandler::discard frees if the program
    // stops before it is handled.
    g_messageQ.post(MSG_TEMP_CHANGED, new zq_str(now));
}

void cmdSetIncomingDir(char* line) {
    std::string directory = CommandWords::rest(line);
    if (directory.empty()) {
        g_uiGateway->printLine("%s", g_transferOptions.getIncomingDir().c_str());
        return;
    }
    if (!g_transferOptions.setIncomingDir(directory.c_str())) return;
    g_uiGateway->printLine("%s %s", keyed("incomingDirNow", "Incoming directory is now:").c_str(),
                           directory.c_str());
}

// "status" commands of the private-message and browsing permissions: 0
// everyone, 1 friends, 2 nobody.
static bool readStatus(char* line, int& value) {
    // The tests run left to right: the word must exist before it is read, and parse before its
    // range is checked. So 2 is accepted, while 3 or a missing word returns false.
    std::vector<std::string> words = CommandWords::split(line);
    // A word that is no number sets nothing: the usage is shown instead.
    return words.size() > 1 && CommandWords::wholeNumber(words[1].c_str(), value) && value >= 0 && value <= 2;
}

static void printStatusUsage(int current) {
    g_uiGateway->printLine("%s : %d", keyed("current", "current").c_str(), current);
    g_uiGateway->printLine("%s", keyed("priMsgStatHelp", "usage   : status must be 0, 1, or 2").c_str());
}

void cmdSetMessageStatus(char* line) {
    int value = 0;
    if (!readStatus(line, value)) {
        printStatusUsage(g_transferOptions.getPmAllow());
        return;
    }
    g_transferOptions.setPmAllow(value);
    g_uiGateway->printLine("%s %u", keyed("privMsgStatusChange", "Private Message Status changed to").c_str(),
                           static_cast<unsigned>(value));
}

void cmdSetFriendViewStatus(char* line) {
    int value = 0;
    if (!readStatus(line, value)) {
        printStatusUsage(g_transferOptions.getFrAllow());
        return;
    }
    g_transferOptions.setFrAllow(value);
    g_uiGateway->printLine("Friend File View Status changed to %u", static_cast<unsigned>(value));
}

void cmdLoadTempFrom(char* line) {
    // Everything after the first blank is the path, so later blanks stay in it; a line ending at
    // that blank posts nothing. The setting itself is not changed here, so the directory printed
    // below is still the configured one.
    const char* blank = line ? strchr(line, ' ') : nullptr;
    if (blank && blank[1]) g_messageQ.post(MSG_TEMP_CHANGED, new zq_str(blank + 1));
    g_uiGateway->printLine("%s : %s", keyed("current", "current").c_str(), g_transferOptions.getTempDir().c_str());
    g_uiGateway->printLine("%s", keyed("usageTempDir", "usage   : enter a directory path").c_str());
}

void cmdNotImplemented(char*) { g_uiGateway->printLine("%s", "Not implemented."); }
