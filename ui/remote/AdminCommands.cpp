#include "ui/remote/AdminCommands.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/strings/XMLStringTable.h"
#include "core/UIGateway.h"
#include "ui/remote/AdminSettings.h"
#include "zqmin/string/zq_str.h"

// Console lines are split at these characters.
static const char* const SEPARATORS = " ,\t\n\"";

// The words of a command line, the command word first; a word is never cut.
static std::vector<std::string> splitWords(const char* line) {
    std::vector<std::string> words;
    if (!line) return words;
    std::vector<char> word(strlen(line) + 1);
    int next = 0;
    while (next >= 0) {
        next = zq_strtok(line, SEPARATORS, next, word.data(), static_cast<int>(word.size()));
        if (next == 0) break;
        if (word[0]) words.emplace_back(word.data());
    }
    return words;
}

// Reads a decimal number the way the console always has: leading digits count,
// anything else reads as 0. Values too large for a long come back as LONG_MAX.
static long readNumber(const char* text) {
    errno = 0;
    long value = strtol(text, nullptr, 10);
    if (errno == ERANGE) value = value < 0 ? LONG_MIN : LONG_MAX;
    return value;
}

void cmdSetAdminPort(char* line) {
    std::vector<std::string> words = splitWords(line);
    long port = words.size() > 1 ? readNumber(words[1].c_str()) : 0;
    if (port == 0) {
        g_uiGateway->printLine("%d", g_adminSettings.getDoorPort());
        return;
    }
    if (!AdminSettings::validPort(port)) {
        zq_str text = g_xmlStringTable.text("adminPortRange", "The port must be a number from 1 to 65535.");
        g_uiGateway->printLine("%s", text.c_str());
        return;
    }
    g_adminSettings.setDoorPort(static_cast<int>(port));
    zq_str text = g_xmlStringTable.text("portWillChange", "Port will change when you restart.");
    g_uiGateway->printLine("%s", text.c_str());
}

void cmdSetAdminLogin(char* line) {
    std::vector<std::string> words = splitWords(line);
    const char* name = words.size() > 1 ? words[1].c_str() : nullptr;
    const char* pass = words.size() > 2 ? words[2].c_str() : nullptr;
    if (!g_adminSettings.setLogin(name, pass)) {
        zq_str text = g_xmlStringTable.text("adminLoginTooLong",
                                            "Name and password may have at most 128 characters each.");
        g_uiGateway->printLine("%s", text.c_str());
    }
}
