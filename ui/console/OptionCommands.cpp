#include "ui/console/OptionCommands.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/strings/XMLStringTable.h"
#include "core/CommandWords.h"
#include "core/CoreOptions.h"
#include "core/Servant.h"
#include "common/output/UIGateway.h"

static const int MAX_NAME = 128;

static void printKeyed(const char* key, const char* english) {
    g_uiGateway->printLine("%s", g_xmlStringTable.text(key, english).c_str());
}

void cmdMaxConnections(char* line) {
    std::vector<std::string> words = CommandWords::split(line);
    if (words.size() < 2) {
        g_uiGateway->printLine("%d", g_coreOptions.getMaxConnections());
        return;
    }
    int count = 0;
    if (!CommandWords::wholeNumber(words[1].c_str(), count)) return;
    g_coreOptions.setMaxConnections(count);
    printKeyed("done", "Done.");
}

void cmdSetName(char* line) {
    const char* blank = line ? strchr(line, ' ') : nullptr;
    if (!blank) {
        g_uiGateway->printLine("%s", g_coreOptions.getUserName());
        return;
    }
    std::string name(blank + 1);
    if (name.size() > MAX_NAME) name.resize(MAX_NAME);
    g_coreOptions.setUserName(name.c_str());
    printKeyed("ok", "ok.");
}

void cmdSetSpeedLimits(char* line) {
    std::vector<std::string> words = CommandWords::split(line);
    if (words.size() < 3) {
        g_uiGateway->printLine("d/u: %0.2f/%0.2f", g_coreOptions.getDownloadLimit(), g_coreOptions.getUploadLimit());
        return;
    }
    float download = static_cast<float>(atof(words[1].c_str()));
    float upload = static_cast<float>(atof(words[2].c_str()));
    // Upload first, so that its cap on the download limit applies to the new one.
    g_coreOptions.setUploadLimit(upload);
    g_coreOptions.setDownloadLimit(download);
    printKeyed("done", "Done.");
}

void cmdVerbose(char* line) {
    std::vector<std::string> words = CommandWords::split(line);
    bool off = words.size() > 1 && words[1][0] == '-';
    g_uiGateway->setVerbose(!off);
    if (off)
        printKeyed("verboseOff", "Verbose mode off.");
    else
        printKeyed("verboseOn", "Verbose mode on.");
}

void cmdSetLineSpeed(char* line) {
    std::vector<std::string> words = CommandWords::split(line);
    if (words.size() < 2) {
        g_uiGateway->printLine("%.2f", g_coreOptions.lineSpeed);
        return;
    }
    g_coreOptions.lineSpeed = static_cast<float>(atof(words[1].c_str()));
    printKeyed("done", "Done.");
}

void cmdSetLanguage(char* line) {
    std::vector<std::string> words = CommandWords::split(line);
    if (words.size() < 2) {
        printKeyed("STRINGS_INVALID_ARGUMENTS", "Invalid arguments.");
        return;
    }
    g_coreOptions.setLanguage(words[1].c_str());
    printKeyed("ok", "ok.");
}

void cmdScreenLines(char* line) {
    if (!g_servant) return;
    PageViewer& pager = g_servant->getPager();
    std::vector<std::string> words = CommandWords::split(line);
    if (words.size() < 2) {
        g_uiGateway->printLine("%d", pager.getLinesPerPage());
        return;
    }
    int lines = 0;
    if (!CommandWords::wholeNumber(words[1].c_str(), lines)) return;
    pager.setLinesPerPage(lines);
    printKeyed("set", "set.");
}

void cmdEcho(char* line) {
    static const size_t PREFIX = 5;  // "echo "
    if (!line || strlen(line) <= PREFIX) return;
    g_uiGateway->printLine("%s", line + PREFIX);
}
