/*
 * Handles the console commands that show or change one setting each. Most split the typed line
 * into words, where word 0 is the command and word 1 its argument, then check the argument, store
 * it and print a short confirmation. Several print the current value when the argument is missing.
 * Settings go to the core options, except verbosity, which the interface keeps, and the page
 * length, which the servant's pager keeps.
 */
#include "ui/console/OptionCommands.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/strings/XMLStringTable.h"
#include "common/text/TextUtil.h"
#include "core/CommandWords.h"
#include "core/CoreOptions.h"
#include "core/Servant.h"
#include "common/output/UIGateway.h"

static const int MAX_NAME = 128;

// The text is passed as an argument to "%s", so a percent sign in a string table is printed and
// not taken as a format.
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
    // Two checks with different outcomes: a word that is no whole number ends the command
    // silently, while a number that is no usable count, such as 0, shows the current setting.
    if (!CommandWords::wholeNumber(words[1].c_str(), count)) return;
    // No connection at all is no setting: the current one is shown instead.
    if (!CommandWords::countOf(words[1].c_str(), count)) {
        g_uiGateway->printLine("%d", g_coreOptions.getMaxConnections());
        return;
    }
    g_coreOptions.setMaxConnections(count);
    printKeyed("done", "Done.");
}

void cmdSetName(char* line) {
    // Takes everything after the first blank instead of splitting into words, so a name may
    // contain blanks: "name Ann Lee" stores "Ann Lee".
    const char* blank = line ? strchr(line, ' ') : nullptr;
    if (!blank) {
        g_uiGateway->printLine("%s", g_coreOptions.getUserName());
        return;
    }
    // Cut before a character that the limit would split.
    std::string name(blank + 1, wholeCharactersWithin(blank + 1, MAX_NAME));
    g_coreOptions.setUserName(name.c_str());
    printKeyed("ok", "ok.");
}

void cmdSetSpeedLimits(char* line) {
    std::vector<std::string> words = CommandWords::split(line);
    double download = 0, upload = 0;
    // Both limits or none: a word that is no rate counts as missing.
    if (words.size() < 3 || !CommandWords::rateOf(words[1].c_str(), download) ||
        !CommandWords::rateOf(words[2].c_str(), upload)) {
        g_uiGateway->printLine("d/u: %0.2f/%0.2f", g_coreOptions.getDownloadLimit(), g_coreOptions.getUploadLimit());
        return;
    }
    // Stored through single precision, as typed limits always were.
    download = static_cast<float>(download);
    upload = static_cast<float>(upload);
    // Upload first, so that its cap on the download limit applies to the new one.
    g_coreOptions.setUploadLimit(upload);
    g_coreOptions.setDownloadLimit(download);
    printKeyed("done", "Done.");
}

void cmdVerbose(char* line) {
    std::vector<std::string> words = CommandWords::split(line);
    // Only the first character counts: "-" and "-x" both switch off, while any other word, or
    // none, switches on.
    bool off = words.size() > 1 && words[1][0] == '-';
    g_uiGateway->setVerbose(!off);
    if (off)
        printKeyed("verboseOff", "Verbose mode off.");
    else
        printKeyed("verboseOn", "Verbose mode on.");
}

void cmdSetLineSpeed(char* line) {
    std::vector<std::string> words = CommandWords::split(line);
    double speed = 0;
    if (words.size() < 2 || !CommandWords::rateOf(words[1].c_str(), speed)) {
        g_uiGateway->printLine("%.2f", g_coreOptions.lineSpeed);
        return;
    }
    g_coreOptions.lineSpeed = static_cast<float>(speed);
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
    // The page length belongs to the servant's pager, so without a servant there is nothing to
    // show or set.
    if (!g_servant) return;
    PageViewer& pager = g_servant->getPager();
    std::vector<std::string> words = CommandWords::split(line);
    if (words.size() < 2) {
        g_uiGateway->printLine("%d", pager.getLinesPerPage());
        return;
    }
    int lines = 0;
    if (!CommandWords::wholeNumber(words[1].c_str(), lines)) return;
    if (!CommandWords::countOf(words[1].c_str(), lines)) {
        g_uiGateway->printLine("%d", pager.getLinesPerPage());
        return;
    }
    pager.setLinesPerPage(lines);
    printKeyed("set", "set.");
}

void cmdEcho(char* line) {
    static const size_t PREFIX = 5;  // "echo "
    // Requires at least one character after the prefix, which also keeps line + PREFIX inside the
    // text: "echo a" has 6 characters and prints "a".
    if (!line || strlen(line) <= PREFIX) return;
    g_uiGateway->printLine("%s", line + PREFIX);
}
